/*
 * main.cpp: the mythsim command line.
 *
 * Reads the options (among them the release to emulate, 0.23 to 29, which
 * sets the protocol version, its token, the record layout, the list order
 * and the forms of 64-bit values, and the master of a slave), builds the
 * library, starts the server (a slave announces itself to its master then),
 * prints the port it listens on as the first line of stdout and serves until
 * SIGTERM or SIGINT, then ends every connection and exits 0. Usage errors
 * exit 2 with a message on stderr. It does no protocol work itself.
 */
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>

#include "sim_library.h"
#include "sim_livetv.h"
#include "sim_server.h"
#include "sim_services.h"
#include "sim_wire.h"

namespace {

// Turns the arguments into three option sets, for the library, the protocol server and the
// Services, and then starts those parts in a fixed order. The helpers check one value each and
// report failure by returning false, with a message in err where they have one, while main decides
// on the exit status. Options are taken from left to right, so whatever depends on more than one
// of them, such as sample paths under the root or the Services host, is settled after the loop.
// The library is built first, then the Services start, then the protocol server, which is given
// the Services port; both run on their own threads until a signal stops them.
const char kUsage[] =
    "usage: mythsim [options]\n"
    "Serves recordings over the MythTV backend protocol (0.23, protocol 56 by default).\n"
    "The first line of stdout is the port it listens on, the second the Services port.\n"
    "\n"
    "  --root DIR                  serve the media files in DIR (with NAME.meta sidecars)\n"
    "  --listen HOST:PORT          numeric address (or localhost) and port; default 127.0.0.1:0\n"
    "  --synthetic NAME:SIZE       a recording of SIZE bytes (K/M/G suffix) that needs no disk\n"
    "  --synthetic-library N       N synthetic recordings for listing benchmarks\n"
    "  --proto N                   protocol version to speak (default 56)\n"
    "  --require-token             refuse a version check without the version's token\n"
    "  --refuse-first[=N]          refuse the first N version offers (default 1)\n"
    "  --grow NAME:RATE[:UNTIL[:INITIAL]]\n"
    "                              NAME grows at RATE bytes/s from INITIAL (0) to UNTIL (its size)\n"
    "  --fault CMD:N[+]:KIND[:WHERE]\n"
    "                              break the reply to the Nth CMD (N+: from the Nth on);\n"
    "                              KIND: close-before-reply close-in-length close-in-payload\n"
    "                              bad-length-negative bad-length-nonnumeric bad-length-overlong\n"
    "                              silent delay-MS; WHERE: any playback filetransfer unannounced conn=K\n"
    "  --data-fault close-after:N  close each data connection after N bytes\n"
    "  --data-fault short:N        write every block N bytes short of its count\n"
    "  --data-fault trickle:MS     write every block one byte at a time, MS ms apart\n"
    "  --transcript FILE           one line per frame received: connection number, payload\n"
    "  --release R                 emulate a MythTV release: 0.23 0.23.1 0.24 0.25 0.26 0.27 0.28 29\n"
    "  --hostname NAME             backend host name in program records (default: a name no resolver accepts)\n"
    "  --master HOST:PORT          be a slave of the mythsim there (numeric address or localhost):\n"
    "                              announce this backend and its recordings to it at start\n"
    "  --services-listen HOST:PORT address of the Services API (HTTP); default the protocol's host, port 0\n"
    "  --services-fault CALL:N[+]:KIND\n"
    "                              break the answer to the Nth Services CALL (or any); KIND: silent cut\n"
    "                              malformed huge empty status-NNN redirect-away\n"
    "live TV:\n"
    "  --channel NUM:NAME:CALLSIGN:CHANID[:SOURCE]\n"
    "                              a channel; SOURCE is a sample file (relative to --root) played in a\n"
    "                              loop, or 'synthetic' (the default): the byte at session offset o is\n"
    "                              the XOR of the eight bytes of o\n"
    "  --channels FILE             one --channel value a line ('#' starts a comment)\n"
    "  --tuners N                  tuners for live TV (default 1)\n"
    "  --live-rate BYTES_PER_SEC   recording byte rate (default 200000)\n"
    "  --live-programme SECS       a programme boundary every SECS seconds (default 1800)\n"
    "  --live-tune-ms MS           from the spawn to the first byte (default 200)\n"
    "  --live-fault KIND           no-chain (a spawn starts nothing), take-tuner:SECS (the scheduler\n"
    "                              takes the tuner SECS into a session), quit:SECS (the recorder quits)\n"
    "  -h, --help                  this text\n";

/* Adds the channel of a --channel value; false with *err set. */
bool add_channel(const std::string &text, sim::LiveOptions *live, std::string *err)
{
    // Parsed into a local first, so a value that is refused leaves the channel list as it was.
    sim::Channel c;
    if (!sim::parse_channel(text, &c, err))
        return false;
    // Channel numbers are unique in the list; they are compared as the text in channum. The name,
    // the callsign and the chanid are not compared here.
    for (const sim::Channel &o : live->channels)
        if (o.channum == c.channum) {
            *err = "--channel: channel " + c.channum + " is given twice";
            return false;
        }
    // Only the source's name is stored now. Its bytes are read by load_sources once all options
    // are known, because --root may come after --channel.
    live->channels.push_back(c);
    return true;
}

/* Reads every channel's sample file (relative to root); false with *err. */
bool load_sources(sim::LiveOptions *live, const std::string &root, std::string *err)
{
    // Taken by reference, since the bytes read are kept in the channel itself.
    for (sim::Channel &c : live->channels) {
        // An empty source means there is no file to read, and the channel's data stays empty. A
        // channel that does name a file never leaves this function successfully with empty data,
        // so the two cases can be told apart later.
        if (c.source.empty())
            continue;
        // An absolute source, or any source when no root is set, is used as it stands. Otherwise
        // it is put under the root: root /media and source a.ts give /media/a.ts.
        std::string path = c.source[0] == '/' || root.empty() ? c.source : root + "/" + c.source;
        FILE *fp = std::fopen(path.c_str(), "rb");
        if (!fp) {
            *err = "cannot read the source of channel " + c.channum + ": " + path;
            return false;
        }
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
            c.data.append(buf, n);
        std::fclose(fp);
        // A sample is played in a loop, which needs at least one byte. On Linux a folder can be
        // opened for reading but yields no bytes, so naming one ends here too.
        if (c.data.empty()) {
            *err = "the source of channel " + c.channum + " is empty: " + path;
            return false;
        }
    }
    return true;
}

// Returns the exit status instead of exiting, so that main can print and leave in one statement,
// as in return usage_error(...).
int usage_error(const std::string &msg)
{
    std::fprintf(stderr, "mythsim: %s\n(try mythsim --help)\n", msg.c_str());
    return 2;
}

// Splits at the last colon, so the first part may hold colons itself: "::1:80" gives "::1" and
// "80". The first part must not be empty, but the second may be ("name:" gives ""), which is left
// to the caller's number parser. On failure neither output is touched.
bool split_last_colon(const std::string &s, std::string *a, std::string *b)
{
    std::size_t c = s.rfind(':');
    if (c == std::string::npos || c == 0)
        return false;
    *a = s.substr(0, c);
    *b = s.substr(c + 1);
    return true;
}

// Accepts HOST:PORT and [HOST]:PORT. The outputs are written only after every check has passed, so
// a refused value leaves the caller's defaults in place.
bool parse_listen(const std::string &s, std::string *host, int *port)
{
    std::string h, p;
    if (!s.empty() && s[0] == '[') {
        std::size_t close = s.find(']');
        if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':')
            return false;
        // For "[::1]:6543" the bracket closes at index 4, so the host is the 3 characters from
        // index 1, "::1", and the port text starts at index 6. The test above has made sure that a
        // colon follows the bracket, so the start index is never beyond the end of the string.
        h = s.substr(1, close - 1);
        p = s.substr(close + 2);
    } else if (!split_last_colon(s, &h, &p)) {
        return false;
    }
    int64_t v = 0;
    // Only the upper limit of a port is tested here. A caller that cannot use port 0 has to refuse
    // it itself, as --master does.
    if (!sim::parse_int64(p, &v, false) || v > 65535)
        return false;
    /* Numeric only: the simulator never looks a name up. */
    unsigned char addr[sizeof(in6_addr)];
    // The converted address is thrown away, as only its validity matters; the buffer has the size
    // of an IPv6 address, the larger of the two forms. The name localhost is let through as the
    // one exception and is handed on as text.
    if (h != "localhost" && inet_pton(AF_INET, h.c_str(), addr) != 1 && inet_pton(AF_INET6, h.c_str(), addr) != 1)
        return false;
    *host = h;
    *port = static_cast<int>(v);
    return true;
}

// Reads a whole string as a number from 0 to 1e15. Fractions and exponents are allowed, so "2e5"
// gives 200000. The output is written only on success.
bool parse_double(const std::string &s, double *out)
{
    // strtod converts nothing in an empty string and leaves end at its terminator, so without this
    // test "" would pass as 0.
    if (s.empty())
        return false;
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // Text left over, as in "10x", is refused. The comparison is written as !(v >= 0) because it
    // also catches NaN, for which v < 0 would be false; the upper limit catches infinity.
    if (*end != '\0' || !(v >= 0) || v > 1e15)
        return false;
    *out = v;
    return true;
}

} // namespace

// Exit status 2 stands for a bad command line, 1 for a file that could not be loaded or a part
// that did not start, and 0 for --help or an end by signal.
int main(int argc, char **argv)
{
    sim::LibraryOptions lo;
    sim::ServerOptions so;
    sim::ServicesOptions vo;
    // Remembers whether the Services got an address of their own. The fallback to the protocol's
    // host has to wait until the loop is over, because --listen may come last.
    bool services_host_given = false;
    bool have_source = false;

    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        std::string val;
        bool has_val = false;
        std::size_t eq = a.find('=');
        // Splits --name=value at the first equals sign, so the value may contain more of them:
        // "--root=/a=b" gives "--root" and "/a=b". An argument without the leading dashes is not
        // split.
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            val = a.substr(eq + 1);
            a = a.substr(0, eq);
            has_val = true;
        }
        // Fetches the option's value, either the part after the equals sign or the next argument.
        // In the second case it moves i forward, so it may be called only once for each option; a
        // second call would swallow the argument after it. The next argument is taken even when it
        // starts with dashes.
        auto need = [&](std::string *out) {
            if (has_val) {
                *out = val;
                return true;
            }
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        int64_t n = 0;
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--root") {
            if (!need(&v) || v.empty())
                return usage_error("--root needs a folder");
            lo.root = v;
            have_source = true;
        } else if (a == "--listen") {
            if (!need(&v) || !parse_listen(v, &so.listen_host, &so.listen_port))
                return usage_error("--listen needs HOST:PORT with a numeric host or localhost");
        } else if (a == "--proto") {
            if (!need(&v) || !sim::parse_int64(v, &n, false) || n < 1 || n > 99999)
                return usage_error("--proto needs a version number");
            so.proto = static_cast<int>(n);
        } else if (a == "--require-token") {
            so.require_token = true;
        } else if (a == "--refuse-first") {
            // The count is optional, so need is not used here: it would take the next option for
            // the count. Only the form --refuse-first=3 sets a number; in "--refuse-first 3" the 3
            // is read as an option of its own and refused.
            so.refuse_first = 1;
            if (has_val) {
                if (!sim::parse_int64(val, &n, false) || n > 1000000)
                    return usage_error("--refuse-first=N needs a count");
                so.refuse_first = static_cast<long>(n);
            }
        } else if (a == "--synthetic") {
            std::string name, size;
            int64_t bytes = 0;
            if (!need(&v) || !split_last_colon(v, &name, &size) || !sim::parse_size(size, &bytes))
                return usage_error("--synthetic needs NAME:SIZE");
            // The option may be repeated, and each use adds one recording.
            lo.synthetic.emplace_back(name, bytes);
            have_source = true;
        } else if (a == "--synthetic-library") {
            /* About 520 bytes a recording: 150000 keeps the list within the
             * 8-digit length field. */
            if (!need(&v) || !sim::parse_int64(v, &n, false) || n > 150000)
                return usage_error("--synthetic-library needs a count up to 150000");
            // At the limit, 150000 recordings of 520 bytes come to 78000000 bytes, which still has
            // eight digits.
            lo.synthetic_library = static_cast<long>(n);
            have_source = true;
        } else if (a == "--grow") {
            if (!need(&v))
                return usage_error("--grow needs NAME:BYTES_PER_SEC[:UNTIL_SIZE[:INITIAL_SIZE]]");
            /* The name itself has no colon (a servable name may not hold one
             * here), the numbers follow it. */
            std::vector<std::string> p = sim::split_at(v, ":");
            // The defaults stand for the parts that may be left out: -1 for UNTIL marks it as not
            // given, and INITIAL starts at 0. With "a.mpg:1000" there are two parts, so only the
            // rate is replaced.
            sim::LibraryOptions::Grow g{p[0], 0, -1, 0};
            if (p.size() < 2 || p.size() > 4 || p[0].empty() || !parse_double(p[1], &g.rate) ||
                (p.size() > 2 && !sim::parse_size(p[2], &g.until)) ||
                (p.size() > 3 && !sim::parse_size(p[3], &g.initial)))
                return usage_error("--grow needs NAME:BYTES_PER_SEC[:UNTIL_SIZE[:INITIAL_SIZE]]");
            lo.grow.push_back(g);
        } else if (a == "--fault") {
            sim::Fault f;
            std::string err;
            if (!need(&v))
                return usage_error("--fault needs CMD:N:KIND");
            if (!sim::parse_fault(v, &f, &err))
                return usage_error(err);
            so.faults.push_back(f);
        } else if (a == "--data-fault") {
            if (!need(&v))
                return usage_error("--data-fault needs close-after:N, short:N or trickle:MS");
            // Each length passed to compare is that of its prefix with the colon, and the number
            // starts right after it: for "trickle:50", 8 characters are compared and "50" is
            // parsed. A known kind with a bad number falls through to the usage error. The kinds
            // set separate fields, so repeated options can combine them.
            if (v.compare(0, 12, "close-after:") == 0 && sim::parse_int64(v.substr(12), &n, false))
                so.data_close_after = n;
            else if (v.compare(0, 6, "short:") == 0 && sim::parse_int64(v.substr(6), &n, false))
                so.data_short = n;
            else if (v.compare(0, 8, "trickle:") == 0 && sim::parse_int64(v.substr(8), &n, false) &&
                     n >= 1 && n <= 60000)
                so.data_trickle_ms = (int)n;
            else
                return usage_error("--data-fault needs close-after:N, short:N or trickle:MS");
        } else if (a == "--transcript") {
            if (!need(&v) || v.empty())
                return usage_error("--transcript needs a file");
            so.transcript = v;
        } else if (a == "--master") {
            // Port 0 lets the system choose when listening, but it is no port to connect to, so it
            // is refused for a master.
            if (!need(&v) || !parse_listen(v, &so.master_host, &so.master_port) || so.master_port == 0)
                return usage_error("--master needs HOST:PORT with a numeric host or localhost");
            // Replaced by the numeric address so that connecting to the master needs no name
            // lookup.
            if (so.master_host == "localhost")
                so.master_host = "127.0.0.1";
        } else if (a == "--hostname") {
            // The name becomes part of program records, so one that contains the separator is
            // refused.
            if (!need(&v) || v.empty() || v.find(sim::kSep) != std::string::npos)
                return usage_error("--hostname needs a name");
            lo.hostname = v;
        } else if (a == "--services-listen") {
            if (!need(&v) || !parse_listen(v, &vo.listen_host, &vo.listen_port))
                return usage_error("--services-listen needs HOST:PORT with a numeric host or localhost");
            services_host_given = true;
        } else if (a == "--services-fault") {
            sim::ServicesFault f;
            std::string err;
            if (!need(&v) || !sim::parse_services_fault(v, &f, &err))
                return usage_error(err);
            vo.faults.push_back(f);
        } else if (a == "--channel") {
            std::string err;
            if (!need(&v))
                return usage_error("--channel needs NUM:NAME:CALLSIGN:CHANID[:SOURCE]");
            if (!add_channel(v, &so.live, &err))
                return usage_error(err);
            have_source = true;
        } else if (a == "--channels") {
            if (!need(&v))
                return usage_error("--channels needs a file");
            FILE *fp = std::fopen(v.c_str(), "r");
            if (!fp)
                return usage_error("cannot read " + v);
            char line[4096];
            std::string err;
            bool ok = true;
            // ok is tested first, so reading stops at the first bad line and err keeps the message
            // for that line.
            while (ok && std::fgets(line, sizeof line, fp)) {
                std::string t = line;
                // Removes the line end, including the carriage return of a CRLF file, and trailing
                // spaces, which would otherwise become part of the last field. Leading spaces
                // stay, so a comment needs its # in the first column.
                while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' '))
                    t.pop_back();
                if (!t.empty() && t[0] != '#')
                    ok = add_channel(t, &so.live, &err);
            }
            // Closed before ok is looked at, so that both outcomes release the file.
            std::fclose(fp);
            if (!ok)
                return usage_error(err);
            have_source = true;
        } else if (a == "--tuners") {
            if (!need(&v) || !sim::parse_int64(v, &n, false) || n > 64)
                return usage_error("--tuners needs a count from 0 to 64");
            so.live.tuners = static_cast<int>(n);
        } else if (a == "--live-rate") {
            // The value is written straight into the options before its lower limit is tested.
            // That does no harm, because a refusal ends the program.
            if (!need(&v) || !parse_double(v, &so.live.rate) || so.live.rate < 1)
                return usage_error("--live-rate needs bytes a second, 1 or more");
        } else if (a == "--live-programme") {
            if (!need(&v) || !parse_double(v, &so.live.programme) || so.live.programme < 0.1)
                return usage_error("--live-programme needs seconds, 0.1 or more");
        } else if (a == "--live-tune-ms") {
            if (!need(&v) || !sim::parse_int64(v, &n, false) || n > 60000)
                return usage_error("--live-tune-ms needs milliseconds up to 60000");
            so.live.tune_ms = static_cast<int>(n);
        } else if (a == "--live-fault") {
            double secs = 0;
            if (!need(&v))
                return usage_error("--live-fault needs no-chain, take-tuner:SECS or quit:SECS");
            // Like the data faults, these kinds set separate fields and can be combined by
            // repeating the option. For "take-tuner:2.5" the 11 characters of the prefix are
            // compared and 2.5 seconds are stored.
            if (v == "no-chain")
                so.live.no_chain = true;
            else if (v.compare(0, 11, "take-tuner:") == 0 && parse_double(v.substr(11), &secs))
                so.live.take_after = secs;
            else if (v.compare(0, 5, "quit:") == 0 && parse_double(v.substr(5), &secs))
                so.live.quit_after = secs;
            else
                return usage_error("--live-fault needs no-chain, take-tuner:SECS or quit:SECS");
        } else if (a == "--release") {
            if (!need(&v))
                return usage_error("--release needs a release name");
            /* What each release speaks: its number, protocol, record layout
             * and list sorting. */
            static const struct {
                const char *name;
                // A row has to be read as a whole: 0.25 speaks protocol 72, but uses record layout
                // 67 and list order 65. A new release needs all four numbers, and its name in the
                // error message and the usage text.
                int release, proto, layout, sort;
            } kReleases[] = {
                {"0.23", 23, 56, 56, 56},   {"0.23.1", 23, 23056, 56, 56}, {"0.24", 24, 63, 57, 57},
                {"0.25", 25, 72, 67, 65},   {"0.26", 26, 75, 67, 65},      {"0.27", 27, 77, 76, 65},
                {"0.28", 28, 88, 86, 65},   {"29", 29, 91, 86, 65},        {"29.0", 29, 91, 86, 65},
            };
            bool found = false;
            // The names in the table are unique, so at most one row matches, and the loop can run
            // on without a break.
            for (const auto &r : kReleases) {
                if (v != r.name)
                    continue;
                found = true;
                so.release = r.release;
                // Overwrites the value of an earlier --proto; when --proto comes after --release,
                // its number wins.
                so.proto = r.proto;
                // 0.23.1 keeps 23056 as its protocol number, while its wire form is that of 56, in
                // line with the layout and order in its row. For the other releases the two
                // numbers are the same.
                so.wire = r.proto == 23056 ? 56 : r.proto;
                so.sql_query = false;
                /* 0.24 and later check the token */
                so.require_token = so.require_token || r.release >= 24;
                // The library takes its record form from the same row as the server, so the
                // records it builds fit the protocol that is spoken.
                lo.flavor.layout = r.layout;
                lo.flavor.sort = r.sort;
                lo.flavor.v29 = r.release >= 29;
            }
            if (!found) {
                std::fprintf(stderr, "mythsim: --release %s: unsupported (0.23, 0.23.1, 0.24 ... 0.28, 29)\n",
                             v.c_str());
                return 2;
            }
        } else {
            return usage_error("unknown option " + a);
        }
    }
    // A slave is no exception: --master alone gives it nothing to serve.
    if (!have_source)
        return usage_error("nothing to serve: give --root, --synthetic, --synthetic-library or --channel");
    {
        std::string err;
        // Runs after the loop because relative sources need the final root. A failure is a problem
        // with a file and not with the usage, hence status 1 below.
        if (!load_sources(&so.live, lo.root, &err)) {
            std::fprintf(stderr, "mythsim: %s\n", err.c_str());
            return 1;
        }
    }

    /* SIGTERM and SIGINT are taken by sigwait below; every thread inherits
     * the blocked mask. */
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    // Has to come before the Services and the server are started. A thread created earlier would
    // keep the signals unblocked, and SIGTERM delivered to it would end the process at once,
    // without the orderly stop below.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    // Without this, writing to a connection that the client has closed could kill the whole
    // process; now the write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);

    // Declared before the Services and the server, which are both given it. Locals are destroyed
    // in reverse order, so the library outlives them.
    sim::Library lib;
    std::string err;
    if (!lib.build(lo, &err)) {
        std::fprintf(stderr, "mythsim: %s\n", err.c_str());
        return 1;
    }
    /* The Services first: the protocol server answers their port. */
    vo.release = so.release;
    // Only the host is taken over from the protocol server; the Services keep their own port
    // setting.
    if (!services_host_given)
        vo.listen_host = so.listen_host;
    sim::Services services(vo, lib);
    if (!services.start(&err)) {
        std::fprintf(stderr, "mythsim: %s\n", err.c_str());
        return 1;
    }
    // Must be set before the server is constructed from these options. It is the port the Services
    // report after their start, which matters when port 0 was asked for.
    so.services_port = services.port();
    sim::Server server(so, lib);
    if (!server.start(&err)) {
        std::fprintf(stderr, "mythsim: %s\n", err.c_str());
        return 1;
    }
    std::printf("%d\n%d\n", server.port(), services.port());
    // When stdout is a pipe it is fully buffered, so without the flush a parent process waiting
    // for the port would not see it while the simulator runs.
    std::fflush(stdout);

    // The lambdas hold references to locals of main, which is sound because both threads are
    // joined before main returns.
    std::thread runner([&server] { server.run(); });
    std::thread services_runner([&services] { services.run(); });
    int sig = 0;
    // A signal that came after the mask was set, even during the start, is still pending and makes
    // this return at once.
    sigwait(&sigs, &sig);
    // Both are told to stop before either thread is joined, so neither waits for the other to
    // finish first. The joins cannot be left out: destroying a std::thread that is still joinable
    // terminates the program.
    services.stop();
    server.stop();
    services_runner.join();
    runner.join();
    return 0;
}

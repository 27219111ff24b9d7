/*
 * main.cpp: the mythsim command line.
 *
 * Reads the options (among them the release to emulate, 0.23 to 36, which
 * sets the protocol version, its token, the record layout, the list order
 * and the forms of 64-bit values, and the master of a slave), builds the
 * library, starts the Services servers of the release and the server (a
 * slave announces itself to its master then),
 * prints the port it listens on as the first line of stdout and serves until
 * SIGTERM or SIGINT, then ends every connection and exits 0. Usage errors
 * exit 2 with a message on stderr. It does no protocol work itself. The
 * options are declared once (kOptions): the parser, the usage text and the
 * man page's option headings read that table.
 */
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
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

/* Adds the channel of a --channel value; false with *err set. */
bool add_channel(const std::string &text, sim::LiveOptions *live, std::string *err)
{
    sim::Channel c;
    // On a refused value parse_channel has *err to fill, and nothing has been added to live yet.
    if (!sim::parse_channel(text, &c, err))
        return false;
    // Only the channel number must be unique. Two channels may share a name, a call sign or a
    // chanid here.
    for (const sim::Channel &o : live->channels)
        if (o.channum == c.channum) {
            *err = "--channel: channel " + c.channum + " is given twice";
            return false;
        }
    live->channels.push_back(c);
    return true;
}

/* Reads every channel's sample file (relative to root); false with *err. */
bool load_sources(sim::LiveOptions *live, const std::string &root, std::string *err)
{
    // main calls this after the whole command line is read, so --root may come after the --channel
    // options that depend on it.
    for (sim::Channel &c : live->channels) {
        // A channel without a source file is skipped and its data stays empty, which is how it
        // differs from one that was loaded.
        if (c.source.empty())
            continue;
        // With root "/srv", the source "a.ts" is read from "/srv/a.ts". A source that starts with
        // a slash, or any source when no root is given, is opened as it stands.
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
        // A sample is played in a loop, and an empty one has nothing to repeat, so it is refused
        // here and not at the first tune.
        if (c.data.empty()) {
            *err = "the source of channel " + c.channum + " is empty: " + path;
            return false;
        }
    }
    return true;
}

int usage_error(const std::string &msg)
{
    std::fprintf(stderr, "mythsim: %s\n(try mythsim --help)\n", msg.c_str());
    return 2;
}

bool split_last_colon(const std::string &s, std::string *a, std::string *b)
{
    // The last colon splits, so the first part may hold colons itself: "a:b:10M" gives "a:b" and
    // "10M". An empty first part is refused. An empty second part passes, and judging it is left
    // to the caller's number parser.
    std::size_t c = s.rfind(':');
    if (c == std::string::npos || c == 0)
        return false;
    *a = s.substr(0, c);
    *b = s.substr(c + 1);
    return true;
}

bool parse_listen(const std::string &s, std::string *host, int *port)
{
    std::string h, p;
    // Brackets keep the colons of an IPv6 address apart from the one before the port. In
    // "[::1]:6543" the bracket closes at index 4, so the host is the 3 characters from index 1,
    // "::1", and the port text starts at index 6.
    if (!s.empty() && s[0] == '[') {
        std::size_t close = s.find(']');
        if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':')
            return false;
        h = s.substr(1, close - 1);
        p = s.substr(close + 2);
    } else if (!split_last_colon(s, &h, &p)) {
        return false;
    }
    int64_t v = 0;
    // Port 0 passes, because a listener uses it to ask the system for a free port. --master, which
    // needs a real port to connect to, refuses 0 itself.
    if (!sim::parse_int64(p, &v, false) || v > 65535)
        return false;
    /* Numeric only: the simulator never looks a name up. */
    unsigned char addr[sizeof(in6_addr)];
    // inet_pton serves only as a check: addr is thrown away and the text is what gets stored. The
    // buffer has the size of an IPv6 address, so it holds either family. The outputs are written
    // only once both host and port have passed.
    if (h != "localhost" && inet_pton(AF_INET, h.c_str(), addr) != 1 && inet_pton(AF_INET6, h.c_str(), addr) != 1)
        return false;
    *host = h;
    *port = static_cast<int>(v);
    return true;
}

bool parse_double(const std::string &s, double *out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // The whole text must be a number, so "10x" fails on the character strtod stopped at. Writing
    // the test as !(v >= 0) refuses NaN as well as negatives, since NaN compares false with
    // everything, and the upper limit also shuts out infinity.
    if (*end != '\0' || !(v >= 0) || v > 1e15)
        return false;
    *out = v;
    return true;
}

/* What the options build: the library, the protocol server, the Services. */
struct Setup {
    // The three option sets are filled independently of each other. main settles what depends on
    // more than one of them, such as the Services' host and release, after parsing, so the order
    // of those options does not matter.
    sim::LibraryOptions lo;
    sim::ServerOptions so;
    sim::ServicesOptions vo;
    // While this is false, main gives the Services the protocol server's host.
    bool services_host_given = false;
    int offset_fault = -1; /* -1: as the release has it */
    // Set by each option that adds something to serve. Without it parse_command_line ends in a
    // usage error.
    bool have_source = false;
    bool help = false;
};

// The rows of kOptions fill these members by position, so a new member belongs at the end with a
// default, as alias has, or every row must change. The take functions are lambdas without
// captures, which is what lets them convert to a plain function pointer.
struct Option {
    const char *name;
    const char *value;    /* the value's name in the usage text; nullptr: a flag */
    // For such an option the parser never consumes the next argument: "--refuse-first 3" sets the
    // default count and then fails on "3" as an unknown option.
    bool inline_only;     /* the value is optional and only as --name=VALUE */
    const char *refusal;  /* the usage error when the value is missing or refused */
    /* Checks the value (nullptr for a flag, or an optional value not given)
     * and stores it; false for a usage error, with *err or else refusal. */
    bool (*take)(Setup &s, const std::string *v, std::string *err);
    const char *help;     /* its text in the usage, '\n' for a new line */
    const char *heading;  /* a heading of the usage text before it, or nullptr */
    const char *alias = nullptr; /* another spelling */
};

/* What each release speaks: its number, protocol, record layout and list
 * sorting. */
const struct Release {
    // Compared as exact text, so each accepted spelling needs its own row, as "29" and "29.0"
    // have.
    const char *name;
    int release, proto, layout, sort;
} kReleases[] = {
    {"0.23", 23, 56, 56, 56},   {"0.23.1", 23, 23056, 56, 56}, {"0.24", 24, 63, 57, 57},
    {"0.25", 25, 72, 67, 65},   {"0.26", 26, 75, 67, 65},      {"0.27", 27, 77, 76, 65},
    {"0.28", 28, 88, 86, 65},   {"29", 29, 91, 86, 65},        {"29.0", 29, 91, 86, 65},
    {"30", 30, 91, 86, 65},     {"31", 31, 91, 86, 65},        {"32", 32, 91, 86, 65},
    {"33", 33, 91, 86, 65},     {"34", 34, 91, 86, 65},        {"35", 35, 91, 86, 65},
    {"36", 36, 91, 86, 65},
};

// When the number is above max, *out already holds it as this returns false. Callers therefore
// pass a local and copy it into the options only after success.
bool take_count(const std::string &v, int64_t max, int64_t *out)
{
    return sim::parse_int64(v, out, false) && *out <= max;
}

// The order of the rows is the order of the usage text and of the man page. A heading is printed
// before its own row and covers the rows after it, so a row that has nothing to do with live TV
// belongs before --channel.
const Option kOptions[] = {
    {"--root", "DIR", false, "--root needs a folder",
     [](Setup &s, const std::string *v, std::string *) {
         s.lo.root = *v;
         s.have_source = true;
         return !v->empty();
     },
     "serve the media files in DIR (with NAME.meta sidecars)", nullptr},
    {"--listen", "HOST:PORT", false, "--listen needs HOST:PORT with a numeric host or localhost",
     [](Setup &s, const std::string *v, std::string *) {
         return parse_listen(*v, &s.so.listen_host, &s.so.listen_port);
     },
     "numeric address (or localhost) and port; default 127.0.0.1:0", nullptr},
    {"--synthetic", "NAME:SIZE", false, "--synthetic needs NAME:SIZE",
     [](Setup &s, const std::string *v, std::string *) {
         std::string name, size;
         int64_t bytes = 0;
         if (!split_last_colon(*v, &name, &size) || !sim::parse_size(size, &bytes))
             return false;
         // Each --synthetic adds one more recording, whereas a second --root replaces the first.
         s.lo.synthetic.emplace_back(name, bytes);
         s.have_source = true;
         return true;
     },
     "a recording of SIZE bytes (K/M/G suffix) that needs no disk", nullptr},
    /* About 520 bytes a recording: 150000 keeps the list within the 8-digit
     * length field. */
    {"--synthetic-library", "N", false, "--synthetic-library needs a count up to 150000",
     [](Setup &s, const std::string *v, std::string *) {
         int64_t n = 0;
         // 150000 recordings of about 520 bytes come to some 78 million bytes, and eight digits
         // can state at most 99999999.
         if (!take_count(*v, 150000, &n))
             return false;
         s.lo.synthetic_library = static_cast<long>(n);
         s.have_source = true;
         return true;
     },
     "N synthetic recordings for listing benchmarks", nullptr},
    {"--proto", "N", false, "--proto needs a version number",
     [](Setup &s, const std::string *v, std::string *) {
         int64_t n = 0;
         // take_count checks the upper end only, so 0 is refused separately. This option changes
         // proto alone, while --release sets proto, wire and layout together: "--release 0.25
         // --proto 80" keeps the wire value 72, and in the other order --release overwrites the
         // 80.
         if (!take_count(*v, 99999, &n) || n < 1)
             return false;
         s.so.proto = static_cast<int>(n);
         return true;
     },
     "protocol version to speak (default 56)", nullptr},
    {"--require-token", nullptr, false, nullptr,
     [](Setup &s, const std::string *, std::string *) { return s.so.require_token = true; },
     "refuse a version check without the version's token", nullptr},
    {"--refuse-first", "N", true, "--refuse-first=N needs a count",
     [](Setup &s, const std::string *v, std::string *) {
         // v is null when the option stands without "=N", and then the count stays 1. An explicit
         // "=0" is accepted and refuses no offer.
         int64_t n = 1;
         if (v != nullptr && !take_count(*v, 1000000, &n))
             return false;
         s.so.refuse_first = static_cast<long>(n);
         return true;
     },
     "refuse the first N version offers (default 1)", nullptr},
    {"--grow", "NAME:RATE[:UNTIL[:INITIAL]]", false,
     "--grow needs NAME:BYTES_PER_SEC[:UNTIL_SIZE[:INITIAL_SIZE]]",
     [](Setup &s, const std::string *v, std::string *) {
         /* The name itself has no colon (a servable name may not hold one
          * here), the numbers follow it. */
         std::vector<std::string> p = sim::split_at(*v, ":");
         sim::LibraryOptions::Grow g{p[0], 0, -1, 0};
         // The size of p is tested before each optional part is read. "a.mpg:1000:5M:1M" has four
         // parts: rate 1000, until 5M, initial 1M. Without the third part until stays -1, which
         // stands for no limit given.
         if (p.size() < 2 || p.size() > 4 || p[0].empty() || !parse_double(p[1], &g.rate) ||
             (p.size() > 2 && !sim::parse_size(p[2], &g.until)) ||
             (p.size() > 3 && !sim::parse_size(p[3], &g.initial)))
             return false;
         s.lo.grow.push_back(g);
         return true;
     },
     "NAME grows at RATE bytes/s from INITIAL (0) to UNTIL (its size)", nullptr},
    {"--fault", "CMD:N[+]:KIND[:WHERE]", false, "--fault needs CMD:N:KIND",
     [](Setup &s, const std::string *v, std::string *err) {
         sim::Fault f;
         // parse_fault receives err, so a message of its own replaces the general refusal. The
         // refusal is used only when err is still empty.
         if (!sim::parse_fault(*v, &f, err))
             return false;
         s.so.faults.push_back(f);
         return true;
     },
     "break the reply to the Nth CMD (N+: from the Nth on);\n"
     "KIND: close-before-reply close-in-length close-in-payload\n"
     "bad-length-negative bad-length-nonnumeric bad-length-overlong\n"
     "silent delay-MS; WHERE: any playback filetransfer unannounced conn=K",
     nullptr},
    {"--data-fault", "KIND:N", false, "--data-fault needs close-after:N, short:N or trickle:MS",
     [](Setup &s, const std::string *v, std::string *) {
         int64_t n = 0;
         // The lengths 12, 6 and 8 are those of the prefixes with their colon. A known prefix with
         // a bad number falls through the other tests, which cannot match, to the final false.
         // Each kind has its own field, so several --data-fault options add up.
         if (v->compare(0, 12, "close-after:") == 0 && sim::parse_int64(v->substr(12), &n, false))
             s.so.data_close_after = n;
         else if (v->compare(0, 6, "short:") == 0 && sim::parse_int64(v->substr(6), &n, false))
             s.so.data_short = n;
         else if (v->compare(0, 8, "trickle:") == 0 && sim::parse_int64(v->substr(8), &n, false) &&
                  n >= 1 && n <= 60000)
             s.so.data_trickle_ms = static_cast<int>(n);
         else
             return false;
         return true;
     },
     "close-after:N: close each data connection after N bytes;\n"
     "short:N: write every block N bytes short of its count;\n"
     "trickle:MS: write every block one byte at a time, MS ms apart",
     nullptr},
    {"--transcript", "FILE", false, "--transcript needs a file",
     [](Setup &s, const std::string *v, std::string *) {
         s.so.transcript = *v;
         return !v->empty();
     },
     "one line per frame received: connection number, payload;\n"
     "and per Services request: http:PORT STATUS METHOD /CALL PARAMETERS", nullptr},
    {"--release", "R", false, "--release needs a release name",
     [](Setup &s, const std::string *v, std::string *err) {
         for (const Release &r : kReleases) {
             if (*v != r.name)
                 continue;
             // release and proto are kept apart because releases 29 to 36 all speak protocol 91.
             // What differs among them has to be decided by the release number.
             s.so.release = r.release;
             s.so.proto = r.proto;
             // 0.23.1 announces 23056, which as a number is above every other protocol in the
             // table although its layout is that of 56. wire carries 56 for it, so a comparison by
             // size places it beside 0.23.
             s.so.wire = r.proto == 23056 ? 56 : r.proto;
             // The next assignment keeps an earlier --require-token: with "--require-token
             // --release 0.23" the token is still demanded, though the release by itself would not
             // ask for it.
             s.so.sql_query = false;
             /* 0.24 and later check the token */
             s.so.require_token = s.so.require_token || r.release >= 24;
             s.lo.flavor.layout = r.layout;
             s.lo.flavor.sort = r.sort;
             // Both flags follow the release and not the protocol. 31 and 32 have the same
             // protocol, layout and sorting, yet only 32 sets lastplaypos.
             s.lo.flavor.v29 = r.release >= 29;
             s.lo.flavor.lastplaypos = r.release >= 32;
             return true;
         }
         *err = "--release " + *v + ": unsupported (0.23, 0.23.1, 0.24 ... 0.28, 29 ... 36)";
         return false;
     },
     "emulate a MythTV release: 0.23 0.23.1 0.24 0.25 0.26 0.27 0.28 29\n"
     "30 31 32 33 34 35 36",
     nullptr},
    {"--hostname", "NAME", false, "--hostname needs a name",
     [](Setup &s, const std::string *v, std::string *) {
         s.lo.hostname = *v;
         // The name goes into program records, so one that contains the separator kSep is refused.
         return !v->empty() && v->find(sim::kSep) == std::string::npos;
     },
     "backend host name in program records (default: a name no resolver accepts)", nullptr},
    {"--master", "HOST:PORT", false, "--master needs HOST:PORT with a numeric host or localhost",
     [](Setup &s, const std::string *v, std::string *) {
         // Port 0 would mean "pick one" to a listener but gives nothing to connect to.
         if (!parse_listen(*v, &s.so.master_host, &s.so.master_port) || s.so.master_port == 0)
             return false;
         // The name is turned into an address here, so that connecting to the master needs no name
         // lookup.
         if (s.so.master_host == "localhost")
             s.so.master_host = "127.0.0.1";
         return true;
     },
     "be a slave of the mythsim there (numeric address or localhost):\n"
     "announce this backend and its recordings to it at start",
     nullptr},
    {"--services-listen", "HOST:PORT", false,
     "--services-listen needs HOST:PORT with a numeric host or localhost",
     [](Setup &s, const std::string *v, std::string *) {
         s.services_host_given = true;
         return parse_listen(*v, &s.vo.listen_host, &s.vo.listen_port);
     },
     "address of the Services API (HTTP); default the protocol's host, port 0", nullptr},
    {"--services-fault", "CALL:N[+]:KIND", false, "--services-fault needs CALL:N[+]:KIND",
     [](Setup &s, const std::string *v, std::string *err) {
         sim::ServicesFault f;
         if (!sim::parse_services_fault(*v, &f, err))
             return false;
         s.vo.faults.push_back(f);
         return true;
     },
     "break the answer to the Nth Services CALL (or any); KIND: silent cut\n"
     "malformed huge empty status-NNN redirect-away",
     nullptr},
    {"--offset-fault", "on|off", false, "--offset-fault needs on or off",
     [](Setup &s, const std::string *v, std::string *) {
         // -2 marks a word that is neither on nor off. It is refused on the next line, so main
         // sees only -1, 0 or 1.
         s.offset_fault = *v == "on" ? 1 : *v == "off" ? 0 : -2;
         return s.offset_fault >= 0;
     },
     "the Services answer every byte or millisecond lookup empty, as 29-31\n"
     "on MariaDB 10.6+ do (default: on for 30 and 31, else off)",
     nullptr},
    {"--api-auth", "NONE|REMOTE|ALL", false, "--api-auth needs NONE, REMOTE or ALL",
     [](Setup &s, const std::string *v, std::string *) {
         if (*v == "NONE")
             s.vo.auth = sim::ApiAuth::None;
         else if (*v == "REMOTE")
             s.vo.auth = sim::ApiAuth::Remote;
         else if (*v == "ALL")
             s.vo.auth = sim::ApiAuth::All;
         else
             return false;
         return true;
     },
     "36: APIAuthReqd, who needs a login token (REMOTE: peers off loopback);\n"
     "default NONE",
     nullptr},
    {"--api-user", "NAME", false, "--api-user needs a name",
     [](Setup &s, const std::string *v, std::string *) {
         s.vo.user = *v;
         return !v->empty();
     },
     "36: the user Myth/LoginUser takes (default admin)", nullptr},
    {"--api-password", "TEXT", false, "--api-password needs a password",
     [](Setup &s, const std::string *v, std::string *) {
         s.vo.password = *v;
         // An empty password is a usage error. Having none, so that no login succeeds, is
         // expressed by leaving the option out.
         return !v->empty();
     },
     "36: its password (none: no login succeeds)", nullptr},
    {"--channel", "NUM:NAME:CALLSIGN:CHANID[:SOURCE]", false,
     "--channel needs NUM:NAME:CALLSIGN:CHANID[:SOURCE]",
     [](Setup &s, const std::string *v, std::string *err) {
         s.have_source = true;
         return add_channel(*v, &s.so.live, err);
     },
     "a channel; SOURCE is a sample file (relative to --root) played in a\n"
     "loop, or 'synthetic' (the default): the byte at session offset o is\n"
     "the XOR of the eight bytes of o",
     "live TV:"},
    {"--channels", "FILE", false, "--channels needs a file",
     [](Setup &s, const std::string *v, std::string *err) {
         FILE *fp = std::fopen(v->c_str(), "r");
         if (!fp) {
             *err = "cannot read " + *v;
             return false;
         }
         char line[4096];
         bool ok = true;
         // The first bad line ends the loop through ok, but the file is still closed below before
         // the result is returned.
         while (ok && std::fgets(line, sizeof line, fp)) {
             std::string t = line;
             // Carriage returns are stripped too, so a file with CRLF line ends works. Leading
             // blanks stay, so a '#' starts a comment only in the first column.
             while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' '))
                 t.pop_back();
             if (!t.empty() && t[0] != '#')
                 ok = add_channel(t, &s.so.live, err);
         }
         std::fclose(fp);
         s.have_source = true;
         return ok;
     },
     "one --channel value a line ('#' starts a comment)", nullptr},
    {"--tuners", "N", false, "--tuners needs a count from 0 to 64",
     [](Setup &s, const std::string *v, std::string *) {
         int64_t n = 0;
         // 0 is a valid count: a backend with channels but no tuner.
         if (!take_count(*v, 64, &n))
             return false;
         s.so.live.tuners = static_cast<int>(n);
         return true;
     },
     "tuners for live TV (default 1)", nullptr},
    {"--live-rate", "BYTES_PER_SEC", false, "--live-rate needs bytes a second, 1 or more",
     [](Setup &s, const std::string *v, std::string *) {
         // parse_double lets 0 and fractions through, so the lower limit is tested here. The value
         // is stored before that test, which does no harm because a refusal ends the program.
         return parse_double(*v, &s.so.live.rate) && s.so.live.rate >= 1;
     },
     "recording byte rate (default 200000)", nullptr},
    {"--live-programme", "SECS", false, "--live-programme needs seconds, 0.1 or more",
     [](Setup &s, const std::string *v, std::string *) {
         return parse_double(*v, &s.so.live.programme) && s.so.live.programme >= 0.1;
     },
     "a programme boundary every SECS seconds (default 1800)", nullptr},
    {"--live-tune-ms", "MS", false, "--live-tune-ms needs milliseconds up to 60000",
     [](Setup &s, const std::string *v, std::string *) {
         int64_t n = 0;
         if (!take_count(*v, 60000, &n))
             return false;
         s.so.live.tune_ms = static_cast<int>(n);
         return true;
     },
     "from the spawn to the first byte (default 200)", nullptr},
    {"--live-fault", "KIND", false, "--live-fault needs no-chain, silent, take-tuner:SECS or quit:SECS",
     [](Setup &s, const std::string *v, std::string *) {
         // Each kind sets a field of its own, so repeated --live-fault options combine and do not
         // replace each other.
         double secs = 0;
         if (*v == "no-chain")
             s.so.live.no_chain = true;
         else if (*v == "silent")
             s.so.live.silent = true;
         else if (v->compare(0, 11, "take-tuner:") == 0 && parse_double(v->substr(11), &secs))
             s.so.live.take_after = secs;
         else if (v->compare(0, 5, "quit:") == 0 && parse_double(v->substr(5), &secs))
             s.so.live.quit_after = secs;
         else
             return false;
         return true;
     },
     "no-chain (a spawn starts nothing), silent (the tuner records nothing:\n"
     "every file of the chain stays empty), take-tuner:SECS (the scheduler\n"
     "takes the tuner SECS into a session), quit:SECS (the recorder quits)",
     nullptr},
    {"-h", nullptr, false, nullptr,
     [](Setup &s, const std::string *, std::string *) { return s.help = true; }, "this text",
     nullptr, "--help"},
};

std::string usage_text()
{
    const std::size_t kHelpColumn = 30;
    std::string out = "usage: mythsim [options]\n"
                      "Serves recordings over the MythTV backend protocol (0.23, protocol 56 by default).\n"
                      "The first line of stdout is the port it listens on, the second the Services port.\n"
                      "\n";
    for (const Option &o : kOptions) {
        if (o.heading)
            out += std::string(o.heading) + "\n";
        std::string left = std::string("  ") + o.name;
        if (o.alias)
            left += std::string(", ") + o.alias;
        if (o.value)
            left += o.inline_only ? std::string("[=") + o.value + "]" : std::string(" ") + o.value;
        out += left;
        // The extra 1 guarantees a space between option and help. "  --root DIR" is 12 characters
        // and gets 18 spaces. The --grow heading is 36, so its help starts on a line of its own at
        // the same column.
        if (left.size() + 1 <= kHelpColumn)
            out += std::string(kHelpColumn - left.size(), ' ');
        else
            out += "\n" + std::string(kHelpColumn, ' ');
        // A line break within a help text is followed by the same indent, so the texts in kOptions
        // need no padding of their own.
        for (const char *c = o.help; *c; c++)
            out += *c == '\n' ? "\n" + std::string(kHelpColumn, ' ') : std::string(1, *c);
        out += "\n";
    }
    return out;
}

/* Text for a man page: a '-' is a hyphen-minus there. */
std::string roff(const std::string &text)
{
    // Line breaks become spaces, because the breaks in kOptions are made for the usage text's
    // column and the man page fills its own lines.
    std::string out;
    for (char c : text)
        out += c == '-' ? std::string("\\-") : c == '\n' ? std::string(" ") : std::string(1, c);
    return out;
}

/* mythsim --man-page TEMPLATE PAGE (run by the build): writes to PAGE the
 * template with its line "@options@" replaced by a tagged paragraph per
 * option, its heading from kOptions and its text from the template's block
 * "@text NAME@" (up to the next such line or "@end@"), else the usage
 * text's. A block naming no option fails. */
int man_page(const char *psz_template, const char *psz_page)
{
    std::ifstream in(psz_template);
    std::vector<std::string> lines, names, texts;
    bool in_text = false;
    for (std::string line; std::getline(in, line);) {
        // 7 is the length of "@text " plus the closing '@', so a longer line has a name that is
        // not empty. "@text --root@" has 13 characters, and the 6 from index 6 are "--root".
        if (line.compare(0, 6, "@text ") == 0 && line.size() > 7 && line.back() == '@') {
            names.push_back(line.substr(6, line.size() - 7));
            texts.emplace_back();
            // names and texts grow together, so names[i] belongs to texts[i]. A new @text line
            // starts the next block even without an "@end@" before it.
            in_text = true;
        } else if (line == "@end@") {
            in_text = false;
        } else if (in_text) {
            texts.back() += line + "\n";
        } else {
            // The whole template is read before anything is put together, so the text blocks may
            // stand before or after the "@options@" line.
            lines.push_back(line);
        }
    }
    // A template that cannot be opened is noticed here: getline then yields no line at all.
    if (lines.empty()) {
        std::fprintf(stderr, "mythsim: cannot read %s\n", psz_template);
        return 1;
    }
    std::vector<bool> used(names.size(), false);
    std::string out;
    for (const std::string &line : lines) {
        if (line != "@options@") {
            out += line + "\n";
            continue;
        }
        for (const Option &o : kOptions) {
            out += ".TP\n\\fB" + roff(o.name) + "\\fR";
            if (o.alias)
                out += ", \\fB" + roff(o.alias) + "\\fR";
            if (o.value)
                out += (o.inline_only ? "[=\\fI" : " \\fI") + roff(o.value) + "\\fR" +
                       (o.inline_only ? "]" : "");
            std::string text = roff(o.help) + "\n";
            // The match is on the name and not the alias, so the block for help has to be "@text
            // -h@". If a name has several blocks the last one wins. Template text goes in without
            // roff(), so it may carry its own markup.
            for (std::size_t i = 0; i < names.size(); i++)
                if (names[i] == o.name) {
                    text = texts[i];
                    used[i] = true;
                }
            out += "\n" + text;
        }
    }
    // A renamed or removed option thus breaks the build until its text block follows. A template
    // without an "@options@" line fails here too if it has any block, as none was used. The page
    // is not opened before this check, so a failure leaves an earlier page as it was.
    for (std::size_t i = 0; i < names.size(); i++)
        if (!used[i]) {
            std::fprintf(stderr, "mythsim: %s: @text %s@ names no option\n", psz_template,
                         names[i].c_str());
            return 1;
        }
    std::ofstream page(psz_page, std::ios::trunc);
    page << out;
    // Closing flushes what is still buffered, so a full disk may show only now. The one test after
    // it covers a failed open, a failed write and a failed close.
    page.close();
    if (!page) {
        std::fprintf(stderr, "mythsim: cannot write %s\n", psz_page);
        return 1;
    }
    return 0;
}

/* Reads the command line into *s; false with *err for a usage error. */
bool parse_command_line(int argc, char **argv, Setup *s, std::string *err)
{
    for (int i = 1; i < argc; i++) {
        std::string name = argv[i], value;
        std::size_t eq = name.find('=');
        // Only names that start with "--" are split, and at the first '=', so a value may contain
        // more of them: "--api-password=a=b" gives "a=b".
        bool has_value = name.compare(0, 2, "--") == 0 && eq != std::string::npos;
        if (has_value) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const Option *o = nullptr;
        for (const Option &k : kOptions)
            if (name == k.name || (k.alias && name == k.alias))
                o = &k;
        if (!o) {
            *err = "unknown option " + name;
            return false;
        }
        if (!o->value && has_value) {
            *err = name + " takes no value";
            return false;
        }
        // The next argument is taken whatever it looks like: "--root --listen" names a folder
        // called "--listen".
        if (o->value && !o->inline_only && !has_value) {
            if (i + 1 >= argc) {
                *err = o->refusal;
                return false;
            }
            value = argv[++i];
            has_value = true;
        }
        // The value is null for a flag and for an optional value that was not given. A flag's row
        // has a null refusal, so its take must return true or set *err itself: assigning a null
        // pointer to the string below is undefined.
        if (!o->take(*s, has_value ? &value : nullptr, err)) {
            if (err->empty())
                *err = o->refusal;
            return false;
        }
        // Help returns before the check for something to serve, so "--help" works alone. Arguments
        // after it are not looked at, while an error before it is still reported.
        if (s->help)
            return true;
    }
    if (!s->have_source) {
        *err = "nothing to serve: give --root, --synthetic, --synthetic-library or --channel";
        return false;
    }
    return true;
}

/* The Services servers of the release: the old one on the status port up
 * to 33, the newer one beside it at the status port + 200 from 32, and the
 * newer one on both from 34. With a status port of 0 a free pair is
 * looked for. The status port's server first. */
bool start_services(const sim::ServicesOptions &vo, const sim::Library &lib,
                    std::vector<std::unique_ptr<sim::Services>> *out, std::string *err)
{
    const int kNewerOffset = 200;
    bool two = vo.release >= 32;
    // Only a status port of 0 goes round again, since each try may then be given another port.
    // With a fixed port the first pass always ends the loop.
    for (int attempt = 0; attempt < 64; attempt++) {
        // Drops the servers of the try before, among them a status server whose partner port could
        // not be had.
        out->clear();
        sim::ServicesOptions status = vo;
        status.newer = vo.release >= 34;
        out->push_back(std::make_unique<sim::Services>(status, lib));
        // A failure here is final even with port 0; only the partner port is worth another try.
        if (!(*out)[0]->start(err))
            return false;
        if (!two)
            return true;
        sim::ServicesOptions newer = vo;
        newer.newer = true;
        /* --services-fault breaks the status port's answers only, so that
         * a client can be shown to go on at the newer server. */
        newer.faults.clear();
        // The port is read from the started server, because the option may have been 0. A status
        // port of 6544 puts the newer server on 6744, and one above 65335 leaves no room for its
        // partner.
        newer.listen_port = (*out)[0]->port() + kNewerOffset;
        if (newer.listen_port > 65535) {
            if (vo.listen_port != 0)
                break;
            continue;
        }
        out->push_back(std::make_unique<sim::Services>(newer, lib));
        // After a failed try *err may still hold that try's message when a later one succeeds, so
        // callers go by the return value and not by err.
        if ((*out)[1]->start(err))
            return true;
        if (vo.listen_port != 0)
            return false;
    }
    *err = "no free pair of Services ports 200 apart";
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    // Recognised only as the first of exactly three arguments. It is not in kOptions, so in any
    // other form the parser reports it as an unknown option, and the usage text does not list it.
    if (argc == 4 && std::strcmp(argv[1], "--man-page") == 0)
        return man_page(argv[2], argv[3]);
    Setup setup;
    std::string usage_err;
    if (!parse_command_line(argc, argv, &setup, &usage_err))
        return usage_error(usage_err);
    if (setup.help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    sim::LibraryOptions &lo = setup.lo;
    sim::ServerOptions &so = setup.so;
    sim::ServicesOptions &vo = setup.vo;
    {
        std::string err;
        // An unreadable sample ends with 1 and not 2: the command line was well formed. It is
        // found before any port is opened.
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
    // This has to come before anything that may start a thread. A thread with the signals
    // unblocked could receive one, and its default action would end the process without the
    // orderly stop below.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    // A client that goes away in the middle of a reply then makes the write fail with an error,
    // where the signal would end the whole process.
    std::signal(SIGPIPE, SIG_IGN);

    sim::Library lib;
    std::string err;
    if (!lib.build(lo, &err)) {
        std::fprintf(stderr, "mythsim: %s\n", err.c_str());
        return 1;
    }
    /* The Services first: the protocol server answers their port. */
    vo.release = so.release;
    // An explicit on or off wins over the release, wherever it stood on the command line.
    vo.offset_fault = setup.offset_fault >= 0 ? setup.offset_fault == 1
                                              : so.release == 30 || so.release == 31;
    // Each server gets a copy of vo, and the copies share this one object, so both Services
    // servers work on the same logins.
    vo.logins = std::make_shared<sim::Logins>();
    if (!setup.services_host_given)
        vo.listen_host = so.listen_host;
    /* The Services' requests go to the protocol server's transcript; no
     * request is served before the server exists (the runners start
     * below). */
    sim::Server *p_server = nullptr;
    if (!so.transcript.empty())
        vo.log = [&p_server](const std::string &line) {
            // The lambda holds a reference to the pointer, so it sees the value assigned later.
            // Until then a line is dropped. p_server is declared before servers and so outlives
            // them.
            if (p_server)
                p_server->log_line(line);
        };
    std::vector<std::unique_ptr<sim::Services>> servers;
    if (!start_services(vo, lib, &servers, &err)) {
        std::fprintf(stderr, "mythsim: %s\n", err.c_str());
        return 1;
    }
    // Taken from the running server, since the port asked for may have been 0. It must be set
    // before the line below, where the protocol server is built from so.
    so.services_port = servers[0]->port();
    sim::Server server(so, lib);
    if (!server.start(&err)) {
        std::fprintf(stderr, "mythsim: %s\n", err.c_str());
        return 1;
    }
    // Set before the Services' threads are created. Starting a thread makes earlier writes visible
    // to it, so the pointer needs no lock.
    p_server = &server;
    // Printed only once the servers have started, so a caller that has read the lines can connect.
    // The newer server's port is not printed; when it runs beside the first it is the second
    // number plus 200.
    std::printf("%d\n%d\n", server.port(), servers[0]->port());
    // Standard output to a pipe is buffered in blocks, so without the flush a caller waiting for
    // the ports would wait until the exit.
    std::fflush(stdout);

    std::thread runner([&server] { server.run(); });
    std::vector<std::thread> services_runners;
    // The threads keep references to the elements of servers, so that vector must not change from
    // here until they are joined.
    for (auto &v : servers)
        services_runners.emplace_back([&v] { v->run(); });
    int sig = 0;
    // Either signal ends the wait, and which one it was makes no difference to the exit code.
    sigwait(&sigs, &sig);
    // Everything is told to stop before anything is joined, as a join waits for its run() to
    // return. The Services may still log until their threads end, which works because server
    // itself exists until main returns. A std::thread destroyed without a join would terminate the
    // process.
    for (auto &v : servers)
        v->stop();
    server.stop();
    for (std::thread &t : services_runners)
        t.join();
    runner.join();
    return 0;
}

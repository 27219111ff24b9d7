/*
 * sim_livetv.cpp: channels, tuners, live sessions with their chains of
 * files, the recorder commands and the backend messages of the simulated
 * backend's live TV (see sim_livetv.h).
 *
 * Every number a client sends is parsed strictly; an unknown tuner answers
 * "bad", an unknown channel tunes nothing (the spawn still says ok, as real
 * backends do). Queues and tables are bounded.
 */
#include "sim_livetv.h"

#include <cmath>
#include <ctime>

#include "sim_wire.h"

namespace sim {

namespace {

/* Messages waiting for one event connection at most; older ones are dropped. */
constexpr std::size_t kMaxQueued = 4096;
/* Files remembered for transfers at most, the oldest forgotten first. */
constexpr std::size_t kMaxFiles = 100000;
/* The clock thread's step. */
constexpr int kTickMs = 20;
/* From the scheduler's question to its taking the tuner. */
constexpr int kTakeMs = 200;
/* Where the recorder writes live TV; the record's path name is local. */
const char kLiveDir[] = "/var/lib/mythtv/livetv/";

using clock_type = std::chrono::steady_clock;

// Keeps the fraction of a second, which the byte position in size_of() and the comparisons with
// programme lengths need.
double seconds(clock_type::duration d)
{
    return std::chrono::duration<double>(d).count();
}

/* Unix time t as UTC text in the strftime format fmt; fallback when the
 * time has no such text. */
std::string utc_text(int64_t t, const char *fmt, const char *fallback)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char buf[32];
    // strftime gives 0 when the text and its terminator do not fit in buf, which leaves the
    // contents unspecified, so that case takes the fallback just like a time gmtime_r cannot
    // convert.
    if (!gmtime_r(&tt, &tm) || std::strftime(buf, sizeof buf, fmt, &tm) == 0)
        return fallback;
    return buf;
}

std::string iso_utc(int64_t t)
{
    return utc_text(t, "%Y-%m-%dT%H:%M:%SZ", "1970-01-01T00:00:00Z");
}

/* Session offset where file k of a chain starts. */
int64_t boundary(double rate, double programme, int k)
{
    // Rounding the product for each k, not one file's length, keeps neighbouring files gapless and
    // stops rounding errors from adding up. At 1000.5 bytes a second and 3 seconds a file, the
    // boundaries are 0, 3001 and 6003, so file 0 holds 3001 bytes and file 1 holds 3002.
    return static_cast<int64_t>(std::floor(rate * programme * k));
}

std::string message(const std::string &text, const std::vector<std::string> &extra = {})
{
    std::vector<std::string> f{"BACKEND_MESSAGE", text};
    f.insert(f.end(), extra.begin(), extra.end());
    return join_fields(f);
}

} // namespace

// Splits at every colon, so the source itself cannot contain one: a sixth part is refused.
// "5:News:NEWS:1005" gives channel number 5 with id 1005 and an empty source. *out is written only
// on success, *err only on failure.
bool parse_channel(const std::string &text, Channel *out, std::string *err)
{
    std::vector<std::string> p = split_at(text, ":");
    if (p.size() < 4 || p.size() > 5 || p[0].empty() || p[3].empty()) {
        *err = "--channel wants NUM:NAME:CALLSIGN:CHANID[:SOURCE], got '" + text + "'";
        return false;
    }
    // These parts are later joined into replies with the same separator, so one inside a name
    // would shift every field after it.
    for (const std::string &s : p)
        if (s.find(kSep) != std::string::npos) {
            *err = "--channel: no part may hold the protocol separator";
            return false;
        }
    int64_t id = 0;
    if (!parse_int64(p[3], &id, false) || id < 1 || id > INT32_MAX) {
        *err = "--channel: the channel id must be a number, got '" + p[3] + "'";
        return false;
    }
    Channel c;
    c.channum = p[0];
    c.name = p[1];
    c.callsign = p[2];
    c.chanid = p[3];
    // The word "synthetic" means the same as leaving the source out: c.source stays empty.
    if (p.size() == 5 && p[4] != "synthetic")
        c.source = p[4];
    *out = c;
    return true;
}

// Held by shared_ptr so that a caller can go on using a session after end_session() has erased it
// from sessions_. It lives in two stages: spawned with an empty chain, then started, when tick()
// begins the first file.
struct Live::Session {
    int tuner = 0;
    int owner = 0; /* the connection that spawned it */
    std::string chainid;
    const Channel *chan = nullptr; /* null: nothing is tuned */
    // t0 and last_size_msg mean something only once started is set, and asked_at only once asked
    // is set. The spawn time is set from the beginning.
    clock_type::time_point spawn, t0, last_size_msg, asked_at;
    bool started = false;
    bool asked = false;
    std::vector<std::shared_ptr<LiveFile>> chain;
};

// One event connection's outgoing queue and the thread that drains it. The mutex m guards q and
// done; fd is set before the writer starts and stays as it is.
struct Live::Monitor {
    int fd = -1;
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> q;
    bool done = false;
    std::thread writer;
};

// Protocol, release and the busy flags are set before the clock thread starts, because tick()
// reads them.
void Live::start(int proto, int release)
{
    proto_ = proto;
    release_ = release;
    // Tuners count from 1, so the extra slot lets a tuner number be used directly as the index.
    scheduled_.assign(static_cast<std::size_t>(opt_.tuners) + 1, false);
    clock_ = std::thread([this] {
        while (sleep_ms(kTickMs, &stop_))
            tick();
    });
}

// The clock thread is joined first, so no tick can queue messages while the monitors are being
// taken down. The map is swapped out under mu_ and the writers are joined without it, so a writer
// stuck in a slow write does not hold up other users of the lock.
void Live::stop()
{
    stop_.store(true);
    if (clock_.joinable())
        clock_.join();
    std::map<int, std::shared_ptr<Monitor>> ms;
    {
        std::lock_guard<std::mutex> g(mu_);
        ms.swap(monitors_);
    }
    for (auto &e : ms) {
        {
            std::lock_guard<std::mutex> g(e.second->m);
            e.second->done = true;
        }
        e.second->cv.notify_all();
        if (e.second->writer.joinable())
            e.second->writer.join();
    }
}

// Independent of the protocol: a listed command that the protocol in use lacks still goes to
// command(), which answers UNKNOWN_COMMAND.
bool Live::takes(const std::string &cmd)
{
    return cmd == "GET_FREE_RECORDER_LIST" || cmd == "GET_NEXT_FREE_RECORDER" ||
           cmd == "GET_FREE_INPUT_INFO" || cmd == "GET_RECORDER_FROM_NUM" || cmd == "QUERY_RECORDER";
}

// Returns a pointer into opt_.channels, which sessions and files keep, so that list must not
// change while they exist. With duplicate numbers the first channel wins.
const Channel *Live::channel(const std::string &channum) const
{
    for (const Channel &c : opt_.channels)
        if (c.channum == channum)
            return &c;
    return nullptr;
}

// Gives the connection its own writer thread, so that broadcast() only queues and a slow client
// cannot stall the clock thread. The descriptor must stay open until the writer is joined, in
// conn_closed() or stop(), and a connection must not be added again before that.
void Live::add_monitor(int conn, int fd)
{
    auto m = std::make_shared<Monitor>();
    m->fd = fd;
    Monitor *p = m.get();
    // The thread gets a plain pointer, not a shared_ptr: otherwise it could hold the last
    // reference and destroy its own std::thread while still running. Whoever removes the monitor
    // therefore joins the writer before letting go of it.
    m->writer = std::thread([p] {
        std::unique_lock<std::mutex> g(p->m);
        for (;;) {
            p->cv.wait(g, [p] { return p->done || !p->q.empty(); });
            // Checked before the queue is read, so messages still waiting when done is set are
            // dropped, not sent.
            if (p->done)
                return;
            std::string payload = std::move(p->q.front());
            p->q.pop_front();
            // The lock is released during the write so that broadcast() can go on queueing
            // meanwhile.
            g.unlock();
            bool ok = write_frame(p->fd, payload);
            g.lock();
            if (!ok)
                p->done = true;
        }
    });
    std::lock_guard<std::mutex> g(mu_);
    monitors_[conn] = m;
}

// The caller holds mu_, which guards monitors_. Each monitor's own mutex is taken inside it, so
// code holding a monitor's mutex must not ask for mu_.
void Live::broadcast(const std::string &payload)
{
    for (auto &e : monitors_) {
        Monitor &m = *e.second;
        {
            std::lock_guard<std::mutex> g(m.m);
            if (m.done)
                continue;
            if (m.q.size() >= kMaxQueued)
                m.q.pop_front();
            m.q.push_back(payload);
        }
        m.cv.notify_all();
    }
}

// Ends the sessions this connection spawned and removes its monitor. The writer is joined after
// mu_ is released, since it may be in the middle of a write.
void Live::conn_closed(int conn)
{
    std::shared_ptr<Monitor> m;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = monitors_.find(conn);
        if (it != monitors_.end()) {
            m = it->second;
            monitors_.erase(it);
        }
        for (auto it2 = sessions_.begin(); it2 != sessions_.end();) {
            // The copy keeps the session alive through end_session(), and the iterator moves on
            // first because that call erases the element it pointed to.
            auto s = it2->second;
            ++it2;
            if (s->owner == conn)
                end_session(*s, false);
        }
    }
    if (m) {
        {
            std::lock_guard<std::mutex> g(m->m);
            m->done = true;
        }
        m->cv.notify_all();
        m->writer.join();
    }
}

// The shared_ptr keeps a file usable for a transfer even if begin_file() forgets its name in the
// meantime.
std::shared_ptr<LiveFile> Live::find_file(const std::string &basename) const
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = files_.find(basename);
    return it == files_.end() ? nullptr : it->second;
}

// A file with end set has that fixed size. An open one grows with the clock: the session's byte
// position is capped at the file's last offset, then counted from its first. With first 3001 and
// last 6003, position 4000 gives 999 bytes and position 7000 gives 3002.
int64_t Live::size_of(const LiveFile &f) const
{
    int64_t end = f.end.load();
    if (end >= 0)
        return end;
    double p = std::floor(f.rate * seconds(clock_type::now() - f.t0));
    // Compared as doubles before the cast, because converting a double too large for int64_t is
    // undefined.
    int64_t at = p < static_cast<double>(f.last) ? static_cast<int64_t>(p) : f.last;
    return at > f.first ? at - f.first : 0;
}

// Bytes depend on the session offset, not the file offset, so the stream runs on unbroken from one
// file to the next. Channel data repeats: with 1000 bytes of data, byte 0 of a file whose first
// offset is 3001 is data[1]. Nothing here looks at size_of(), so the caller chooses a range within
// the file.
void Live::fill(const LiveFile &f, int64_t off, char *buf, std::size_t n) const
{
    const std::string &data = f.channel->data;
    for (std::size_t i = 0; i < n; i++) {
        uint64_t o = static_cast<uint64_t>(f.first + off) + i;
        buf[i] = data.empty() ? static_cast<char>(synthetic_byte(o)) : data[o % data.size()];
    }
}

// With no file the result is a record made from a default Recording, not an empty list, so a reply
// still has the number of fields the layout calls for.
std::vector<std::string> Live::record(const LiveFile *f) const
{
    Recording r;
    if (!f)
        return lib_.fields(r, "");
    const Channel &c = *f->channel;
    r.basename = f->basename;
    r.title = c.name + " programme " + std::to_string(f->index + 1);
    r.subtitle = "Episode " + std::to_string(f->index + 1);
    r.description = "Live on " + c.name;
    r.category = "Live";
    r.chanid = c.chanid;
    r.channum = c.channum;
    r.callsign = c.callsign;
    r.channame = c.name;
    r.start = r.recstart = f->start_unix;
    r.end = r.recend = f->end_unix;
    r.lastmodified = f->start_unix;
    r.full_size = size_of(*f);
    r.recordedid = f->recordedid;
    return lib_.fields(r, kLiveDir + f->basename);
}

// From release 27 on, s.chan must not be null, because each entry names the channel; both callers
// see to that.
std::string Live::chain_update(const Session &s) const
{
    std::string text = "LIVETV_CHAIN UPDATE " + s.chainid;
    if (release_ < 27)
        return message(text, {"empty"});
    /* From 0.27: the entries, 8 items each; a placeholder before the first file. */
    std::vector<std::string> extra;
    auto entry = [&](int64_t start, int64_t end, const char *type) {
        for (std::string x : {s.chan->chanid, iso_utc(start), iso_utc(end), std::string("0"),
                              "myth://" + lib_.hostname() + "/", std::string(type), s.chan->channum,
                              std::string("ExtSim")})
            extra.push_back(x);
    };
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (s.chain.empty())
        entry(now, now, "DUMMY");
    for (const auto &f : s.chain)
        entry(f->start_unix, f->end_unix, "MPEG2TS");
    // The count goes in last because it is worked out from the finished entries: two files make 16
    // items, so "2" is put in front of them.
    extra.insert(extra.begin(), std::to_string(extra.size() / 8));
    return message(text, extra);
}

// Appends the next file to the chain, registers it by name and announces the new chain. The caller
// holds mu_ and has set s.chan and s.t0.
void Live::begin_file(Session &s, clock_type::time_point now)
{
    auto f = std::make_shared<LiveFile>();
    int k = static_cast<int>(s.chain.size());
    f->channel = s.chan;
    f->index = k;
    /* a silent tuner (no signal) still starts a file at every boundary */
    double rate = opt_.silent ? 0 : opt_.rate;
    f->rate = rate;
    // The session's start, not now: first and last are session offsets, so size_of() must measure
    // from the same origin.
    f->t0 = s.t0;
    f->first = boundary(rate, opt_.programme, k);
    f->last = boundary(rate, opt_.programme, k + 1);
    int64_t unix_now = static_cast<int64_t>(std::time(nullptr));
    int64_t &last = last_unix_[s.chan->chanid];
    // File names resolve to one second, so each file on a channel starts at least one second after
    // the previous one. If the last start was 1000 and the clock still says 1000, the new file
    // gets 1001 and its name stays unique.
    f->start_unix = std::max(unix_now, last + 1);
    last = f->start_unix;
    f->end_unix = f->start_unix + static_cast<int64_t>(std::ceil(opt_.programme));
    f->basename = s.chan->chanid + "_" + utc_text(f->start_unix, "%Y%m%d%H%M%S", "19700101000000") + ".ts";
    f->recordedid = next_recordedid_++;
    files_[f->basename] = f;
    file_order_.push_back(f->basename);
    // Only the lookup by name is dropped; a chain or a transfer that holds the file keeps it.
    while (file_order_.size() > kMaxFiles) {
        files_.erase(file_order_.front());
        file_order_.pop_front();
    }
    s.chain.push_back(f);
    s.last_size_msg = now;
    broadcast(chain_update(s));
}

// Freezes the open file at its present size and frees the tuner, or marks it as taken by the
// scheduler. The caller holds mu_ and its own shared_ptr if it needs the session afterwards. The
// files stay in files_ and can still be looked up.
void Live::end_session(Session &s, bool keep_tuner_busy)
{
    // A negative end means the file is still open, so a size that is already fixed is not
    // replaced.
    if (!s.chain.empty() && s.chain.back()->end.load() < 0)
        s.chain.back()->end.store(size_of(*s.chain.back()));
    if (keep_tuner_busy && s.tuner >= 0 && static_cast<std::size_t>(s.tuner) < scheduled_.size())
        scheduled_[static_cast<std::size_t>(s.tuner)] = true;
    sessions_.erase(s.tuner); /* s may be gone from here on */
}

// One step of the clock for every session: start after the tuning delay, roll over to the next
// file, let the scheduler take the tuner, quit, and report the size. mu_ is held throughout, as
// broadcast(), begin_file() and end_session() require.
void Live::tick()
{
    std::lock_guard<std::mutex> g(mu_);
    clock_type::time_point now = clock_type::now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        // Holding the session and advancing the iterator first lets end_session() erase the entry
        // inside the loop.
        std::shared_ptr<Session> sp = it->second;
        ++it;
        Session &s = *sp;
        if (!s.chan)
            continue;
        if (!s.started) {
            if (now - s.spawn >= std::chrono::milliseconds(opt_.tune_ms)) {
                s.started = true;
                s.t0 = now;
                begin_file(s, now);
            }
            continue;
        }
        double elapsed = seconds(now - s.t0);
        LiveFile &cur = *s.chain.back();
        // Measured from the session's start, so late ticks do not accumulate: with 10 second
        // programmes, file 0 closes at 10 and file 1 at 20. At most one file is closed per tick,
        // and a clock that is behind catches up on the following ticks.
        if (elapsed >= opt_.programme * (cur.index + 1)) {
            // The exact planned length, not size_of(), so the file ends just where the next one
            // begins.
            cur.end.store(cur.last - cur.first);
            broadcast(message("DONE_RECORDING " + std::to_string(s.tuner) + " " +
                              std::to_string(static_cast<int64_t>(opt_.programme)) + " 0"));
            begin_file(s, now);
        }
        // A negative take_after turns this off. With 5, the question goes out at about 5 seconds
        // and the tuner is taken about 200 ms later.
        if (opt_.take_after >= 0 && elapsed >= opt_.take_after && !s.asked) {
            s.asked = true;
            s.asked_at = now;
            std::vector<std::string> rec = record(nullptr);
            broadcast(message("ASK_RECORDING " + std::to_string(s.tuner) + " 0 1 0", rec));
        }
        // Tested before quit_after, so when both are due the session ends with the tuner marked
        // busy.
        if (s.asked && now - s.asked_at >= std::chrono::milliseconds(kTakeMs)) {
            broadcast(message("QUIT_LIVETV " + std::to_string(s.tuner)));
            end_session(s, true);
            continue;
        }
        if (opt_.quit_after >= 0 && elapsed >= opt_.quit_after) {
            broadcast(message("QUIT_LIVETV " + std::to_string(s.tuner)));
            end_session(s, false);
            continue;
        }
        if (now - s.last_size_msg >= std::chrono::seconds(1)) {
            s.last_size_msg = now;
            // Read from the chain again, since a rollover earlier in this tick may have added a
            // file after cur.
            const LiveFile &f = *s.chain.back();
            std::string size = std::to_string(size_of(f));
            broadcast(message(proto_ >= 84 ? "UPDATE_FILE_SIZE " + std::to_string(f.recordedid) + " " + size
                                           : "UPDATE_FILE_SIZE " + f.channel->chanid + " " +
                                                 iso_utc(f.start_unix) + " " + size));
        }
    }
}

// Runs entirely under mu_, so nothing called from here may lock it again, as find_file() does.
// words must hold at least the command name, while the arguments come from f, where a missing one
// reads as empty text.
LiveReply Live::command(int conn, const std::vector<std::string> &words, const std::vector<std::string> &f,
                        const std::string &host, int port)
{
    LiveReply r;
    r.has = true;
    const std::string &cmd = words[0];
    const bool inputs = proto_ >= 87;
    auto field = [&f](std::size_t i) { return i < f.size() ? f[i] : std::string(); };
    std::lock_guard<std::mutex> g(mu_);
    // A tuner is busy while it has a session, even one with nothing tuned, or once the scheduler
    // has taken it. n must lie within 1 to opt_.tuners, as it indexes scheduled_.
    auto is_free = [this](int n) {
        return sessions_.find(n) == sessions_.end() && !scheduled_[static_cast<std::size_t>(n)];
    };
    auto tuner_of = [this](const std::string &s) {
        int64_t n = 0;
        return parse_int64(s, &n, false) && n >= 1 && n <= opt_.tuners ? static_cast<int>(n) : -1;
    };

    if ((cmd == "GET_FREE_RECORDER_LIST" || cmd == "GET_NEXT_FREE_RECORDER") && !inputs) {
        std::vector<std::string> out;
        for (int n = 1; n <= opt_.tuners; n++)
            if (is_free(n))
                out.push_back(std::to_string(n));
        if (cmd == "GET_NEXT_FREE_RECORDER")
            r.payload = out.empty() ? join_fields({"-1", "nohost", "-1"})
                                    : join_fields({out[0], host, std::to_string(port)});
        else
            r.payload = out.empty() ? "0" : join_fields(out);
        return r;
    }
    if (cmd == "GET_FREE_INPUT_INFO" && inputs) {
        std::vector<std::string> out;
        for (int n = 1; n <= opt_.tuners; n++) {
            if (!is_free(n))
                continue;
            std::string id = std::to_string(n);
            /* name, sourceid, inputid, (87-89: inputid again; 90: the
             * recording count), mplexid, livetvorder, displayname,
             * recpriority, scheduleorder, quicktune, chanid, (89, 90:
             * reclimit) */
            std::vector<std::string> row{"MPEG2TS", "1", id};
            // The fields are positional, so a row's length must fit the protocol: 11 items at 87
            // and 88, 12 at 89 and 90, and 10 from 91.
            if (proto_ < 90)
                row.push_back(id);
            else if (proto_ == 90)
                row.push_back("0");
            for (std::string x : {std::string("0"), id, "ExtSim" + id, std::string("0"), id,
                                  std::string("0"), std::string("0")})
                row.push_back(x);
            if (proto_ == 89 || proto_ == 90)
                row.push_back("1");
            out.insert(out.end(), row.begin(), row.end());
        }
        r.payload = out.empty() ? "OK" : join_fields(out);
        return r;
    }
    if (cmd == "GET_RECORDER_FROM_NUM") {
        int n = tuner_of(field(1));
        // Answers for every existing tuner, busy or free.
        r.payload = n > 0 ? join_fields({host, std::to_string(port)}) : join_fields({"nohost", "-1"});
        return r;
    }
    if (cmd != "QUERY_RECORDER") {
        // Also reached by the free-recorder commands from protocol 87 on, and by
        // GET_FREE_INPUT_INFO before it.
        r.payload = "UNKNOWN_COMMAND";
        return r;
    }
    int n = words.size() == 2 ? tuner_of(words[1]) : -1;
    if (n < 0) {
        r.payload = "bad";
        return r;
    }
    const std::string sub = field(1);
    auto it = sessions_.find(n);
    std::shared_ptr<Session> s = it == sessions_.end() ? nullptr : it->second;
    clock_type::time_point now = clock_type::now();
    if (sub == "CHECK_CHANNEL") {
        r.payload = channel(field(2)) ? "1" : "0";
    } else if (sub == "SPAWN_LIVETV") {
        if (s) {
            /* Another client's spawn takes the session away. */
            broadcast(message("DONE_RECORDING " + std::to_string(n) + " " +
                              std::to_string(static_cast<int64_t>(seconds(now - s->spawn))) + " -1"));
            end_session(*s, false);
        }
        auto ns = std::make_shared<Session>();
        ns->tuner = n;
        ns->owner = conn;
        ns->chainid = field(2);
        // The whole "or" is the condition: a scheduled tuner or the no_chain option gives null,
        // and so does an unknown channel. Such a session still occupies the tuner, but tick()
        // skips it, so its chain stays empty.
        ns->chan = scheduled_[static_cast<std::size_t>(n)] || opt_.no_chain ? nullptr : channel(field(4));
        ns->spawn = now;
        sessions_[n] = ns;
        /* The placeholder entry comes first. */
        if (ns->chan)
            broadcast(chain_update(*ns));
        r.payload = ok();
    } else if (sub == "GET_CURRENT_RECORDING") {
        std::vector<std::string> rec = record(s && !s->chain.empty() ? s->chain.back().get() : nullptr);
        r.payload = join_fields(rec);
    } else if (sub == "GET_FILE_POSITION") {
        // Between the spawn and the end of the tuning delay there is no file yet, so the answer is
        // -1, and IS_RECORDING says 0 for the same reason.
        r.payload = s && !s->chain.empty() ? std::to_string(size_of(*s->chain.back())) : "-1";
    } else if (sub == "IS_RECORDING") {
        r.payload = s && !s->chain.empty() ? "1" : "0";
    } else if (sub == "STOP_LIVETV") {
        if (s)
            end_session(*s, false);
        r.payload = ok();
    } else {
        r.payload = ok();
    }
    return r;
}

} // namespace sim

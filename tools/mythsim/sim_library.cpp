/*
 * sim_library.cpp: building the library, sidecars, defaults from names, the
 * program record in each layout a release uses (protocols 56 to 91: 47, 41,
 * 44, 47 or 52 fields) and the recording-list template.
 * It never touches a socket and never changes the library after build().
 */
#include "sim_library.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <sys/stat.h>

#include "sim_wire.h"

namespace sim {

namespace {

/* A recording without a sidecar is assumed to run at 6 Mbit/s when its
 * length has to be guessed from its size. */
constexpr int64_t kGuessBytesPerSecond = 750000;

/* Start of the synthetic recordings that carry no date in their name:
 * 2026-12-22 20:00:00 UTC. */
constexpr int64_t kSyntheticEpoch = 1797969600;

// The extensions that make a folder entry a recording. They are compared without regard to case,
// so a sidecar such as "x.mpg.meta" is never listed as a recording of its own.
const char *const kMediaExt[] = {".mpg", ".mpeg", ".ts", ".m2ts", ".nuv", ".mkv", ".mp4"};

// Strips white space from both ends. A string of nothing but blanks gives an empty one, because
// the second loop stops at b. The casts to unsigned char are needed because isspace is undefined
// for negative char values, which bytes of UTF-8 text can be.
std::string trim(const std::string &s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        b++;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        e--;
    return s.substr(b, e - b);
}

bool has_media_ext(const std::string &name)
{
    for (const char *ext : kMediaExt) {
        std::size_t n = std::strlen(ext);
        // The strict comparison wants at least one character before the extension, and it also
        // keeps the pointer arithmetic inside the name when the name is shorter than the
        // extension.
        if (name.size() > n && strcasecmp(name.c_str() + name.size() - n, ext) == 0)
            return true;
    }
    return false;
}

/* A name the protocol can carry: printable, no white space (commands are
 * split on spaces), no separator. */
bool servable_name(const std::string &name)
{
    // Names with a leading dot are refused here too, since synthetic names reach this check
    // without passing the folder scan's own test for hidden files.
    if (name.empty() || name[0] == '.')
        return false;
    // The bytes are compared as unsigned char, so those from 0x80 up pass and UTF-8 names are
    // served. Only control characters, the space and DEL are refused.
    for (unsigned char c : name)
        if (c <= 0x20 || c == 0x7f)
            return false;
    return name.find(kSep) == std::string::npos;
}

// Cuts the name at its last dot: "show.part1.mpg" gives "show.part1". A name without a dot, or
// whose only dot comes first, is returned whole, so the result is not empty for a name that isn't.
std::string stem(const std::string &name)
{
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Formats the UTC day of a Unix time as YYYY-MM-DD. A time whose year does not fit struct tm gives
// an empty string.
std::string iso_date(int64_t t)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    if (!gmtime_r(&tt, &tm))
        return "";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

/* Fills what a sidecar did not give from the name and the size. */
void apply_defaults(Recording *r, int64_t mtime, bool have_mtime)
{
    // Integer division gives whole seconds: 2,700,000,000 bytes become 3600 s. The floor of 1
    // keeps the derived end after the start for empty or tiny files.
    int64_t length = std::max<int64_t>(1, r->full_size / kGuessBytesPerSecond);
    std::string chanid;
    int64_t start = 0;
    bool myth = parse_myth_name(r->basename, &chanid, &start);
    if (r->chanid.empty())
        r->chanid = myth ? chanid : "1000";
    // Zero stands for "not given" in all time fields. With both ends missing, the date in the name
    // wins, then the file's modification time taken as the end of the recording, then the fixed
    // synthetic start. With one end given, the other is placed one guessed length away from it.
    if (r->recstart == 0 && r->recend == 0) {
        if (myth) {
            r->recstart = start;
            r->recend = start + length;
        } else if (have_mtime) {
            r->recend = mtime;
            r->recstart = mtime - length;
        } else {
            r->recstart = kSyntheticEpoch;
            r->recend = kSyntheticEpoch + length;
        }
    } else if (r->recend == 0) {
        r->recend = r->recstart + length;
    } else if (r->recstart == 0) {
        r->recstart = r->recend - length;
    }
    // The programme's own times fall back to the recording's, so this has to come after recstart
    // and recend are settled.
    if (r->start == 0)
        r->start = r->recstart;
    if (r->end == 0)
        r->end = r->recend;
    if (r->title.empty())
        r->title = stem(r->basename);
    /* MythTV's channel ids are source * 1000 + channel number. */
    int64_t id = 0;
    std::string num = r->chanid;
    // Only ids of 1000 and more are reduced: 1021 gives "21" and 2005 gives "5", while 700 stays
    // "700". The result names the channel number, the callsign and the channel name alike, each
    // only where the sidecar left it empty.
    if (parse_int64(r->chanid, &id, false) && id >= 1000)
        num = std::to_string(id % 1000);
    if (r->channum.empty())
        r->channum = num;
    if (r->callsign.empty())
        r->callsign = "SIM" + num;
    if (r->channame.empty())
        r->channame = "Simulated " + num;
    // Without a file there is no modification time, so the end of the recording stands in. That
    // value is already settled at this point.
    if (r->lastmodified == 0)
        r->lastmodified = have_mtime ? mtime : r->recend;
    // Channel id and start together make the id differ between recordings that differ in either
    // one, and it stays the same from run to run as long as both do.
    if (r->programid.empty())
        r->programid = "SIM" + r->chanid + std::to_string(r->recstart);
}

/* Reads "A:B" items separated by commas and/or white space into *out, A
 * signed only when first_signed, B never. False (and *out untouched) on any
 * item that is not two strict decimals around one colon. */
bool parse_pairs(const std::string &v, bool first_signed, std::vector<std::pair<int64_t, int64_t>> *out)
{
    std::vector<std::pair<int64_t, int64_t>> pairs;
    std::string item;
    // The extra comma ends the last item, so the loop needs no second copy of the item check after
    // it.
    std::string s = v + ",";
    for (char c : s) {
        if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            // Empty items are skipped, so "1:100, 0:200" with both a comma and a blank between its
            // items gives two pairs, and an empty value gives an empty list and success.
            if (item.empty())
                continue;
            std::size_t colon = item.find(':');
            int64_t a = 0, b = 0;
            // The split is at the first colon, so in "1:2:3" the second part is "2:3", which is
            // not a decimal, and the whole value is refused.
            if (colon == std::string::npos || !parse_int64(item.substr(0, colon), &a, first_signed) ||
                !parse_int64(item.substr(colon + 1), &b, false))
                return false;
            pairs.emplace_back(a, b);
            item.clear();
        } else {
            item += c;
        }
    }
    *out = std::move(pairs);
    return true;
}

// Reads type:frame pairs through parse_pairs, with the type allowed to be negative. Everything is
// collected in a local list first, so a bad item anywhere leaves *out as it was.
bool parse_marks(const std::string &v, std::vector<std::pair<int, int64_t>> *out)
{
    std::vector<std::pair<int64_t, int64_t>> pairs;
    if (!parse_pairs(v, true, &pairs))
        return false;
    std::vector<std::pair<int, int64_t>> marks;
    for (const auto &p : pairs) {
        // The type is narrowed to int below. The range check comes first so that a large number
        // cannot turn into some other, valid mark type.
        if (p.first < INT32_MIN || p.first > INT32_MAX)
            return false;
        marks.emplace_back(static_cast<int>(p.first), p.second);
    }
    *out = std::move(marks);
    return true;
}

// Accepts either a rule ("every 12 frames ~ 20000 bytes") or a list of frame:offset pairs. Each
// form clears the other, so a recording has one of them in force and the last valid seektable line
// wins. A value that fails to parse changes nothing in r.
bool parse_seektable(const std::string &v, Recording *r)
{
    /* "every F frames ~ B bytes" */
    std::vector<std::string> w = split_words(v);
    if (!w.empty() && w[0] == "every") {
        int64_t f = 0, b = 0;
        // The sentence must be exactly six words. Both numbers must be at least 1, because
        // seek_offset and seek_entries divide by them.
        if (w.size() != 6 || w[2] != "frames" || w[3] != "~" || w[5] != "bytes" ||
            !parse_int64(w[1], &f, false) || !parse_int64(w[4], &b, false) || f < 1 || b < 1)
            return false;
        r->rule_frames = f;
        r->rule_bytes = b;
        r->seek.clear();
        return true;
    }
    std::vector<std::pair<int64_t, int64_t>> seek; /* frame, byte offset */
    if (!parse_pairs(v, false, &seek))
        return false;
    // Sorting by frame is what lets seek_offset search by halves. Pairs with the same frame are
    // ordered by offset, so the erase below keeps the smallest: from "12:500 12:400" the entry
    // 12:400 stays.
    std::sort(seek.begin(), seek.end());
    /* One offset per frame, as a table keyed by mark holds. */
    seek.erase(std::unique(seek.begin(), seek.end(),
                           [](const auto &a, const auto &b) { return a.first == b.first; }),
               seek.end());
    r->seek = std::move(seek);
    // A rule_frames of zero is what tells seek_offset and seek_entries to use the table instead of
    // the rule.
    r->rule_frames = r->rule_bytes = 0;
    return true;
}

} // namespace

// Reads a time as Unix seconds or as an ISO date and time in UTC. *out is written only on success,
// which read_sidecar relies on: a bad value leaves the field as it was, and a default can still
// fill it.
bool parse_time(const std::string &s, int64_t *out)
{
    int64_t v = 0;
    // A string of digits alone is taken as seconds, so "20261222" is a number here and not a date.
    if (parse_int64(s, &v, false)) {
        *out = v;
        return true;
    }
    /* YYYY-MM-DDTHH:MM[:SS][Z], also with a space instead of T; UTC. */
    int Y, M, D, h, m, sec = 0, used = 0;
    std::string t = s;
    if (!t.empty() && (t.back() == 'Z' || t.back() == 'z'))
        t.pop_back();
    // 16 is the length of "YYYY-MM-DDTHH:MM". The test on the size comes first and guards the
    // access to t[10].
    if (t.size() < 16 || (t[10] != 'T' && t[10] != ' '))
        return false;
    t[10] = 'T';
    // The %n count shows that the match used exactly 16 characters. A field with a digit too few
    // shifts everything after it and fails one of the two tests.
    if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d%n", &Y, &M, &D, &h, &m, &used) != 5 || used != 16)
        return false;
    if (t.size() > 16) {
        int used2 = 0;
        // Seconds are all or nothing: the text is either 16 or 19 characters long, and the tail
        // must be a colon followed by a number that fills both places.
        if (t.size() != 19 || std::sscanf(t.c_str() + 16, ":%2d%n", &sec, &used2) != 1 || used2 != 3)
            return false;
    }
    // sscanf also takes signs and leading blanks inside a number, as in "+1" for a month. This
    // pass insists on a digit at each place that is not a separator.
    for (std::size_t i = 0; i < t.size(); i++)
        if (i != 4 && i != 7 && i != 10 && i != 13 && i != 16 && !std::isdigit(static_cast<unsigned char>(t[i])))
            return false;
    // A second of 60 is let through for leap seconds; timegm carries it into the next minute.
    if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60)
        return false;
    // The braces zero the fields not set below. timegm reads the fields as UTC, so the result does
    // not depend on the time zone of the machine.
    struct tm tm {};
    tm.tm_year = Y - 1900;
    tm.tm_mon = M - 1;
    tm.tm_mday = D;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = sec;
    *out = static_cast<int64_t>(timegm(&tm));
    return true;
}

// Reads a byte count with an optional suffix K, M, G or T in either case, in powers of 1024: "4G"
// gives 4 * 1073741824 = 4294967296. *out is written only on success.
bool parse_size(const std::string &s, int64_t *out)
{
    if (s.empty())
        return false;
    int64_t mult = 1;
    std::string digits = s;
    char last = static_cast<char>(std::toupper(static_cast<unsigned char>(s.back())));
    if (last == 'K' || last == 'M' || last == 'G' || last == 'T') {
        mult = last == 'K' ? 1LL << 10 : last == 'M' ? 1LL << 20 : last == 'G' ? 1LL << 30 : 1LL << 40;
        digits.pop_back();
    }
    int64_t v = 0;
    // Dividing the limit instead of multiplying the value finds an overflow before it happens,
    // since overflow of a signed integer is undefined.
    if (!parse_int64(digits, &v, false) || v > INT64_MAX / mult)
        return false;
    *out = v * mult;
    return true;
}

// Takes the channel id and the start out of a name in MythTV's own form. Both outputs are written
// only when the whole name fits, so apply_defaults can treat a false result as "no date in the
// name".
bool parse_myth_name(const std::string &name, std::string *chanid, int64_t *start)
{
    /* <chanid>_<YYYYMMDDhhmmss>.<ext>, the time in UTC */
    std::size_t us = name.find('_');
    // At least one and at most nine digits may stand before the underscore. The first underscore
    // decides, so "my_show.mpg" fails the digit test that follows.
    if (us == std::string::npos || us == 0 || us > 9)
        return false;
    for (std::size_t i = 0; i < us; i++)
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
    // The name must have room for the underscore, 14 digits, a dot and at least one character
    // after it. In "1001_20261222200000.mpg" the underscore is at 4 and the dot at 4 + 15 = 19.
    // The size test comes first and guards that access.
    if (name.size() < us + 1 + 14 + 2 || name[us + 15] != '.')
        return false;
    std::string ts = name.substr(us + 1, 14);
    for (char c : ts)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    // Rewriting the digits as an ISO time hands the range checks and the conversion to parse_time:
    // "20261222200000" becomes "2026-12-22T20:00:00".
    std::string iso = ts.substr(0, 4) + "-" + ts.substr(4, 2) + "-" + ts.substr(6, 2) + "T" +
                      ts.substr(8, 2) + ":" + ts.substr(10, 2) + ":" + ts.substr(12, 2);
    if (!parse_time(iso, start))
        return false;
    *chanid = name.substr(0, us);
    return true;
}

/* The user's markup keys of a sidecar: "cutlist" (marks 1 and 0 as
 * type:frame), "bookmark" and "lastplaypos" (a frame each), kept as marks
 * of their types. False for any other key; a bad value is warned about. */
bool read_markup(const std::string &key, const std::string &val, Recording *r,
                 const std::string &where, std::vector<std::string> *warnings)
{
    // The list is taken whole or not at all: one mark of another type drops the entire line. Good
    // marks are added to those already in r->marks, not put in their place.
    if (key == "cutlist") {
        std::vector<std::pair<int, int64_t>> cuts;
        bool ok = parse_marks(val, &cuts);
        for (const auto &c : cuts)
            ok = ok && (c.first == kMarkCutStart || c.first == kMarkCutEnd);
        if (ok)
            r->marks.insert(r->marks.end(), cuts.begin(), cuts.end());
        else
            warnings->push_back(where + "bad cutlist (1:frame, 0:frame ...), ignored");
        return true;
    }
    // Each such line adds a mark. If a key is repeated, the last line counts, because last_mark
    // returns the last mark of its type.
    if (key == "bookmark" || key == "lastplaypos") {
        int64_t frame = 0;
        if (parse_int64(val, &frame, false) && frame >= 0)
            r->marks.emplace_back(key == "bookmark" ? kMarkBookmark : kMarkLastPlayPos, frame);
        else
            warnings->push_back(where + "bad " + key + " (a frame), ignored");
        return true;
    }
    return false;
}

namespace {

/* ---- the household's keys: recording group, flags, watched ---- */

/* The sidecar words of the flags a record may carry. */
const struct {
    // Matched exactly, case included, against the words of a sidecar's "flags" line.
    const char *word;
    uint32_t bit;
} kFlagWords[] = {
    {"commflagged", kFlagCommFlagged}, {"cutlist", kFlagCutList},
    {"autoexpire", kFlagAutoExpire},   {"bookmark", kFlagBookmark},
    {"flagging", kFlagFlagging},       {"deletepending", kFlagDeletePending},
    {"transcoded", kFlagTranscoded},   {"watched", kFlagWatched},
    {"preserved", kFlagPreserved},     {"repeat", kFlagRepeat},
};

/* Reads one of the keys recgroup, flags and watched into r: true when the
 * key is one of them (a bad value is reported and skipped), false for any
 * other key. */
bool read_household_key(const std::string &key, const std::string &val, Recording *r,
                        const std::string &where, std::vector<std::string> *warnings)
{
    // An empty value would overwrite the group that r already has, so it is reported and the
    // earlier value stays.
    if (key == "recgroup") {
        if (val.empty())
            warnings->push_back(where + "empty recgroup, ignored");
        else
            r->recgroup = val;
        return true;
    }
    // This key and "flags" change the same bit in the order of the lines: "watched=0" clears what
    // an earlier "flags=watched" set, but a later one sets it again.
    if (key == "watched") {
        if (val == "1" || val == "yes")
            r->flags |= kFlagWatched;
        else if (val == "0" || val == "no")
            r->flags &= ~kFlagWatched;
        else
            warnings->push_back(where + "watched is 0 or 1, not '" + val + "', ignored");
        return true;
    }
    if (key == "flags") {
        uint32_t flags = 0;
        std::string word;
        std::istringstream words(val);
        // The value is split at commas and each part again at blanks, so "cutlist, watched repeat"
        // gives three words. An unknown word is warned about and the others on the line still
        // count.
        while (std::getline(words, word, ',')) {
            std::istringstream blanks(word);
            std::string w;
            while (blanks >> w) {
                bool known = false;
                for (const auto &f : kFlagWords)
                    if (w == f.word) {
                        flags |= f.bit;
                        known = true;
                    }
                if (!known)
                    warnings->push_back(where + "unknown flag '" + w + "', ignored");
            }
        }
        // Flags are only ever added here, so several "flags" lines add up.
        r->flags |= flags;
        return true;
    }
    return false;
}

} // namespace

// Reads "key = value" lines into r and returns false only when the file cannot be opened. A bad
// line costs a warning with file and line number and nothing more, so one mistake does not lose
// the rest. It must run before apply_defaults, which fills just the fields still empty or zero.
bool read_sidecar(const std::string &file, Recording *r, std::vector<std::string> *warnings)
{
    std::ifstream in(file);
    if (!in)
        return false;
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        lineno++;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        std::string where = file + ":" + std::to_string(lineno) + ": ";
        // The first '=' splits the line, so a value may hold further ones: "title = a=b" gives the
        // title "a=b".
        std::size_t eq = t.find('=');
        if (eq == std::string::npos) {
            warnings->push_back(where + "no '=' in line, ignored");
            continue;
        }
        std::string key = trim(t.substr(0, eq));
        std::string val = trim(t.substr(eq + 1));
        // Fields travel joined by this separator. One inside a value would split it in two and
        // shift every field after it in the reply.
        if (val.find(kSep) != std::string::npos) {
            warnings->push_back(where + "value holds the field separator, ignored");
            continue;
        }
        // Plain texts and times only need a destination. The chain picks one of the two pointers,
        // and the storing and the time check are then written once; keys with rules of their own
        // leave both null and are handled further down.
        std::string *text = nullptr;
        int64_t *time = nullptr;
        if (key == "title") text = &r->title;
        else if (key == "subtitle") text = &r->subtitle;
        else if (key == "description") text = &r->description;
        else if (key == "category") text = &r->category;
        else if (key == "channum") text = &r->channum;
        else if (key == "callsign") text = &r->callsign;
        else if (key == "channame") text = &r->channame;
        else if (key == "seriesid") text = &r->seriesid;
        else if (key == "programid") text = &r->programid;
        else if (key == "originalairdate") text = &r->originalairdate;
        else if (key == "year") text = &r->year;
        else if (key == "start") time = &r->start;
        else if (key == "end") time = &r->end;
        else if (key == "recstart") time = &r->recstart;
        else if (key == "recend") time = &r->recend;
        if (text) {
            *text = val;
        } else if (time) {
            if (!parse_time(val, time))
                warnings->push_back(where + "bad time '" + val + "', ignored");
        } else if (key == "chanid") {
            int64_t id = 0;
            if (parse_int64(val, &id, false))
                r->chanid = val;
            else
                warnings->push_back(where + "chanid must be decimal digits, ignored");
        } else if (key == "commbreaks") {
            if (!parse_marks(val, &r->marks))
                warnings->push_back(where + "bad commbreaks, ignored");
        } else if (key == "seektable") {
            if (!parse_seektable(val, r))
                warnings->push_back(where + "bad seektable, ignored");
        } else if (read_markup(key, val, r, where, warnings)) {
            /* the user's markup, read there */
        } else if (read_household_key(key, val, r, where, warnings)) {
            /* group, flags and watched status */
        } else {
            warnings->push_back(where + "unknown key '" + key + "', ignored");
        }
    }
    return true;
}

// Collects the recordings from the folder, the named synthetic ones and the generated listing, in
// that order, then builds the indexes, applies growth, fixes the orders and renders the template.
// The order of these steps matters: lookups, orders and template refer to recordings by their
// index in recs_, so nothing may be added to or moved within recs_ after the indexes are made.
bool Library::build(const LibraryOptions &o, std::string *err)
{
    // The zero point for growing recordings: visible_size counts its seconds from here.
    t0_ = std::chrono::steady_clock::now();
    hostname_ = o.hostname;
    flavor_ = o.flavor;
    recs_.clear();
    std::vector<std::string> warnings;

    if (!o.root.empty()) {
        DIR *d = opendir(o.root.c_str());
        if (!d) {
            *err = "cannot read folder " + o.root + ": " + std::strerror(errno);
            return false;
        }
        std::vector<std::string> names;
        while (dirent *e = readdir(d))
            names.push_back(e->d_name);
        closedir(d);
        // readdir returns names in no particular order. Sorting them gives the same indexes, and
        // so the same recorded ids, on every run over the same folder.
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            if (name[0] == '.' || !has_media_ext(name))
                continue;
            std::string path = o.root + "/" + name;
            struct stat st;
            // stat follows symbolic links, so a link to a regular file is served, while folders,
            // devices and dangling links are passed over without a warning.
            if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            if (!servable_name(name)) {
                warnings.push_back(path + ": name cannot travel in the protocol, skipped");
                continue;
            }
            Recording r;
            r.basename = name;
            r.path = path;
            r.full_size = static_cast<int64_t>(st.st_size);
            std::string side = path + ".meta";
            struct stat sst;
            // A missing sidecar is normal and silent. Only one that exists but cannot be opened is
            // reported, and the recording is then served with defaults.
            if (stat(side.c_str(), &sst) == 0 && !read_sidecar(side, &r, &warnings))
                warnings.push_back(side + ": unreadable, ignored");
            apply_defaults(&r, static_cast<int64_t>(st.st_mtime), true);
            recs_.push_back(std::move(r));
        }
    }
    for (const auto &s : o.synthetic) {
        // A bad name in the folder is skipped with a warning, but one asked for explicitly stops
        // the build.
        if (!servable_name(s.first)) {
            *err = "synthetic name '" + s.first + "' cannot travel in the protocol";
            return false;
        }
        Recording r;
        r.basename = s.first;
        r.synthetic = true;
        r.full_size = s.second;
        apply_defaults(&r, 0, false);
        recs_.push_back(std::move(r));
    }
    static const char *const kCategories[] = {"News", "Drama", "Documentary", "Sports", "Comedy"};
    for (long i = 0; i < o.synthetic_library; i++) {
        Recording r;
        // Each recording starts one hour before the one generated before it, so the list runs from
        // newest to oldest. Number 0 is "1001_20261222200000.mpg" and number 21 is
        // "1002_20261221230000.mpg". No two share a start, hence no two share a name.
        int64_t start = kSyntheticEpoch - static_cast<int64_t>(i) * 3600;
        int64_t chan = 1001 + i % 20;
        time_t tt = static_cast<time_t>(start);
        struct tm tm;
        gmtime_r(&tt, &tm);
        char ts[32];
        std::strftime(ts, sizeof ts, "%Y%m%d%H%M%S", &tm);
        r.basename = std::to_string(chan) + "_" + ts + ".mpg";
        r.synthetic = true;
        r.full_size = 1000000 + static_cast<int64_t>(i) * 1000;
        r.title = "Show " + std::to_string(i % 1000);
        r.subtitle = "Episode " + std::to_string(i);
        r.description = "Synthetic recording " + std::to_string(i) + " of the listing library";
        r.category = kCategories[i % 5];
        r.recstart = start;
        r.recend = start + 1800;
        // The commercial marks and the seek rule are the same for all of these recordings. The
        // smallest one, of 1,000,000 bytes, has 50 seek entries under the rule, at offsets 0 to
        // 980000.
        r.marks = {{kMarkCommStart, 9000}, {kMarkCommEnd, 13500}};
        r.rule_frames = 12;
        r.rule_bytes = 20000;
        // Title and recording times are set already, so this mainly takes the channel id from the
        // name and fills the channel's names and the programme times.
        apply_defaults(&r, 0, false);
        recs_.push_back(std::move(r));
    }

    for (std::size_t i = 0; i < recs_.size(); i++) {
        // The basename is the key for lookups, growth options and stored client state, so it has
        // to be unique across the folder and the synthetic recordings together.
        if (!by_name_.emplace(recs_[i].basename, static_cast<int>(i)).second) {
            *err = "two recordings named " + recs_[i].basename;
            return false;
        }
        // emplace keeps an existing entry: if two recordings share channel and start, a lookup by
        // that pair finds the one with the lower index.
        by_chan_.emplace(std::make_pair(recs_[i].chanid, recs_[i].recstart), static_cast<int>(i));
    }
    // Growth is applied before the template is built, because build_template treats growing
    // recordings differently.
    for (const auto &g : o.grow) {
        auto it = by_name_.find(g.name);
        if (it == by_name_.end()) {
            *err = "--grow: no recording named " + g.name;
            return false;
        }
        Recording &r = recs_[static_cast<std::size_t>(it->second)];
        r.growing = true;
        r.grow_rate = g.rate;
        /* A file cannot show more than it holds; a synthetic recording is as
         * large as it grows. */
        r.grow_limit = g.until < 0 ? r.full_size : r.synthetic ? g.until : std::min(g.until, r.full_size);
        // Capping the start at the limit keeps the visible size within grow_initial and grow_limit
        // at all times.
        r.grow_initial = std::min(g.initial, r.grow_limit);
        if (r.synthetic)
            r.full_size = std::max(r.full_size, r.grow_limit);
    }
    // Warnings are held back until the checks above have passed, so a failed build reports just
    // its error in *err.
    for (const std::string &w : warnings)
        std::fprintf(stderr, "mythsim: warning: %s\n", w.c_str());

    ascending_.resize(recs_.size());
    for (std::size_t i = 0; i < recs_.size(); i++)
        ascending_[i] = static_cast<int>(i);
    // Orders by start and then by name, which is unique, so the result is the same on every run.
    std::stable_sort(ascending_.begin(), ascending_.end(), [this](int a, int b) {
        const Recording &x = recs_[static_cast<std::size_t>(a)], &y = recs_[static_cast<std::size_t>(b)];
        return x.recstart != y.recstart ? x.recstart < y.recstart : x.basename < y.basename;
    });
    // Ids count from 1 in the order of recs_. They must be set before build_template, which
    // renders them into its text.
    for (std::size_t i = 0; i < recs_.size(); i++)
        recs_[i].recordedid = static_cast<int64_t>(i) + 1;
    // For this sort flavour the play order is the order in which the recordings were collected;
    // otherwise it goes by start time.
    if (flavor_.sort == 57) {
        play_order_.resize(recs_.size());
        for (std::size_t i = 0; i < recs_.size(); i++)
            play_order_[i] = static_cast<int>(i);
    } else {
        play_order_ = ascending_;
    }
    build_template();
    return true;
}

// Returns a pointer into recs_, owned by the library and good until the next build, or null when
// the name is unknown.
const Recording *Library::find_basename(const std::string &name) const
{
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &recs_[static_cast<std::size_t>(it->second)];
}

// The channel id is compared as text and the start must match to the second. The pointer has the
// same lifetime as that of find_basename.
const Recording *Library::find_chanid_start(const std::string &chanid, int64_t recstart) const
{
    auto it = by_chan_.find(std::make_pair(chanid, recstart));
    return it == by_chan_.end() ? nullptr : &recs_[static_cast<std::size_t>(it->second)];
}

// Computes the size from the clock at every call instead of storing it, so no thread has to update
// it. Starting at 1,000,000 bytes and growing by 750,000 a second, it gives 4,000,000 after four
// seconds.
int64_t Library::visible_size(const Recording &r) const
{
    if (!r.growing)
        return r.full_size;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    double v = static_cast<double>(r.grow_initial) + r.grow_rate * secs;
    // The limit is tested while the value is still a double, because converting one too large for
    // int64_t is undefined. The negated form also sends a NaN to the limit.
    if (!(v < static_cast<double>(r.grow_limit)))
        return r.grow_limit;
    return std::max<int64_t>(r.grow_initial, static_cast<int64_t>(v));
}

// Turns false by itself once the limit is reached; from then on the status field and the in-use
// flag report a finished recording.
bool Library::still_growing(const Recording &r) const
{
    return r.growing && visible_size(r) < r.grow_limit;
}

// Either test is enough: the simulated growth, or a given time inside the recording's own span,
// both ends included.
bool Library::in_progress(const Recording &r, int64_t now) const
{
    return still_growing(r) || (r.recstart <= now && now <= r.recend);
}

namespace {

/* The fields of a program record, by name, in the orders the layouts use. */
enum Fld {
    // The order here carries no meaning, as the layout tables alone decide what goes where. A new
    // name needs a case in Library::fields, since a name without one would add no string and shift
    // all fields after it.
    TITLE, SUBTITLE, DESCRIPTION, SEASON, EPISODE, TOTALEPISODES, SYNDICATEDEPISODE, CATEGORY,
    CHANID, CHANNUM, CALLSIGN, CHANNAME, PATHNAME, FILESIZE, STARTTS, ENDTS, DUPLICATE, SHAREABLE,
    FINDID, HOSTNAME, SOURCEID, CARDID, INPUTID, RECPRIORITY, RECSTATUS, RECORDID, RECTYPE, DUPIN,
    DUPMETHOD, RECSTARTTS, RECENDTS, REPEAT, PROGRAMFLAGS, RECGROUP, CHANCOMMFREE, FILTERS, SERIESID,
    PROGRAMID, INETREF, LASTMODIFIED, STARS, ORIGINALAIRDATE, HASAIRDATE, PLAYGROUP, RECPRIORITY2,
    PARENTID, STORAGEGROUP, AUDIOPROPS, VIDEOPROPS, SUBTITLETYPE, YEAR, PARTNUMBER, PARTTOTAL,
    CATTYPE, RECORDEDID, INPUTNAME, BOOKMARKUPDATE,
};

/* 56: 47 fields, the file size in two halves. */
const Fld kLayout56[] = {
    TITLE, SUBTITLE, DESCRIPTION, CATEGORY, CHANID, CHANNUM, CALLSIGN, CHANNAME, PATHNAME, FILESIZE,
    STARTTS, ENDTS, DUPLICATE, SHAREABLE, FINDID, HOSTNAME, SOURCEID, CARDID, INPUTID, RECPRIORITY,
    RECSTATUS, RECORDID, RECTYPE, DUPIN, DUPMETHOD, RECSTARTTS, RECENDTS, REPEAT, PROGRAMFLAGS,
    RECGROUP, CHANCOMMFREE, FILTERS, SERIESID, PROGRAMID, LASTMODIFIED, STARS, ORIGINALAIRDATE,
    HASAIRDATE, PLAYGROUP, RECPRIORITY2, PARENTID, STORAGEGROUP, AUDIOPROPS, VIDEOPROPS, SUBTITLETYPE,
    YEAR,
};
/* 57 to 66: 41 fields. */
const Fld kLayout57[] = {
    TITLE, SUBTITLE, DESCRIPTION, CATEGORY, CHANID, CHANNUM, CALLSIGN, CHANNAME, PATHNAME, FILESIZE,
    STARTTS, ENDTS, FINDID, HOSTNAME, SOURCEID, CARDID, INPUTID, RECPRIORITY, RECSTATUS, RECORDID,
    RECTYPE, DUPIN, DUPMETHOD, RECSTARTTS, RECENDTS, PROGRAMFLAGS, RECGROUP, FILTERS, SERIESID,
    PROGRAMID, LASTMODIFIED, STARS, ORIGINALAIRDATE, PLAYGROUP, RECPRIORITY2, PARENTID, STORAGEGROUP,
    AUDIOPROPS, VIDEOPROPS, SUBTITLETYPE, YEAR,
};
/* 67 to 75: 44 fields (season, episode, inetref). */
const Fld kLayout67[] = {
    TITLE, SUBTITLE, DESCRIPTION, SEASON, EPISODE, CATEGORY, CHANID, CHANNUM, CALLSIGN, CHANNAME,
    PATHNAME, FILESIZE, STARTTS, ENDTS, FINDID, HOSTNAME, SOURCEID, CARDID, INPUTID, RECPRIORITY,
    RECSTATUS, RECORDID, RECTYPE, DUPIN, DUPMETHOD, RECSTARTTS, RECENDTS, PROGRAMFLAGS, RECGROUP,
    FILTERS, SERIESID, PROGRAMID, INETREF, LASTMODIFIED, STARS, ORIGINALAIRDATE, PLAYGROUP,
    RECPRIORITY2, PARENTID, STORAGEGROUP, AUDIOPROPS, VIDEOPROPS, SUBTITLETYPE, YEAR,
};
/* 76 and 77: 47 fields (syndicated episode, part number and total). */
const Fld kLayout76[] = {
    TITLE, SUBTITLE, DESCRIPTION, SEASON, EPISODE, SYNDICATEDEPISODE, CATEGORY, CHANID, CHANNUM,
    CALLSIGN, CHANNAME, PATHNAME, FILESIZE, STARTTS, ENDTS, FINDID, HOSTNAME, SOURCEID, CARDID,
    INPUTID, RECPRIORITY, RECSTATUS, RECORDID, RECTYPE, DUPIN, DUPMETHOD, RECSTARTTS, RECENDTS,
    PROGRAMFLAGS, RECGROUP, FILTERS, SERIESID, PROGRAMID, INETREF, LASTMODIFIED, STARS,
    ORIGINALAIRDATE, PLAYGROUP, RECPRIORITY2, PARENTID, STORAGEGROUP, AUDIOPROPS, VIDEOPROPS,
    SUBTITLETYPE, YEAR, PARTNUMBER, PARTTOTAL,
};
/* 86 and later: 52 fields (total episodes, category type, recorded id,
 * input name, bookmark update). */
const Fld kLayout86[] = {
    TITLE, SUBTITLE, DESCRIPTION, SEASON, EPISODE, TOTALEPISODES, SYNDICATEDEPISODE, CATEGORY, CHANID,
    CHANNUM, CALLSIGN, CHANNAME, PATHNAME, FILESIZE, STARTTS, ENDTS, FINDID, HOSTNAME, SOURCEID, CARDID,
    INPUTID, RECPRIORITY, RECSTATUS, RECORDID, RECTYPE, DUPIN, DUPMETHOD, RECSTARTTS, RECENDTS,
    PROGRAMFLAGS, RECGROUP, FILTERS, SERIESID, PROGRAMID, INETREF, LASTMODIFIED, STARS,
    ORIGINALAIRDATE, PLAYGROUP, RECPRIORITY2, PARENTID, STORAGEGROUP, AUDIOPROPS, VIDEOPROPS,
    SUBTITLETYPE, YEAR, PARTNUMBER, PARTTOTAL, CATTYPE, RECORDEDID, INPUTNAME, BOOKMARKUPDATE,
};

// Takes the array by reference so that its length is deduced and need not be written beside each
// table.
template <std::size_t N> std::vector<Fld> vec(const Fld (&a)[N]) { return std::vector<Fld>(a, a + N); }

const std::vector<Fld> &layout_of(int layout)
{
    // Built once at the first call, which C++ makes safe between threads, and kept for the life of
    // the program, so the returned references stay valid. A number without a case of its own gets
    // the layout of 56.
    static const std::vector<Fld> l56 = vec(kLayout56), l57 = vec(kLayout57), l67 = vec(kLayout67),
                                  l76 = vec(kLayout76), l86 = vec(kLayout86);
    switch (layout) {
    case 57: return l57;
    case 67: return l67;
    case 76: return l76;
    case 86: return l86;
    default: return l56;
    }
}

} // namespace

// Counts strings on the wire, not table entries: the table for 56 has 46 names, and the file size
// split in two makes 47.
int fields_per_recording(int layout)
{
    /* the file size is two fields at 56 */
    return static_cast<int>(layout_of(layout).size()) + (layout == 56 ? 1 : 0);
}

// Renders one record as strings in the order of the configured layout. The caller supplies the
// path name, since it depends on the client: add_rows and list_reply pass prefix plus basename,
// and build_template passes an empty one and leaves that field out.
std::vector<std::string> Library::fields(const Recording &r, const std::string &pathname) const
{
    const bool v56 = flavor_.layout == 56;
    // Read once, so that the two halves at 56 come from the same moment even while the recording
    // grows.
    int64_t size = visible_size(r);
    std::vector<std::string> f;
    f.reserve(56);
    for (Fld k : layout_of(flavor_.layout)) {
        switch (k) {
        case TITLE: f.push_back(r.title); break;
        case SUBTITLE: f.push_back(r.subtitle); break;
        case DESCRIPTION: f.push_back(r.description); break;
        case SEASON: case EPISODE: case TOTALEPISODES: f.push_back("0"); break;
        case SYNDICATEDEPISODE: f.push_back(""); break;
        case CATEGORY: f.push_back(r.category); break;
        case CHANID: f.push_back(r.chanid); break;
        case CHANNUM: f.push_back(r.channum); break;
        case CALLSIGN: f.push_back(r.callsign); break;
        case CHANNAME: f.push_back(r.channame); break;
        case PATHNAME: f.push_back(pathname); break;
        case FILESIZE:
            if (v56) {
                f.push_back(hi_field(size));
                f.push_back(lo_field(size));
            } else {
                f.push_back(std::to_string(size));
            }
            break;
        case STARTTS: f.push_back(std::to_string(r.start)); break;
        case ENDTS: f.push_back(std::to_string(r.end)); break;
        case DUPLICATE: case SHAREABLE: case FINDID: f.push_back("0"); break;
        case HOSTNAME: f.push_back(hostname_); break;
        /* a recording's source and input: 1 for the simulated tuner; a 29
         * backend writes 0 for recordings */
        case SOURCEID: case CARDID: case INPUTID: f.push_back(flavor_.v29 ? "0" : "1"); break;
        case RECPRIORITY: f.push_back("0"); break;
        /* -2 still recording, -3 recorded */
        case RECSTATUS: f.push_back(still_growing(r) ? "-2" : "-3"); break;
        case RECORDID: f.push_back("1"); break;
        case RECTYPE: f.push_back("1"); break; /* single record */
        case DUPIN: f.push_back("15"); break;
        case DUPMETHOD: f.push_back("6"); break;
        case RECSTARTTS: f.push_back(std::to_string(r.recstart)); break;
        case RECENDTS: f.push_back(std::to_string(r.recend)); break;
        case REPEAT: f.push_back("0"); break;
        /* bit 0: commercials flagged */
        case PROGRAMFLAGS: f.push_back(std::to_string(program_flags(r))); break;
        case RECGROUP: f.push_back(r.recgroup); break;
        case PLAYGROUP: case STORAGEGROUP: f.push_back("Default"); break;
        case CHANCOMMFREE: f.push_back("0"); break;
        case FILTERS: f.push_back(""); break;
        case SERIESID: f.push_back(r.seriesid); break;
        case PROGRAMID: f.push_back(r.programid); break;
        case INETREF: f.push_back(""); break;
        case LASTMODIFIED: f.push_back(std::to_string(r.lastmodified)); break;
        case STARS: f.push_back(v56 ? "0.000000" : "0"); break; /* %f at 56, a plain number later */
        /* unknown: the show's date, or empty as a 29 backend leaves it */
        case ORIGINALAIRDATE:
            // A 29 backend's field is passed on even when empty; for the others an empty date is
            // replaced by the day on which the programme starts.
            f.push_back(!r.originalairdate.empty() || flavor_.v29 ? r.originalairdate : iso_date(r.start));
            break;
        case HASAIRDATE: f.push_back("0"); break;
        case RECPRIORITY2: f.push_back("0"); break;
        case PARENTID: f.push_back(flavor_.v29 ? "0" : ""); break;
        case AUDIOPROPS: case VIDEOPROPS: case SUBTITLETYPE: f.push_back("0"); break;
        /* text at 56, an integer later */
        case YEAR: {
            int64_t y = 0;
            // Where the field is an integer, a year that is not a plain number is sent as "0", so
            // the client never has to parse free text there.
            f.push_back(v56 ? r.year : parse_int64(r.year, &y, false) ? r.year : "0");
            break;
        }
        case PARTNUMBER: case PARTTOTAL: f.push_back("0"); break;
        case CATTYPE: f.push_back(flavor_.v29 ? "0" : ""); break;
        case RECORDEDID: f.push_back(std::to_string(r.recordedid)); break;
        case INPUTNAME: f.push_back(""); break;
        /* never set: 0, or the invalid time 29 writes (uint32 -1) */
        case BOOKMARKUPDATE: f.push_back(flavor_.v29 ? "4294967295" : "0"); break;
        }
    }
    return f;
}

// Returns the frame of the last mark of type t in the list, or 0 if there is none. Callers read 0
// as "no position".
int64_t Library::last_mark(const Recording &r, int t)
{
    int64_t frame = 0;
    for (const auto &m : r.marks)
        if (m.first == t)
            frame = m.second;
    return frame;
}

// A value stored by a client goes before the sidecar's mark, and a stored 0 counts too: that is
// how a client clears a bookmark that the sidecar gave. A negative stored value means that the
// client set none.
int64_t Library::bookmark(const Recording &r) const
{
    std::lock_guard<std::mutex> g(stored_mutex_);
    auto it = stored_.find(r.basename);
    return it != stored_.end() && it->second.bookmark >= 0 ? it->second.bookmark
                                                           : last_mark(r, kMarkBookmark);
}

// Const because the recordings themselves stay unchanged: client state is kept apart, in stored_,
// under the mutex. A negative frame is raised to 0, since a negative value would read as "not set"
// and bring the sidecar's mark back.
void Library::store_bookmark(const Recording &r, int64_t frame) const
{
    std::lock_guard<std::mutex> g(stored_mutex_);
    stored_[r.basename].bookmark = std::max<int64_t>(frame, 0);
}

// Works as bookmark does, with its own slot, so storing one position leaves the other alone.
int64_t Library::last_play_pos(const Recording &r) const
{
    std::lock_guard<std::mutex> g(stored_mutex_);
    auto it = stored_.find(r.basename);
    return it != stored_.end() && it->second.last_play_pos >= 0 ? it->second.last_play_pos
                                                                : last_mark(r, kMarkLastPlayPos);
}

void Library::store_last_play_pos(const Recording &r, int64_t frame) const
{
    std::lock_guard<std::mutex> g(stored_mutex_);
    stored_[r.basename].last_play_pos = std::max<int64_t>(frame, 0);
}

// The stored value has three states: negative for not set, 0 and 1. Only when it is not set does
// the sidecar's flag decide, so a client can also mark a watched recording as unwatched.
bool Library::watched(const Recording &r) const
{
    std::lock_guard<std::mutex> g(stored_mutex_);
    auto it = stored_.find(r.basename);
    return it != stored_.end() && it->second.watched >= 0 ? it->second.watched == 1
                                                          : (r.flags & kFlagWatched) != 0;
}

void Library::store_watched(const Recording &r, bool watched) const
{
    std::lock_guard<std::mutex> g(stored_mutex_);
    stored_[r.basename].watched = watched ? 1 : 0;
}

// Combines the sidecar's flags, those that follow from the marks, the client's stored state and
// the growth into the number sent in the record. It is worked out afresh at each call, since the
// last two can change at any time.
uint32_t Library::program_flags(const Recording &r) const
{
    /* A bookmark stored by a client replaces the sidecar's flag as well. */
    Stored st;
    {
        // The entry is copied and the lock released at the end of this block. bookmark(),
        // last_play_pos() and watched() below take the same mutex, which is not recursive, so
        // holding it here would deadlock.
        std::lock_guard<std::mutex> g(stored_mutex_);
        auto it = stored_.find(r.basename);
        if (it != stored_.end())
            st = it->second;
    }
    // The watched bit is taken out and put back below only if watched() says so. Otherwise a
    // sidecar's flag would outlive a client's "unwatched".
    uint32_t flags = r.flags & ~kFlagWatched;
    if (st.bookmark >= 0)
        flags &= ~kFlagBookmark;
    for (const auto &m : r.marks) {
        if (m.first == kMarkCommStart || m.first == kMarkCommEnd)
            flags |= kFlagCommFlagged;
        if (m.first == kMarkCutStart)
            flags |= kFlagCutList;
    }
    // With "flags=bookmark" in the sidecar and a stored frame of 0, the flag was cleared above and
    // stays off here. With a stored frame of 500 it comes back.
    if (bookmark(r) > 0)
        flags |= kFlagBookmark;
    /* the last play position's flag, where the release keeps one */
    if (flavor_.lastplaypos && last_play_pos(r) > 0)
        flags |= 0x40000;
    if (watched(r))
        flags |= kFlagWatched;
    // The in-use bit differs between the layouts, and it drops out as soon as the recording
    // reaches its limit.
    if (still_growing(r))
        flags |= flavor_.layout >= 86 ? kInUseRecordingNew : kInUseRecordingOld;
    return flags;
}

// Counts table entries, which equals the index in the result of fields() only because the path
// name comes before the file size, the one entry that can give two strings. It is 8 at layouts 56
// and 57, 10 at 67, 11 at 76 and 12 at 86.
int Library::pathname_index() const
{
    const std::vector<Fld> &l = layout_of(flavor_.layout);
    return static_cast<int>(std::find(l.begin(), l.end(), PATHNAME) - l.begin());
}

void Library::build_template()
{
    /* The reply after its count is, per row, the record's fields with the
     * path-name field made of the client's url prefix and the basename.
     * Rows of growing recordings are rendered at request time (their size
     * and status move), and so are those of a folder's recordings (a
     * client may set their bookmark, which their flags tell). */
    template_.clear();
    const std::size_t path = static_cast<std::size_t>(pathname_index());
    Piece cur;
    for (int idx : play_order_) {
        const Recording &r = recs_[static_cast<std::size_t>(idx)];
        // The piece ends with the separator before the row, and row tells list_reply which record
        // to render after it. Its text also holds the rest of the previous row, if that one was
        // rendered here.
        if (r.growing || !r.path.empty()) {
            cur.text += kSep;
            cur.row = idx;
            template_.push_back(std::move(cur));
            cur = Piece();
            continue;
        }
        std::vector<std::string> f = fields(r, "");
        cur.text += kSep;
        // A fixed row is cut at its path name. For two such rows A and B the pieces are: A's
        // fields up to the path; A's basename, the rest of A and B's fields up to the path; B's
        // basename and the rest of B. list_reply puts the url prefix after each of the first two.
        for (std::size_t k = 0; k < path; k++) {
            cur.text += f[k];
            cur.text += kSep;
        }
        cur.url = true;
        template_.push_back(std::move(cur));
        // A moved-from piece has unspecified contents, so a new one is assigned before any text is
        // added to it.
        cur = Piece();
        cur.text = r.basename;
        for (std::size_t k = path + 1; k < f.size(); k++) {
            cur.text += kSep;
            cur.text += f[k];
        }
    }
    // The last piece holds the end of the last row, with neither a prefix nor a row to follow. For
    // an empty library it is an empty text, and the reply is then just the count.
    template_.push_back(std::move(cur));
}

// Every field gets a separator in front of it, the first included, so the rows can be appended
// straight to the count or to one another.
void Library::add_rows(std::string *out, const std::vector<int> &rows, const std::string &url_prefix) const
{
    for (int idx : rows) {
        const Recording &r = recs_[static_cast<std::size_t>(idx)];
        std::vector<std::string> f = fields(r, url_prefix + r.basename);
        for (const std::string &s : f) {
            *out += kSep;
            *out += s;
        }
    }
}

std::string Library::list_reply(const std::string &sort, const std::string &url_prefix) const
{
    // Taken once, so that all rows of an in-progress list are judged against the same moment.
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    /* Which order the word asks for, as each release reads it. */
    enum { Play, Asc, Desc, Unsorted, InProgress } order;
    if (sort == "Recording")
        order = InProgress;
    else if (flavor_.sort == 56)
        order = sort == "Delete" ? Desc : Play;
    else if (flavor_.sort == 57)
        order = Play; /* everything else unsorted, which is the play order */
    else if (sort == "Ascending" || sort == "Play")
        order = Play;
    else if (sort == "Descending" || sort == "Delete")
        order = Desc;
    else
        order = Unsorted;

    // The template exists only for the play order. The other orders collect the indexes of their
    // rows first and render each record afresh.
    if (order != Play) {
        std::vector<int> rows;
        if (order == Desc) {
            rows.assign(ascending_.rbegin(), ascending_.rend());
        } else if (order == Unsorted) {
            for (std::size_t i = 0; i < recs_.size(); i++)
                rows.push_back(static_cast<int>(i));
        } else {
            /* 0.23 sorts in-progress rows like the rest; later releases do not */
            for (std::size_t i = 0; i < recs_.size(); i++) {
                int idx = flavor_.sort == 56 ? ascending_[i] : static_cast<int>(i);
                if (in_progress(recs_[static_cast<std::size_t>(idx)], now))
                    rows.push_back(idx);
            }
        }
        // The count goes first, which is why the in-progress rows have to be selected before any
        // text is written.
        std::string out = std::to_string(rows.size());
        add_rows(&out, rows, url_prefix);
        return out;
    }
    std::string out = std::to_string(recs_.size());
    std::size_t need = out.size();
    // Adds up the fixed text and the prefixes so that a large list is built with few
    // reallocations. Rows rendered at request time are not counted; the string simply grows if the
    // spare room is too small for them.
    for (const Piece &p : template_)
        need += p.text.size() + (p.url ? url_prefix.size() : 0);
    out.reserve(need + 256);
    for (const Piece &p : template_) {
        out += p.text;
        if (p.url) {
            out += url_prefix;
        } else if (p.row >= 0) {
            // These rows show the size, status and flags of this moment, which is why the template
            // stores only their index.
            const Recording &r = recs_[static_cast<std::size_t>(p.row)];
            std::vector<std::string> f = fields(r, url_prefix + r.basename);
            /* the piece's text already ends with the separator before field 0 */
            for (std::size_t k = 0; k < f.size(); k++) {
                if (k)
                    out += kSep;
                out += f[k];
            }
        }
    }
    return out;
}


// Finds the byte offset of the last seek entry at or before a frame, or -1 for a negative frame
// and for one before the first entry of the table, which includes an empty table.
int64_t seek_offset(const Recording &r, int64_t frame)
{
    if (frame < 0)
        return -1;
    if (r.rule_frames > 0) {
        // With 12 frames to 20000 bytes, frame 100 gives entry 8 and offset 160000. In a recording
        // of 1,000,000 bytes the last entry is 999999 / 20000 = 49, so frame 5000 gives 980000.
        // Without the "- 1" there would be an entry at 1,000,000, just past the last byte.
        int64_t k = frame / r.rule_frames;
        /* Entries exist only within the recording. */
        int64_t last = r.full_size > 0 ? (r.full_size - 1) / r.rule_bytes : 0;
        return std::min(k, last) * r.rule_bytes;
    }
    // Pairing the frame with the largest offset makes the search step over an entry for that very
    // frame, so the entry before the result is the wanted one. In the table 0:0, 12:500, 24:1000,
    // frame 13 gives 500 and frame 24 gives 1000.
    auto it = std::upper_bound(r.seek.begin(), r.seek.end(), std::make_pair(frame, INT64_MAX));
    return it != r.seek.begin() ? std::prev(it)->second : -1;
}

// Lists the seek entries as frame and offset in rising order, at most max_entries of them. For a
// rule they are generated here up to the same last entry that seek_offset uses, so the two agree.
std::vector<std::pair<int64_t, int64_t>> seek_entries(const Recording &r, std::size_t max_entries)
{
    if (r.rule_frames <= 0)
        return std::vector<std::pair<int64_t, int64_t>>(
            r.seek.begin(), r.seek.begin() + std::min(r.seek.size(), max_entries));
    std::vector<std::pair<int64_t, int64_t>> out;
    int64_t last = r.full_size > 0 ? (r.full_size - 1) / r.rule_bytes : 0;
    // An empty recording still gets its entry 0:0, because last is then 0 and the loop runs once,
    // unless max_entries is 0.
    for (int64_t k = 0; k <= last && out.size() < max_entries; k++)
        out.emplace_back(k * r.rule_frames, k * r.rule_bytes);
    return out;
}

} // namespace sim

/*
 * sim_library.h: the recordings a simulated backend serves.
 *
 * A library is built once at start from a folder of media files with
 * optional ".meta" sidecars, from synthetic recordings whose bytes are a
 * function of the offset, and from a synthetic library of N recordings. It is
 * read-only afterwards (a growing recording's visible size is computed from
 * the clock, not stored), so connection threads share it without locks.
 *
 * It also renders recordings as program records in the layout of a
 * release's protocol (a Flavor: 47 fields at 56, down to 41 at 57 and up to
 * 52 from 86) and keeps the "QUERY_RECORDINGS" reply of the default order as
 * a template built once, so a large library is listed with little more than
 * a copy.
 * It knows nothing about sockets or commands.
 */
#ifndef MYTHSIM_SIM_LIBRARY_H
#define MYTHSIM_SIM_LIBRARY_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sim {

/* How a MythTV release lays out a program record and orders the list. */
struct Flavor {
    int layout = 56; /* 56 (47 fields), 57 (41), 67 (44), 76 (47) or 86 (52) */
    int sort = 56;   /* 56: 0.23's sort words; 57: 0.24's (unsorted); 65: 0.25's and later */
    /* Field values as a real 29 backend writes them: parentid and category
     * type 0, bookmarkupdate 4294967295 (never set), the original air date
     * empty when unknown, source and input ids 0. */
    bool v29 = false;
    /* The backend keeps last play positions and flags them (0x40000), as
     * newer releases do. */
    bool lastplaypos = false;
};

/* Fields of one program record in a layout (56: 47). */
int fields_per_recording(int layout);

/* Bits of a record's programflags that a sidecar may set; every release
 * writes them in the same place. Being recorded is an in-use bit, which
 * moved up inside protocol 85 (kInUseRecording*). */
constexpr uint32_t kFlagCommFlagged = 0x1;
constexpr uint32_t kFlagCutList = 0x2;
constexpr uint32_t kFlagAutoExpire = 0x4;
constexpr uint32_t kFlagBookmark = 0x10;
constexpr uint32_t kFlagFlagging = 0x40;
constexpr uint32_t kFlagDeletePending = 0x80;
constexpr uint32_t kFlagTranscoded = 0x100;
constexpr uint32_t kFlagWatched = 0x200;
constexpr uint32_t kFlagPreserved = 0x400;
constexpr uint32_t kFlagRepeat = 0x1000;
constexpr uint32_t kInUseRecordingOld = 0x00100000; /* up to 84 (layouts before 86) */
constexpr uint32_t kInUseRecordingNew = 0x01000000; /* from 86 */

/* Mark types a commercial-break reply carries. */
constexpr int kMarkCommStart = 4;
constexpr int kMarkCommEnd = 5;
/* Mark types of the user's markup: the cut list, the bookmark and the
 * last play position. */
constexpr int kMarkCutEnd = 0;
constexpr int kMarkCutStart = 1;
constexpr int kMarkBookmark = 2;
constexpr int kMarkLastPlayPos = 41;

struct Recording {
    std::string basename;  /* file name, the key of every lookup */
    std::string path;      /* file on disk; empty for a synthetic recording */
    bool synthetic = false;
    int64_t full_size = 0; /* bytes on disk, or the synthetic size */

    /* Growth: visible = min(grow_limit, grow_initial + grow_rate * seconds
     * since the library was built). */
    bool growing = false;
    double grow_rate = 0;
    int64_t grow_initial = 0;
    int64_t grow_limit = 0;

    std::string title, subtitle, description, category;
    std::string chanid, channum, callsign, channame;
    std::string seriesid, programid, originalairdate, year;
    int64_t start = 0, end = 0;       /* show, Unix seconds */
    int64_t recstart = 0, recend = 0; /* recording, Unix seconds */
    int64_t lastmodified = 0;
    int64_t recordedid = 0; /* 1, 2, ... in library order */

    std::vector<std::pair<int, int64_t>> marks; /* (type, frame) as given */

    /* How a household sorts it: its recording group (LiveTV holds live TV
     * buffers, Deleted deleted recordings) and the flags of its record
     * that the sidecar sets (kFlag*), the watched status among them. */
    std::string recgroup = "Default";
    uint32_t flags = 0;

    /* Seek table: explicit (frame, offset) pairs sorted by frame, or the rule
     * "an entry every rule_frames frames, rule_bytes bytes apart". */
    std::vector<std::pair<int64_t, int64_t>> seek;
    int64_t rule_frames = 0; /* 0: no rule */
    int64_t rule_bytes = 0;
};

/* Byte at offset off of every synthetic recording: the XOR of the eight
 * bytes of the offset (a 64-bit little-endian value). */
inline unsigned char synthetic_byte(uint64_t off)
{
    uint64_t x = off ^ (off >> 32);
    x ^= x >> 16;
    x ^= x >> 8;
    return static_cast<unsigned char>(x);
}

/* Bytes off to off + n - 1 of every synthetic recording into buf, the same
 * as synthetic_byte gives one by one: within a run of 256 offsets that
 * share their upper seven bytes, byte i of the run is i ^ (the XOR of those
 * seven), so a whole run is 32 words of 0, 1, ..., 255 XORed with that
 * byte in every lane. */
inline void synthetic_fill(uint64_t off, char *buf, std::size_t n)
{
    static const struct iota_words {
        uint64_t w[32];
        iota_words()
        {
            unsigned char b[256];
            for (int i = 0; i < 256; i++)
                b[i] = static_cast<unsigned char>(i);
            std::memcpy(w, b, sizeof(w));
        }
    } iota;
    std::size_t done = 0;
    while (done < n) {
        uint64_t at = off + done;
        unsigned low = static_cast<unsigned>(at & 0xff);
        unsigned char upper = static_cast<unsigned char>(synthetic_byte(at) ^ low);
        std::size_t run = 256 - low;
        if (run > n - done)
            run = n - done;
        if (run == 256) {
            uint64_t lanes = upper * UINT64_C(0x0101010101010101);
            uint64_t w[32];
            for (int i = 0; i < 32; i++)
                w[i] = iota.w[i] ^ lanes;
            std::memcpy(buf + done, w, sizeof(w));
        } else {
            for (std::size_t i = 0; i < run; i++)
                buf[done + i] = static_cast<char>(static_cast<unsigned char>(low + i) ^ upper);
        }
        done += run;
    }
}

struct LibraryOptions {
    std::string root;                                      /* may be empty */
    std::vector<std::pair<std::string, int64_t>> synthetic; /* NAME, SIZE */
    long synthetic_library = 0;                            /* N */
    struct Grow {
        std::string name;
        double rate;
        int64_t until; /* -1: the recording's full size */
        int64_t initial;
    };
    std::vector<Grow> grow;
    /* One label longer than 63 bytes: no resolver accepts it, so a client
     * that follows a 0.28-style path name never asks the network. */
    std::string hostname = "mythsim-backend-whose-host-name-label-is-longer-than-sixty-three-bytes";
    Flavor flavor;
};

class Library {
public:
    /* Builds everything; false with *err set on a bad option or folder. */
    bool build(const LibraryOptions &o, std::string *err);

    const Recording *find_basename(const std::string &name) const;
    const Recording *find_chanid_start(const std::string &chanid, int64_t recstart) const;

    /* The size a client sees now. */
    int64_t visible_size(const Recording &r) const;
    /* True while a growing recording has not reached its limit. */
    bool still_growing(const Recording &r) const;

    /* The fields of one recording in the library's layout, with the given
     * path-name field. */
    std::vector<std::string> fields(const Recording &r, const std::string &pathname) const;

    /* The whole "QUERY_RECORDINGS" reply for the sort word, read as the
     * library's flavor reads it (0.23: Delete descending by recording start,
     * Recording only those in progress, anything else ascending). url_prefix
     * is what precedes the basename in the path-name field. */
    std::string list_reply(const std::string &sort, const std::string &url_prefix) const;

    /* The markup a client changes, locked, so the connection threads of
     * both protocols share it (kept in memory only). The bookmark of r (a
     * frame, 0: none): the last one stored by store_bookmark, else its last
     * mark of type 2; its last play position the same with type 41; its
     * watched status the last one stored, else the sidecar's. */
    int64_t bookmark(const Recording &r) const;
    void store_bookmark(const Recording &r, int64_t frame) const;
    int64_t last_play_pos(const Recording &r) const;
    void store_last_play_pos(const Recording &r, int64_t frame) const;
    bool watched(const Recording &r) const;
    void store_watched(const Recording &r, bool watched) const;
    /* The frame of r's last mark of type t, 0 when it has none. */
    static int64_t last_mark(const Recording &r, int t);

    std::size_t size() const { return recs_.size(); }
    const Flavor &flavor() const { return flavor_; }
    const std::string &hostname() const { return hostname_; }
    /* Index of the path-name field in a record. */
    int pathname_index() const;
    /* The programflags field of r as this release writes it: the sidecar's
     * flags, commercial-flagged when it has break marks, cut list (0x2),
     * bookmark (0x10), last play position (0x40000, where the flavor keeps
     * them), the watched status as stored, and in use for recording while it grows (in the release's
     * bit). */
    uint32_t program_flags(const Recording &r) const;
    const std::vector<Recording> &recordings() const { return recs_; }

private:
    struct Piece {
        std::string text; /* literal text before the hole */
        int row = -1;     /* -1: none; else a recording rendered in full now */
        bool url = false; /* the hole is the url prefix (then row = -1) */
    };
    void add_rows(std::string *out, const std::vector<int> &rows, const std::string &url_prefix) const;
    void build_template();
    bool in_progress(const Recording &r, int64_t now) const;

    std::vector<Recording> recs_;
    std::map<std::string, int> by_name_;
    std::map<std::pair<std::string, int64_t>, int> by_chan_;
    std::vector<int> ascending_;
    std::vector<int> play_order_; /* the order "Play" gives */
    std::vector<Piece> template_; /* play order, after the count */
    Flavor flavor_;
    std::string hostname_;
    /* What clients stored of a recording; -1: nothing stored. */
    struct Stored {
        int64_t bookmark = -1;
        int64_t last_play_pos = -1;
        int watched = -1;
    };
    mutable std::mutex stored_mutex_;
    mutable std::map<std::string, Stored> stored_; /* by basename */
    std::chrono::steady_clock::time_point t0_;
};

/* The offset of the last seek-table entry of r at or before frame, -1 when
 * there is none (or the frame is negative). */
int64_t seek_offset(const Recording &r, int64_t frame);
/* Every seek-table entry of r as (frame, offset), ascending; a rule gives
 * the entries whose offsets lie inside the recording, at most max_entries. */
std::vector<std::pair<int64_t, int64_t>> seek_entries(const Recording &r, std::size_t max_entries);

/* Parsers shared with the option reader; false on malformed text. */
bool parse_time(const std::string &s, int64_t *out);       /* Unix seconds or ISO UTC */
bool parse_size(const std::string &s, int64_t *out);       /* bytes, K/M/G suffix (1024) */
bool parse_myth_name(const std::string &name, std::string *chanid, int64_t *start);

/* Reads a sidecar into r; unknown keys and bad values are reported as
 * warnings (appended to *warnings) and skipped. False when unreadable. */
bool read_sidecar(const std::string &file, Recording *r, std::vector<std::string> *warnings);

} // namespace sim

#endif

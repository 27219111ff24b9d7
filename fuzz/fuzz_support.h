/*
 * fuzz_support.h: what the fuzz targets share.
 *
 * A quiet message sink (messages are formatted, so a bad format argument
 * still trips the sanitizers, then dropped), a count of the process's open
 * sockets (a socket the plug-in forgets to close is a fault no leak
 * checker sees), the reference token walk that the reader and token targets
 * compare the plug-in against, the record format that feeds the loopback
 * backend, a check of every command the client sends against what the
 * replies it read make due (version, forms, transfer id), and the backend
 * itself: a loopback listener on an ephemeral port whose replies come, in
 * the order the client's commands arrive, from the fuzzer's records.
 *
 * The backend speaks only TCP framing; it does not choose replies by
 * their meaning, it only reads them back to judge the commands. It never looks a name up and listens on 127.0.0.1 only. It is test
 * code: it may use classes and threads, and it aborts on a broken invariant
 * so that the fuzzer reports the input.
 */
#ifndef FUZZ_SUPPORT_H
#define FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace fz {

/* Prints what failed and aborts: the fuzzer keeps the input as a crash. */
[[noreturn]] void fail(const char *psz_what, const std::string &detail = std::string());
#define FZ_CHECK(cond, detail)                                                                    \
    do {                                                                                          \
        if (!(cond))                                                                              \
            ::fz::fail(#cond, (detail));                                                          \
    } while (0)

/* Sockets among the process's descriptors, or -1 when /proc/self/fd cannot
 * be read. Only sockets: the fuzzer itself opens pipes and files at times
 * (its symbolizer, its corpus). */
int open_sockets();
/* The open descriptors and what they are, for a failure message. */
std::string fd_listing();
/* Fails unless the process holds *p_baseline sockets, the count every input
 * must leave behind; a negative *p_baseline takes the present count first. */
void check_sockets(int *p_baseline);

/* Messages go to stderr too when FUZZ_VERBOSE is set in the environment. */
bool verbose();

/* ---- the reference token walk, straight from the framing rules ----
 * Token i starts where the walk from byte 0 stands after passing i zero bytes
 * (each pass jumps over the zero byte and the four bytes behind it), provided
 * the walk has not left the payload; the count is 1 plus the zero bytes of
 * the payload. */
struct ref_tokens {
    std::vector<int64_t> starts;  /* offsets of the tokens that exist, in order */
    int count = 0;                /* 1 + zero bytes below n */
};
ref_tokens reference_tokens(const char *buf, size_t n);
/* The payload after marking: the "[" of every "[]:[]" wholly inside it, found
 * on the bytes as received (overlapping ones too), becomes a zero byte. */
std::string reference_mark(const std::string &payload);
/* The 8-byte length field read the way atoi reads it; false for a negative
 * value (which no reader may use). A zero byte ends the text. */
bool reference_length(const char *field8, long *pn);

/* ---- the record format of the backend's input ----
 * Lines separated by '\n'. An optional first line starting with '#' holds
 * options: "a<N>" fails the Nth allocation, "n<N>" the Nth network call, and
 * whatever a target reads from it (see Options::plan). Every further line is
 * one record; its first byte says what the backend does:
 *   F<payload>  answer the command with a well-formed frame of <payload>
 *   R<bytes>    answer with <bytes> as they are (length field included)
 *   C           close the command's connection instead of answering
 *   S           stay silent (the client's read times out)
 *   D<bytes>    write <bytes> to the data connection, then take the next record
 *   E           close the data connection, then take the next record
 *   V<payload>  write a frame of <payload> to the event connection (the last
 *               one announced with "ANN Monitor"), "%CHAIN%" in it replaced
 *               by the chain id of the client's last SPAWN_LIVETV, then take
 *               the next record
 * A line starting with any other byte is a frame of the whole line. Once the
 * records run out, every connection is closed and new ones are turned away. */
struct Record {
    char kind;
    std::string bytes;
};
struct Options {
    long alloc_fault = 0;
    long net_fault = 0;
    std::string plan;  /* the option line after '#', for the target to read */
};
std::vector<Record> parse_records(const uint8_t *data, size_t size, Options *p_opt);
/* The same records back in the input format (used to build seeds). */
std::string frame(const std::string &payload);

/* What the backend saw on one connection of a run: the bytes it wrote
 * there (replies and data, in order) and the client's commands. */
struct ConnLog {
    std::string out;
    std::vector<std::string> cmds;
};
/* The frames a client reads from a connection's bytes, in order, as far as
 * they are whole (a negative length ends the reading). */
std::vector<std::string> client_frames(const std::string &out);
/* Aborts unless payload, arriving as the next command on connection k of
 * the run, is exactly what this client sends there given the replies it
 * read: the offer of the version it must offer next (with that version's
 * token from 62), the announcements in the settled version's form, the
 * recording lookup, the cut-list queries (no seek-table query after
 * "UNKNOWN_COMMAND"), and the file-transfer commands in that version's form
 * with the transfer id the backend announced as the client keeps it (its
 * first 9 bytes, which must be decimal digits: any other id fails the open,
 * so no command may carry it). A
 * separator or a quote smuggled in from a reply shows up here. */
void check_command(const std::vector<ConnLog> &logs, size_t k, const std::string &payload,
                   int port);
/* Token i of a reply payload as the client reads it (separators marked,
 * up to the next zero byte); false when the reply has no token i. */
bool reply_token(const std::string &payload, size_t i, std::string *p_text);
/* Token 1 of the reply the client read to the run's last file-transfer
 * announcement (its second reply on that connection), as the client reads
 * it; false when there was no such reply or it lacks the token. */
/* The transfer id the client keeps from an announcement reply: token 1 (the
 * empty text when there is none) cut to its first 9 bytes. */
std::string kept_transfer_id(const std::string &reply);
/* Whether the client may use such an id: decimal digits only (the empty id
 * of a reply without one included); any other id fails the open. */
bool usable_transfer_id(const std::string &id);
bool announced_transfer_id(const std::vector<ConnLog> &logs, std::string *p_id);

/* ---- the loopback backend ---- */
class Backend {
public:
    /* Listens on 127.0.0.1, ephemeral port; aborts when it cannot. */
    Backend();
    ~Backend();
    Backend(const Backend &) = delete;
    Backend &operator=(const Backend &) = delete;

    int port() const { return port_; }

    /* Serves one run: the records answer the client's commands in the order
     * they arrive, whatever connection they come on; the handshake records,
     * while there are any, answer the version offers and announcements
     * instead (a client sends two connections' handshakes and another
     * connection's commands at once, in an order no backend can tell). */
    void start(std::vector<Record> records, std::vector<Record> handshakes = {});
    /* The judge of every command (check_command unless set): gets the run's
     * connections so far, the connection index, the payload and the port. */
    using Checker = void (*)(const std::vector<ConnLog> &, size_t, const std::string &, int);
    void set_checker(Checker checker) { checker_ = checker; }
    /* Ends the run: closes every connection (accepting those still queued),
     * joins the serving thread. After it, frames() and accepted() hold the
     * run's transcript. */
    void stop();

    /* Drops the run's records and transcript. Call it before the input ends:
     * memory kept from one input to the next makes the fuzzer take every
     * input for a possible leak and check it again, at many times the cost. */
    void reset();

    const std::vector<std::string> &frames() const { return frames_; }
    int accepted() const { return accepted_; }
    /* Bytes written to data connections in the run, in order. */
    const std::string &data_sent() const { return data_sent_; }
    /* Every connection of the run: bytes written, commands received. */
    const std::vector<ConnLog> &logs() const { return logs_; }

private:
    void serve();

    int fd_listen_ = -1;
    int fd_wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    std::vector<Record> records_;
    std::vector<Record> handshakes_;
    std::vector<std::string> frames_;
    std::vector<ConnLog> logs_;
    std::string data_sent_;
    int accepted_ = 0;
    Checker checker_ = check_command;
};

}  // namespace fz

#endif

/*
 * sim_wire.h: the simulator's own framing of the MythTV backend protocol.
 *
 * A frame is an 8-byte ASCII length field (decimal digits, padded with spaces)
 * followed by that many payload bytes; a payload is a list of fields joined by
 * "[]:[]". This unit reads and writes frames on a connected socket, splits and
 * joins field lists (and splits other separated texts) and encodes 64-bit
 * values as the two signed 32-bit halves that protocols below 66 use (from 66
 * such a value is one decimal field, which needs no help here). It shares
 * nothing with the plug-in's or the host core's framing on purpose, so that a
 * fault in one cannot hide in the other.
 *
 * It never opens, closes or shuts a socket down and keeps no state.
 */
#ifndef MYTHSIM_SIM_WIRE_H
#define MYTHSIM_SIM_WIRE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

/* Largest command payload the simulator accepts from a client. Commands are
 * short texts; anything longer is treated as a hostile length field. */
constexpr std::size_t kMaxCommandBytes = 1 << 20;

/* A half-received frame is given up after this long without data, as a
 * backend does. */
constexpr int kFrameStallMs = 100 * 1000;

/* Payloads are limited by the 8-digit length field. */
constexpr std::size_t kMaxPayloadBytes = 99999999;

extern const char kSep[]; /* "[]:[]" */

enum class ReadResult {
    Ok,        /* a whole frame arrived */
    Closed,    /* the peer closed (or the socket failed) before a frame began */
    Truncated, /* the peer closed or stalled in the middle of a frame */
    BadLength, /* the length field is not 1..kMaxCommandBytes in decimal */
};

/* Reads one frame from fd into *payload. On BadLength *payload receives the
 * raw 8 bytes of the length field (for the transcript). Blocks until a frame
 * begins; a frame that stalls for kFrameStallMs counts as Truncated. */
ReadResult read_frame(int fd, std::string *payload);

/* The 8-byte length field for n bytes: digits first, then spaces. */
std::string length_field(std::size_t n);

/* Writes all of buf (retrying short writes; never raises SIGPIPE).
 * Returns false when the socket failed. */
bool write_all(int fd, const char *buf, std::size_t n);
inline bool write_all(int fd, const std::string &s) { return write_all(fd, s.data(), s.size()); }

/* Writes payload as one frame. False when the socket failed or the payload
 * does not fit the length field. */
bool write_frame(int fd, const std::string &payload);

/* Splits s at every occurrence of sep (not empty): n occurrences give n + 1
 * parts, empty ones kept; an empty s gives one empty part. */
std::vector<std::string> split_at(const std::string &s, const std::string &sep);

/* Splits a payload on "[]:[]"; an empty payload gives one empty field. */
std::vector<std::string> split_fields(const std::string &payload);

/* Joins fields with "[]:[]". */
std::string join_fields(const std::vector<std::string> &fields);

/* Splits on runs of white space, dropping empty words (a simplified string
 * split on single spaces, as the backend reads element 0 of a command). */
std::vector<std::string> split_words(const std::string &s);

/* The two fields of a 64-bit value below protocol 66: the high 32 bits as a
 * signed decimal, then the signed reading of the low 32 bits. */
std::string hi_field(int64_t v);
std::string lo_field(int64_t v);
/* Rebuilds a value from two such fields (text read as a signed 32-bit value
 * each; non-numeric text reads as 0). */
int64_t join_halves(const std::string &hi, const std::string &lo);

/* Strict decimal parses: optional '-' (only when allow_negative), then one or
 * more digits, nothing else, and the value must fit. False otherwise. */
bool parse_int64(const std::string &s, int64_t *out, bool allow_negative);
/* What a backend's QString::toInt gives: the value of a strict decimal that
 * fits in 32 bits, else 0. */
int to_int(const std::string &s);

/* A printable rendering of bytes for the transcript: backslash and bytes
 * below 0x20 or equal to 0x7f become \\ and \xHH; everything else is kept. */
std::string escape(const std::string &bytes);

/* Sleeps ms milliseconds in small steps, returning early (false) once *stop
 * is set. */
bool sleep_ms(int ms, const std::atomic<bool> *stop);

} // namespace sim

#endif

/*
 * zem_text.h: the text work of the zem program.
 *
 * Strict number parsing for command-line values, hiding a password in a URL,
 * making peer texts safe for a terminal and for JSON, durations and sizes for
 * people, the picture of a recording's cut list, and printf into a string. Pure functions over
 * strings: nothing here touches the host core, a file or the network.
 */
#ifndef ZEM_TEXT_H
#define ZEM_TEXT_H

#include <cstdint>
#include <string>
#include <vector>

namespace zem {

/* Reads a whole decimal integer in [i_min, i_max]: optional '-' for negative
 * ranges, digits only, no blanks, no overflow. False (and *p_out untouched)
 * for anything else. */
bool parse_int64(const std::string &text, int64_t i_min, int64_t i_max, int64_t *p_out);

/* A time of a recording as a user writes it: seconds ("6", "90.5") or
 * [[H:]MM:]SS[.frac] ("1:30", "1:02:03.25"; minutes and seconds after a
 * colon below 60), in microseconds (the fraction's digits past the sixth
 * dropped). False for anything else, for a sign, or beyond 1000 hours. */
bool parse_time(const std::string &text, int64_t *p_us);

/* The URL with the password of its login replaced by "***"; a URL without a
 * password comes back unchanged. Works on text that is not a valid URL too. */
std::string redact_url(const std::string &url);

/* The scheme of "scheme://rest" in lower case and the rest; false when the
 * text has no "://" or the scheme is empty or holds characters a scheme may
 * not hold. */
bool split_scheme(const std::string &url, std::string *p_scheme, std::string *p_rest);

/* A text safe to print on a terminal: control characters (C0, DEL) become
 * '?', so a peer cannot move the cursor or change colours. */
std::string printable(const std::string &text);

/* A JSON string literal of the text (with its quotes). Control characters are
 * escaped, and bytes that are not valid UTF-8 become U+FFFD, so the document
 * always parses whatever a peer sent. */
std::string json_string(const std::string &text);

/* The text a printf format gives, of any length. Throws std::bad_alloc when
 * it cannot be made. */
std::string format_printf(const char *psz_format, ...) __attribute__((format(printf, 1, 2)));

/* "h:mm:ss" (or "m:ss" under an hour) for microseconds; "-" when negative
 * durations mean unknown (-1), "-h:mm:ss" for other negative values. */
std::string format_duration(int64_t i_us);

/* Whole seconds for a playlist: rounded to the nearest, -1 for any negative
 * (unknown or impossible) duration. */
int64_t m3u_seconds(int64_t i_us);

/* "1.5 MB", "730 kB", "12 bytes": decimal units. */
std::string format_bytes(uint64_t i_bytes);

/* One part of a cut list: a seekpoint's byte offset and whether it starts a
 * commercial break (otherwise show). */
struct cut_mark {
    int64_t i_offset;
    bool b_commercial;
};

/* The cut list as a bar of i_width columns over i_size bytes: '=' show,
 * '#' commercial. A column that any commercial part touches is '#', so even a
 * short break stays visible. Marks are taken in offset order whatever their
 * order in the list; offsets below 0 count as 0 and offsets past the end are
 * dropped. Before the first mark the recording counts as show. Empty when
 * i_size is 0 or i_width below 1. */
std::string cut_bar(const std::vector<cut_mark> &marks, uint64_t i_size, int i_width);

} // namespace zem

#endif

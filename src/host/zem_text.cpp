/*
 * zem_text.cpp: number parsing, URL redaction, safe output texts and the
 * cut-list picture of the zem program.
 *
 * Every text that came from a backend is treated as hostile here: it may hold
 * control characters or broken UTF-8, and it is never used as a format. No
 * function allocates beyond the size of its input and output.
 */
#include "zem_text.h"

#include "zem_host.h"
#include "zem_url.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace zem {

std::string format_printf(const char *psz_format, ...)
{
    va_list ap;
    va_start(ap, psz_format);
    char *psz = nullptr;
    int i_len = vasprintf(&psz, psz_format, ap);
    va_end(ap);
    if (i_len < 0 || psz == nullptr)
        throw std::bad_alloc();
    std::string text(psz, (size_t)i_len);
    free(psz);
    return text;
}

bool parse_int64(const std::string &text, int64_t i_min, int64_t i_max, int64_t *p_out)
{
    size_t i = 0;
    bool b_negative = false;
    if (i < text.size() && text[i] == '-') {
        b_negative = true;
        i++;
    }
    if (i == text.size())
        return false;
    /* Accumulate as a negative number: its range holds INT64_MIN. */
    int64_t i_value = 0;
    for (; i < text.size(); i++) {
        char c = text[i];
        if (c < '0' || c > '9')
            return false;
        int i_digit = c - '0';
        if (i_value < (INT64_MIN + i_digit) / 10)
            return false;
        i_value = i_value * 10 - i_digit;
    }
    if (!b_negative) {
        if (i_value == INT64_MIN)
            return false;
        i_value = -i_value;
    }
    if (i_value < i_min || i_value > i_max)
        return false;
    *p_out = i_value;
    return true;
}

bool parse_time(const std::string &text, int64_t *p_us)
{
    /* Up to three whole fields split by ':', the last with a fraction. */
    std::vector<std::string> fields;
    size_t i_from = 0;
    for (;;) {
        size_t i_colon = text.find(':', i_from);
        fields.push_back(text.substr(i_from, i_colon == std::string::npos ? std::string::npos
                                                                          : i_colon - i_from));
        if (i_colon == std::string::npos)
            break;
        i_from = i_colon + 1;
    }
    if (fields.size() > 3)
        return false;
    std::string last = fields.back();
    std::string frac;
    size_t i_dot = last.find('.');
    if (i_dot != std::string::npos) {
        frac = last.substr(i_dot + 1);
        last = last.substr(0, i_dot);
        if (frac.empty() || frac.find_first_not_of("0123456789") != std::string::npos)
            return false;
    }
    fields.back() = last;
    const int64_t i_most = INT64_C(1000) * 3600; /* seconds */
    int64_t i_secs = 0;
    for (size_t k = 0; k < fields.size(); k++) {
        const std::string &f = fields[k];
        if (f.empty() || f.size() > 10 || f.find_first_not_of("0123456789") != std::string::npos)
            return false;
        int64_t v = std::stoll(f);
        /* After a colon: minutes or seconds of the minute. */
        if (k > 0 && v >= 60)
            return false;
        i_secs = i_secs * 60 + v;
        if (i_secs > i_most)
            return false;
    }
    int64_t i_us = i_secs * 1000000;
    frac.resize(6, '0');
    i_us += std::stoll(frac.substr(0, 6));
    if (i_us > i_most * 1000000)
        return false;
    *p_us = i_us;
    return true;
}

std::string redact_url(const std::string &url)
{
    size_t i_start = url.find("://");
    i_start = (i_start == std::string::npos) ? 0 : i_start + 3;
    /* The split reads a C string: a zero byte is read as any other byte is,
     * so that it cannot end the authority before a password. */
    std::string text = url.substr(i_start);
    std::replace(text.begin(), text.end(), '\0', ' ');
    zem_url_authority_t auth = zem_UrlAuthority(text.c_str());
    if (!auth.b_login)
        return url;
    /* The login ends at its last '@' (a password holding an unencoded '@' is
     * hidden whole); the password starts behind its first colon. */
    size_t i_colon = text.find(':');
    if (i_colon == std::string::npos || i_colon > auth.i_login)
        return url;
    return url.substr(0, i_start + i_colon + 1) + "***" + url.substr(i_start + auth.i_login);
}

bool split_scheme(const std::string &url, std::string *p_scheme, std::string *p_rest)
{
    size_t i_sep = url.find("://");
    if (i_sep == std::string::npos || i_sep == 0)
        return false;
    std::string scheme;
    for (size_t i = 0; i < i_sep; i++) {
        char c = url[i];
        bool b_alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool b_other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!b_alpha && !(i > 0 && b_other))
            return false;
        scheme += (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
    }
    *p_scheme = scheme;
    *p_rest = url.substr(i_sep + 3);
    return true;
}

std::string printable(const std::string &text)
{
    return zh_visible_text(text);
}

std::string json_string(const std::string &text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        uint32_t cp = 0;
        size_t n = zh_utf8_sequence(text, i, &cp);
        if (n == 0) {
            out += "\\ufffd";
            i++;
            continue;
        }
        if (n > 1) {
            /* C1, the line separators and the bidirectional controls are
             * valid JSON raw, but a reader that splits lines on them would
             * cut the entry apart, and one that shows them would reorder
             * it. */
            if (zh_is_control(cp)) {
                char sz_esc[8];
                snprintf(sz_esc, sizeof(sz_esc), "\\u%04x", (unsigned)cp);
                out += sz_esc;
            } else {
                out.append(text, i, n);
            }
            i += n;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char sz_esc[8];
                snprintf(sz_esc, sizeof(sz_esc), "\\u%04x", c);
                out += sz_esc;
            } else {
                out += (char)c;
            }
        }
        i++;
    }
    out += '"';
    return out;
}

std::string format_duration(int64_t i_us)
{
    if (i_us == -1)
        return "-";
    /* Work on the magnitude in unsigned arithmetic: -INT64_MIN overflows. */
    bool b_negative = i_us < 0;
    uint64_t u = b_negative ? (uint64_t)0 - (uint64_t)i_us : (uint64_t)i_us;
    uint64_t i_sec = u / 1000000;
    uint64_t h = i_sec / 3600, m = (i_sec / 60) % 60, s = i_sec % 60;
    /* Written by hand: `zem list` formats one per recording. */
    std::string out = b_negative ? "-" : "";
    auto two = [&out](uint64_t v) {
        out += (char)('0' + v / 10);
        out += (char)('0' + v % 10);
    };
    if (h > 0) {
        out += std::to_string(h);
        out += ':';
        two(m);
    } else {
        out += std::to_string(m);
    }
    out += ':';
    two(s);
    return out;
}

int64_t m3u_seconds(int64_t i_us)
{
    if (i_us < 0)
        return -1;
    return i_us / 1000000 + (i_us % 1000000 >= 500000 ? 1 : 0);
}

std::string format_bytes(uint64_t i_bytes)
{
    static const char *const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    char sz[64];
    if (i_bytes < 1000) {
        snprintf(sz, sizeof(sz), "%llu bytes", (unsigned long long)i_bytes);
        return sz;
    }
    double f = (double)i_bytes / 1000.0;
    size_t u = 0;
    while (f >= 1000.0 && u + 1 < sizeof(units) / sizeof(units[0])) {
        f /= 1000.0;
        u++;
    }
    snprintf(sz, sizeof(sz), f < 10.0 ? "%.2f %s" : f < 100.0 ? "%.1f %s" : "%.0f %s", f,
             units[u]);
    return sz;
}

std::string cut_bar(const std::vector<cut_mark> &marks, uint64_t i_size, int i_width)
{
    if (i_size == 0 || i_width < 1)
        return std::string();

    /* Parts as [start, end) with their kind, in offset order. */
    std::vector<cut_mark> sorted;
    for (const cut_mark &m : marks) {
        cut_mark c = m;
        if (c.i_offset < 0)
            c.i_offset = 0;
        if ((uint64_t)c.i_offset >= i_size)
            continue;
        sorted.push_back(c);
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const cut_mark &a, const cut_mark &b) { return a.i_offset < b.i_offset; });

    std::string bar((size_t)i_width, '=');
    for (size_t k = 0; k < sorted.size(); k++) {
        if (!sorted[k].b_commercial)
            continue;
        uint64_t a = (uint64_t)sorted[k].i_offset;
        uint64_t b = (k + 1 < sorted.size()) ? (uint64_t)sorted[k + 1].i_offset : i_size;
        if (b <= a)
            continue;
        /* Column c covers [c*size/W, (c+1)*size/W); 128-bit products keep
         * sizes up to 2^64 exact. Columns touched by [a, b) are those from
         * floor(a*W/size) to ceil(b*W/size)-1. */
        unsigned __int128 w = (unsigned __int128)i_width;
        uint64_t c_first = (uint64_t)((unsigned __int128)a * w / i_size);
        uint64_t c_last = (uint64_t)(((unsigned __int128)b * w + i_size - 1) / i_size);
        if (c_last > (uint64_t)i_width)
            c_last = (uint64_t)i_width;
        if (c_last <= c_first)
            c_last = c_first + 1;
        for (uint64_t c = c_first; c < c_last && c < (uint64_t)i_width; c++)
            bar[(size_t)c] = '#';
    }
    return bar;
}

} // namespace zem

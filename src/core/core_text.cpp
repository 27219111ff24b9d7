/*
 * core_text.cpp: the text routines of the host interface: translation (the
 * host has no catalogue, so a text is its own translation), in-place
 * percent-decoding, and the one filter through which text from outside
 * reaches a terminal or a log.
 */
#include "core_internal.h"

const char *zem_gettext(const char *psz_text)
{
    return psz_text;
}

namespace {
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

char *decode_URI(char *psz)
{
    if (psz == nullptr)
        return nullptr;
    char *p_in = psz, *p_out = psz;
    while (*p_in != '\0') {
        int i_hi, i_lo;
        /* an escape needs two hex digits; anything else stays as it is */
        if (p_in[0] == '%' && (i_hi = hex_value(p_in[1])) >= 0 &&
            (i_lo = hex_value(p_in[2])) >= 0) {
            *p_out++ = (char)(i_hi * 16 + i_lo);
            p_in += 3;
        } else {
            *p_out++ = *p_in++;
        }
    }
    *p_out = '\0';
    return psz;
}

size_t zh_utf8_sequence(const std::string &s, size_t i, uint32_t *p_cp)
{
    if (i >= s.size())
        return 0;
    unsigned char c = (unsigned char)s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
        *p_cp = c;
        return 1;
    }
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; k++) {
        unsigned char cc = (unsigned char)s[i + k];
        if ((cc & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (cc & 0x3f);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    *p_cp = cp;
    return n;
}

bool zh_is_control(uint32_t cp)
{
    /* The bidirectional marks, embeddings, overrides and isolates reorder
     * what follows them on the line: a backend's title could make a
     * terminal show text in another order than it has. */
    bool b_bidi = cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
                  (cp >= 0x2066 && cp <= 0x2069);
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || b_bidi;
}

std::string zh_visible_text(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        /* A run of printable ASCII, what most text is, goes in one piece. */
        size_t j = i;
        while (j < text.size() && (unsigned char)text[j] >= 0x20 && (unsigned char)text[j] < 0x7f)
            j++;
        if (j > i) {
            out.append(text, i, j - i);
            i = j;
            continue;
        }
        uint32_t cp = 0;
        size_t n = zh_utf8_sequence(text, i, &cp);
        if (n == 0) {
            /* a byte of no valid sequence: a C1 control of 8-bit terminals
             * when it is 0x80-0x9F, else kept */
            unsigned char c = (unsigned char)text[i];
            out += (c >= 0x80 && c <= 0x9f) ? '?' : (char)c;
            i++;
            continue;
        }
        if (zh_is_control(cp))
            out += '?';
        else
            out.append(text, i, n);
        i += n;
    }
    return out;
}

/*
 * core_text.cpp: the text routines of the host interface: translation (the
 * host has no catalogue, so a text is its own translation) and in-place
 * percent-decoding.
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

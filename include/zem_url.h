/*
 * zem_url.h: the host's URL record and its split.
 *
 * The split cuts a private copy of the text into scheme, login, host, port
 * and path; it never decodes the host or the path. Its routines, and the
 * authority split every reader of a URL's login goes through, are part of
 * the interface and live here as inline functions.
 */
#ifndef ZEM_URL_H
#define ZEM_URL_H

#include "zem_common.h"

#include <string.h>

ZEM_EXTERN_C_BEGIN

typedef struct zem_url_t {
    char *psz_protocol;  /* scheme, points into psz_buffer, or null */
    char *psz_username;  /* percent-decoded, points into psz_buffer, or null */
    char *psz_password;  /* percent-decoded, points into psz_buffer, or null */
    char *psz_host;      /* owned copy, or null */
    int i_port;          /* 1-65535; 0 when none was given; -1 when the text
                          * after the host's colon is not such a port */
    char *psz_path;      /* from the slash behind the host on, into psz_buffer, or null */
    char *psz_option;    /* text behind the option character, into psz_buffer, or null */
    char *psz_buffer;    /* owned copy of the text, cut by terminators */
} zem_url_t;

static inline bool zem_url_scheme_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '.';
}

/* The port of the text after a host's colon: decimal digits alone with a
 * value of 1 to 65535 (leading zeros allowed); 0 for an empty text (no
 * port); -1 for anything else (0, a value beyond 65535, a sign, white space,
 * text after the digits). */
static inline int zem_UrlPort(const char *psz)
{
    if (*psz == '\0')
        return 0;
    int i_port = 0;
    for (; *psz != '\0'; psz++) {
        if (*psz < '0' || *psz > '9')
            return -1;
        i_port = i_port * 10 + (*psz - '0');
        if (i_port > 65535)
            return -1;
    }
    return i_port >= 1 ? i_port : -1;
}

/* Where the login and the host of an authority lie: offsets into the text
 * the authority starts. */
typedef struct zem_url_authority_t {
    bool b_login;   /* an '@' ends a login (which may be empty) */
    size_t i_login; /* the login's length (user, and ':' and password), 0 without one */
    size_t i_host;  /* where the host and port start: behind that '@', else 0 */
    size_t i_end;   /* where the authority ends: at its first slash, else at
                     * the end of the text */
} zem_url_authority_t;

/* Splits the authority that starts psz (the text behind a scheme's "//") into
 * login and host-port. The authority ends at the first slash: an '@' behind
 * it is the path's. A login ends at the LAST '@' before that slash, since a
 * host holds no '@' and a password may hold one unencoded: in
 * "u:p@ss@host/f" the login is "u:p@ss", so whoever hides a password hides
 * all of it, and whoever connects goes to "host". */
static inline zem_url_authority_t zem_UrlAuthority(const char *psz)
{
    zem_url_authority_t auth = {false, 0, 0, 0};
    size_t i = 0;
    for (; psz[i] != '\0' && psz[i] != '/'; i++) {
        if (psz[i] == '@') {
            auth.b_login = true;
            auth.i_login = i;
            auth.i_host = i + 1;
        }
    }
    auth.i_end = i;
    return auth;
}

/* Splits psz_url into *url. Leading slashes are skipped. When c_opt is not 0,
 * the text behind its first occurrence is the option. On lack of memory the
 * record stays empty (psz_buffer and psz_host null). */
static inline void zem_UrlParse(zem_url_t *url, const char *psz_url, char c_opt)
{
    char *psz_dup, *psz_parse, *p, *p2;

    url->psz_protocol = NULL;
    url->psz_username = NULL;
    url->psz_password = NULL;
    url->psz_host = NULL;
    url->i_port = 0;
    url->psz_path = NULL;
    url->psz_option = NULL;
    url->psz_buffer = NULL;

    if (psz_url == NULL)
        return;
    while (*psz_url == '/')
        psz_url++;

    url->psz_buffer = psz_parse = psz_dup = zem_strdup(psz_url);
    if (psz_dup == NULL)
        return;

    if (c_opt != '\0') {
        p = strchr(psz_dup, c_opt);
        if (p != NULL) {
            *p++ = '\0';
            url->psz_option = p;
        }
    }

    /* Scheme: only letters, digits, '+', '-' and '.' before the ":/". */
    p = strstr(psz_dup, ":/");
    if (p != NULL) {
        for (p2 = psz_dup; p2 < p; p2++)
            if (!zem_url_scheme_char(*p2))
                break;
        if (p2 >= p) {
            *p = '\0';
            url->psz_protocol = psz_dup;
            psz_parse = p + 1;
            if (psz_parse[1] == '/')
                psz_parse += 2;
        }
    }

    /* Login: up to the last '@' before the first slash; the user name ends
     * at the login's first colon. */
    zem_url_authority_t auth = zem_UrlAuthority(psz_parse);
    p2 = psz_parse[auth.i_end] == '/' ? psz_parse + auth.i_end : NULL;
    if (auth.b_login) {
        psz_parse[auth.i_login] = '\0';
        url->psz_username = psz_parse;
        char *psz_colon = strchr(psz_parse, ':');
        if (psz_colon != NULL) {
            *psz_colon++ = '\0';
            url->psz_password = psz_colon;
            decode_URI(url->psz_password);
        }
        decode_URI(url->psz_username);
        psz_parse += auth.i_host;
    }

    /* Host and port. */
    if (p2 == NULL || p2 != psz_parse) {
        size_t i_host = (p2 != NULL) ? (size_t)(p2 - psz_parse) : strlen(psz_parse);
        char *psz_host = (char *)malloc(i_host + 1);
        if (psz_host != NULL) {
            memcpy(psz_host, psz_parse, i_host);
            psz_host[i_host] = '\0';
            char *psz_port;
            if (psz_host[0] == '[') {
                char *psz_end = strchr(psz_host, ']');
                psz_port = psz_end != NULL ? strchr(psz_end, ':') : NULL;
            } else {
                psz_port = strchr(psz_host, ':');
            }
            if (psz_port != NULL) {
                *psz_port++ = '\0';
                url->i_port = zem_UrlPort(psz_port);
            }
        }
        url->psz_host = psz_host;
    }

    /* Path: from the first slash on. */
    if (p2 != NULL)
        url->psz_path = p2;
}

/* Releases what the record owns and clears every field. */
static inline void zem_UrlClean(zem_url_t *url)
{
    free(url->psz_buffer);
    free(url->psz_host);
    url->psz_protocol = NULL;
    url->psz_username = NULL;
    url->psz_password = NULL;
    url->psz_host = NULL;
    url->i_port = 0;
    url->psz_path = NULL;
    url->psz_option = NULL;
    url->psz_buffer = NULL;
}

ZEM_EXTERN_C_END

#endif

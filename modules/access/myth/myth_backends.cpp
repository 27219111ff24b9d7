/*
 * myth_backends.cpp: where the backends of a MythTV installation are, by
 * their MythTV host names, and what a listed path name says of its file
 * (see myth_backends.h).
 *
 * Every question goes through the command layer (QUERY_HOSTNAME,
 * QUERY_SETTING) on the caller's connection, or to the host's resolver;
 * this unit formats no frame, opens no socket and keeps nothing beyond the
 * look-up record its caller holds. An answer that is not a numeric address
 * is never taken as one; only a MythTV host name (myth_IsHostWord) is ever
 * sent, and only one that myth_IsHostName takes is ever looked up.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include "myth_backends.h"
#include "myth_cmd.h"

#include "zem_threads.h"

namespace {

/* The per-host settings that may hold a backend's address, in the order
 * they are asked: the one a user sets from 0.28 on, then the older IPv4 and
 * IPv6 ones. */
const char *const k_address_settings[] = {"BackendServerAddr", "BackendServerIP",
                                          "BackendServerIP6"};
/* Room for a setting's value: an address, bracketed, with room to spare. */
const size_t k_setting_size = 64;

char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

/* Copies psz into psz_out (i_size bytes); false, with nothing written, when
 * it does not fit. */
bool CopyText(const char *psz, char *psz_out, size_t i_size)
{
    size_t i_len = strlen(psz);
    if (i_len >= i_size)
        return false;
    memcpy(psz_out, psz, i_len + 1);
    return true;
}

/* The configured backend, for an answer. */
void Configured(const myth_backends_t *p_backends, myth_backend_t *p_where)
{
    p_where->i_via = MYTH_VIA_CONFIGURED;
    /* The configured host came through the URL split, which bounds nothing:
     * one that does not fit is cut here; the callers point at the configured
     * backend through the host they hold themselves. */
    strncpy(p_where->sz_host, p_backends->psz_cfg_host, sizeof(p_where->sz_host) - 1);
    p_where->sz_host[sizeof(p_where->sz_host) - 1] = '\0';
    p_where->i_port = p_backends->i_cfg_port;
}

/* A port from a setting's value: decimal digits of 1 to 65535, else 0. */
int PortOf(const char *psz)
{
    if (!myth_IsDecimal(psz) || strlen(psz) > 5)
        return 0;
    int i_port = myth_atoi(psz);
    return i_port >= 1 && i_port <= 65535 ? i_port : 0;
}

/* The port of backend psz_name: its BackendServerPort setting when that is
 * a port, else the hint, else the default. *pb_cancelled is set when the
 * thread was cancelled during the question. */
int AskPort(myth_backends_t *p_backends, const char *psz_name, int i_port_hint,
            bool *pb_cancelled)
{
    char sz_value[k_setting_size];
    int i_port = 0;
    if (p_backends->fd != MYTH_NO_SOCKET &&
        myth_cmd_QuerySetting(p_backends->p_obj, p_backends->fd, psz_name, "BackendServerPort",
                              sz_value, sizeof(sz_value)) == 0)
        i_port = PortOf(sz_value);
    if (zem_testcancel())
        *pb_cancelled = true;
    if (i_port == 0)
        i_port = i_port_hint >= 1 && i_port_hint <= 65535 ? i_port_hint : MYTH_DEFAULT_PORT;
    return i_port;
}

/* Asks the configured backend for the address of psz_name; true with the
 * address (in its URL form) in psz_out when one of the settings holds a
 * numeric address. A value that is anything else is passed over. */
bool AskAddress(myth_backends_t *p_backends, const char *psz_name, char *psz_out, size_t i_size,
                bool *pb_cancelled)
{
    if (p_backends->fd == MYTH_NO_SOCKET)
        return false;
    for (const char *psz_setting : k_address_settings) {
        char sz_value[k_setting_size];
        bool b_answered = myth_cmd_QuerySetting(p_backends->p_obj, p_backends->fd, psz_name,
                                                psz_setting, sz_value, sizeof(sz_value)) == 0;
        if (zem_testcancel()) {
            *pb_cancelled = true;
            return false;
        }
        if (!b_answered)
            continue;
        if (myth_NumericAddress(sz_value, psz_out, i_size))
            return true;
        if (sz_value[0] != '\0')
            msg_Dbg(p_backends->p_obj, "the %s of backend %s is not an address: not used",
                    psz_setting, psz_name);
    }
    return false;
}

/* The answer for a name not asked about before (the questions of Find). */
void Look(myth_backends_t *p_backends, const char *psz_name, int i_port_hint,
          myth_backend_t *p_where, bool *pb_cancelled)
{
    zem_object_t *p_obj = p_backends->p_obj;
    if (myth_backends_Self(p_backends, psz_name) == MYTH_SELF_YES) {
        Configured(p_backends, p_where);
        return;
    }
    if (zem_testcancel()) {
        *pb_cancelled = true;
        return;
    }
    if (AskAddress(p_backends, psz_name, p_where->sz_host, sizeof(p_where->sz_host),
                   pb_cancelled)) {
        p_where->i_via = MYTH_VIA_SETTING;
        p_where->i_port = AskPort(p_backends, psz_name, i_port_hint, pb_cancelled);
        msg_Dbg(p_obj, "backend %s is at %s:%d, as %s:%d says", psz_name, p_where->sz_host,
                p_where->i_port, p_backends->psz_cfg_host, p_backends->i_cfg_port);
        return;
    }
    if (*pb_cancelled)
        return;
    /* A MythTV host name is what the backend's owner set: one that is no
     * host name (a label past 63 bytes, say) is not the resolver's to ask. */
    bool b_name = myth_IsHostName(psz_name);
    bool b_resolves = b_name && net_Resolves(p_obj, psz_name) == 0;
    if (zem_testcancel()) {
        *pb_cancelled = true;
        return;
    }
    if (b_resolves && CopyText(psz_name, p_where->sz_host, sizeof(p_where->sz_host))) {
        p_where->i_via = MYTH_VIA_RESOLVER;
        p_where->i_port = AskPort(p_backends, psz_name, i_port_hint, pb_cancelled);
        msg_Dbg(p_obj, "backend %s is reached by its name, port %d", psz_name, p_where->i_port);
        return;
    }
    Configured(p_backends, p_where);
    msg_Dbg(p_obj,
            "backend host %s %s and %s:%d names no address of it: its recordings are opened "
            "through %s:%d",
            psz_name, b_name ? "does not resolve" : "is no name to look up",
            p_backends->psz_cfg_host, p_backends->i_cfg_port, p_backends->psz_cfg_host,
            p_backends->i_cfg_port);
}

}  // namespace

/* ---- addresses and names ---- */

bool myth_SameNoCase(const char *psz, size_t i_len, const char *psz_b)
{
    for (size_t i = 0; i < i_len; i++) {
        if (psz_b[i] == '\0' || LowerAscii(psz[i]) != LowerAscii(psz_b[i]))
            return false;
    }
    return psz_b[i_len] == '\0';
}

bool myth_NumericAddress(const char *psz, char *psz_out, size_t i_size)
{
    if (psz == NULL)
        return false;
    /* inet_pton takes only the address, nothing around it: no blanks, no
     * zone, no port. */
    char sz_bare[INET6_ADDRSTRLEN];
    size_t i_len = strlen(psz);
    bool b_bracketed = i_len >= 2 && psz[0] == '[' && psz[i_len - 1] == ']';
    const char *psz_text = psz;
    if (b_bracketed) {
        if (i_len - 2 >= sizeof(sz_bare))
            return false;
        memcpy(sz_bare, psz + 1, i_len - 2);
        sz_bare[i_len - 2] = '\0';
        psz_text = sz_bare;
    }
    struct in_addr v4;
    struct in6_addr v6;
    bool b_v4 = !b_bracketed && inet_pton(AF_INET, psz_text, &v4) == 1;
    bool b_v6 = !b_v4 && inet_pton(AF_INET6, psz_text, &v6) == 1;
    if (!b_v4 && !b_v6)
        return false;
    /* Nobody is reached at the unspecified address, nor at its IPv4 form
     * written as IPv6 (::ffff:0.0.0.0), which a dual-stack socket takes for
     * 0.0.0.0. */
    if ((b_v4 && v4.s_addr == htonl(INADDR_ANY)) ||
        (b_v6 && (IN6_IS_ADDR_UNSPECIFIED(&v6) ||
                  (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 0 && v6.s6_addr[13] == 0 &&
                   v6.s6_addr[14] == 0 && v6.s6_addr[15] == 0))))
        return false;
    if (psz_out == NULL)
        return true;
    int i_written = b_v4 ? snprintf(psz_out, i_size, "%s", psz_text)
                         : snprintf(psz_out, i_size, "[%s]", psz_text);
    if (i_written < 0 || (size_t)i_written >= i_size) {
        if (i_size > 0)
            psz_out[0] = '\0';
        return false;
    }
    return true;
}

bool myth_IsFileName(const char *psz)
{
    if (psz == NULL || strcmp(psz, ".") == 0 || strcmp(psz, "..") == 0 ||
        strstr(psz, MYTH_SEP) != NULL)
        return false;
    size_t i_len = 0;
    for (const char *p = psz; *p != '\0'; p++, i_len++)
        if (*p <= ' ' || *p > '~' || *p == '/')
            return false;
    return i_len > 0 && i_len <= MYTH_FILE_NAME_MAX;
}

/* ---- path names ---- */

void myth_SplitPathName(const char *psz_path, myth_path_t *p_path)
{
    static const char k_scheme[] = "myth://";
    const size_t i_scheme = sizeof(k_scheme) - 1;
    if (psz_path == NULL)
        psz_path = "";
    p_path->psz_host = NULL;
    p_path->i_host = 0;
    p_path->i_port = 0;

    /* a shorter path name mismatches at its terminator, before its end */
    bool b_myth = true;
    for (size_t i = 0; i < i_scheme && b_myth; i++)
        b_myth = LowerAscii(psz_path[i]) == k_scheme[i];
    const char *psz_auth = b_myth ? psz_path + i_scheme : NULL;
    /* The file name follows the last slash; a myth:// URL without a slash
     * behind its host has none. Of anything else only the file name
     * counts. */
    const char *psz_slash = b_myth ? strchr(psz_auth, '/') : NULL;
    const char *psz_last = b_myth ? (psz_slash != NULL ? strrchr(psz_slash, '/') : NULL)
                                  : strrchr(psz_path, '/');
    p_path->psz_file = psz_last != NULL ? psz_last + 1 : b_myth ? NULL : psz_path;
    if (!myth_IsFileName(p_path->psz_file)) {
        p_path->psz_file = NULL;
        p_path->i_kind = MYTH_PATH_NO_FILE;
        return;
    }
    if (!b_myth) {
        p_path->i_kind = MYTH_PATH_FILE;
        return;
    }

    /* The host and port follow the login, if any; the authority ends at
     * psz_slash. */
    zem_url_authority_t auth = zem_UrlAuthority(psz_auth);
    size_t i_auth = auth.i_end - auth.i_host;
    psz_auth += auth.i_host;
    p_path->i_kind = MYTH_PATH_UNUSABLE;

    /* The host ends at the closing bracket of an IPv6 address, else at the
     * first colon; what follows it must be nothing or ":<port>". Two colons
     * without brackets (an IPv6 address written bare, as 0.23 and 0.24 do)
     * leave no port to tell from the address. */
    size_t i_host;
    if (i_auth > 0 && psz_auth[0] == '[') {
        const char *psz_close = (const char *)memchr(psz_auth, ']', i_auth);
        if (psz_close == NULL)
            return;
        i_host = (size_t)(psz_close - psz_auth) + 1;
    } else {
        const char *psz_colon = (const char *)memchr(psz_auth, ':', i_auth);
        i_host = psz_colon != NULL ? (size_t)(psz_colon - psz_auth) : i_auth;
    }
    if (i_host == 0 || i_host >= MYTH_BACKEND_HOST_SIZE)
        return;
    if (i_host < i_auth) {
        char sz_port[8];
        size_t i_digits = i_auth - i_host - 1;
        if (psz_auth[i_host] != ':' || i_digits == 0 || i_digits >= sizeof(sz_port))
            return;
        memcpy(sz_port, psz_auth + i_host + 1, i_digits);
        sz_port[i_digits] = '\0';
        p_path->i_port = PortOf(sz_port);
        if (p_path->i_port == 0)
            return;
    }

    char sz_host[MYTH_BACKEND_HOST_SIZE];
    memcpy(sz_host, psz_auth, i_host);
    sz_host[i_host] = '\0';
    if (myth_NumericAddress(sz_host, NULL, 0))
        p_path->i_kind = MYTH_PATH_ADDRESS;
    else if (myth_IsHostWord(sz_host))
        p_path->i_kind = MYTH_PATH_NAME;
    else
        return;
    p_path->psz_host = psz_auth;
    p_path->i_host = i_host;
}

/* ---- the look-up ---- */

void myth_backends_Init(myth_backends_t *p_backends, zem_object_t *p_obj, int fd,
                        const char *psz_cfg_host, int i_cfg_port)
{
    p_backends->p_obj = p_obj;
    p_backends->fd = fd;
    p_backends->psz_cfg_host = psz_cfg_host != NULL ? psz_cfg_host : "";
    p_backends->i_cfg_port = i_cfg_port;
    p_backends->i_self = MYTH_SELF_UNKNOWN;
    p_backends->b_self_asked = false;
    p_backends->sz_self[0] = '\0';
    p_backends->i_count = 0;
}

enum myth_self_e myth_backends_Self(myth_backends_t *p_backends, const char *psz_name)
{
    if (psz_name == NULL)
        return MYTH_SELF_NO;
    if (myth_SameNoCase(psz_name, strlen(psz_name), p_backends->psz_cfg_host))
        return MYTH_SELF_YES;
    if (!p_backends->b_self_asked && p_backends->fd != MYTH_NO_SOCKET) {
        p_backends->b_self_asked = true;
        if (myth_cmd_QueryHostname(p_backends->p_obj, p_backends->fd, p_backends->sz_self,
                                   sizeof(p_backends->sz_self)) == 0)
            p_backends->i_self = MYTH_SELF_YES;
    }
    if (p_backends->i_self != MYTH_SELF_YES)
        return MYTH_SELF_UNKNOWN;
    return myth_SameNoCase(psz_name, strlen(psz_name), p_backends->sz_self) ? MYTH_SELF_YES
                                                                          : MYTH_SELF_NO;
}

int myth_backends_Find(myth_backends_t *p_backends, const char *psz_name, int i_port_hint,
                       myth_backend_t *p_where)
{
    if (!myth_IsHostWord(psz_name) ||
        myth_SameNoCase(psz_name, strlen(psz_name), p_backends->psz_cfg_host)) {
        Configured(p_backends, p_where);
        return 0;
    }
    for (int i = 0; i < p_backends->i_count; i++) {
        const myth_backend_entry_t *p_entry = &p_backends->known[i];
        if (myth_SameNoCase(psz_name, strlen(psz_name), p_entry->sz_name)) {
            *p_where = p_entry->where;
            return 0;
        }
    }
    if (p_backends->i_count >= MYTH_BACKENDS_MAX) {
        Configured(p_backends, p_where);
        return 0;
    }

    myth_backend_entry_t *p_entry = &p_backends->known[p_backends->i_count];
    bool b_cancelled = false;
    Look(p_backends, psz_name, i_port_hint, &p_entry->where, &b_cancelled);
    if (b_cancelled)
        return ZEM_EGENERIC;
    /* myth_IsHostWord bounds the name to fit. */
    CopyText(psz_name, p_entry->sz_name, sizeof(p_entry->sz_name));
    p_backends->i_count++;
    *p_where = p_entry->where;
    return 0;
}

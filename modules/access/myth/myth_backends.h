/*
 * myth_backends.h: where the backends of a MythTV installation are, by their
 * MythTV host names (myth_backends.cpp).
 *
 * An installation has one master backend (the one users configure) and may
 * have slave backends, each with its own storage: the master's recording list
 * names every recording's backend by its MythTV host name, and file
 * transfers must go to that backend. Its address comes from the master's
 * settings of that host (BackendServerAddr, BackendServerIP,
 * BackendServerIP6, BackendServerPort); failing that, from the name itself
 * where the resolver knows it; failing that, the configured backend stands
 * in. The look-up holds the answers of one discovery pass or one stream
 * open, so every distinct name costs its questions once.
 *
 * The unit also reads the path names a backend lists: which backend and
 * which file they name.
 *
 * It owns no socket: it asks on the caller's connection to the configured
 * backend and never connects anywhere. It never hands out an address that
 * neither a backend nor the resolver gave, and never asks the resolver about
 * text that is not a host name. A MythTV host name is whatever the backend's
 * owner set, a name a resolver may refuse (a label longer than 63 bytes, for
 * instance): the settings place any that a command may carry.
 */
#ifndef MYTH_BACKENDS_H
#define MYTH_BACKENDS_H

#include "myth_common.h"

/* Distinct host names one look-up answers. A real installation has a
 * handful of backends; every name beyond these stands for the configured
 * backend unasked, since each question may take the network time limit. */
#define MYTH_BACKENDS_MAX 16
/* A MythTV host name that myth_IsHostWord takes (every host name that
 * myth_IsHostName takes among them), terminated. */
#define MYTH_HOST_WORD_SIZE 256
/* What a connection is made to: a host name, or a numeric address (an IPv6
 * one in brackets), terminated. */
#define MYTH_BACKEND_HOST_SIZE 256
/* The longest file name a path name may end in. */
#define MYTH_FILE_NAME_MAX 255

/* Where the answer for a backend came from. */
enum myth_backend_via_e {
    MYTH_VIA_CONFIGURED, /* the configured backend: the name is its own, or nothing else knew it */
    MYTH_VIA_SETTING,    /* the address (and port) the configured backend's settings give */
    MYTH_VIA_RESOLVER,   /* the host name itself, which the resolver knows */
};

/* Where a backend is to be reached. */
typedef struct myth_backend_t {
    enum myth_backend_via_e i_via;
    char sz_host[MYTH_BACKEND_HOST_SIZE]; /* as a URL writes it; for MYTH_VIA_CONFIGURED the
                                             configured host as its URL wrote it */
    int i_port;                           /* 1 to 65535 */
} myth_backend_t;

/* One name asked about, with its answer. */
typedef struct myth_backend_entry_t {
    char sz_name[MYTH_HOST_WORD_SIZE]; /* the MythTV host name as first asked */
    myth_backend_t where;
} myth_backend_entry_t;

/* Whether a name is the configured backend's own. */
enum myth_self_e { MYTH_SELF_YES, MYTH_SELF_NO, MYTH_SELF_UNKNOWN };

/* The look-up of one pass or one open. Lives on its user's stack; holds no
 * resource, so it needs no release. */
typedef struct myth_backends_t {
    zem_object_t *p_obj;        /* logs and host calls */
    int fd;                     /* playback connection to the configured backend, not owned;
                                   MYTH_NO_SOCKET: nobody is asked */
    const char *psz_cfg_host;   /* the configured backend's host as its URL wrote it, borrowed */
    int i_cfg_port;             /* and its port */
    enum myth_self_e i_self;    /* MYTH_SELF_UNKNOWN until QUERY_HOSTNAME was answered
                                   (MYTH_SELF_YES: sz_self holds the answer) */
    bool b_self_asked;          /* QUERY_HOSTNAME was sent (answered or not) */
    char sz_self[MYTH_HOST_WORD_SIZE]; /* the configured backend's MythTV host name */
    int i_count;                /* entries of known */
    myth_backend_entry_t known[MYTH_BACKENDS_MAX];
} myth_backends_t;

/* Starts a look-up that asks on fd (a playback connection to the
 * configured backend psz_cfg_host:i_cfg_port; both borrowed for the
 * look-up's life). Nothing is sent yet. */
void myth_backends_Init(myth_backends_t *p_backends, zem_object_t *p_obj, int fd,
                        const char *psz_cfg_host, int i_cfg_port);

/* Whether the backend named psz_name (a MythTV host name) is the
 * configured one: its host as configured (ASCII case ignored), or the name
 * it gives itself (QUERY_HOSTNAME, asked once per look-up). Unknown when
 * the name differs from the configured host and the configured backend did
 * not say its name. */
enum myth_self_e myth_backends_Self(myth_backends_t *p_backends, const char *psz_name);

/* Where the backend psz_name (a MythTV host name, terminated) is, into
 * *p_where; i_port_hint is the port a path name gave with the name (0:
 * none, 6543 then). The configured backend's own name, text that is no
 * MythTV host name (myth_IsHostWord) and names beyond MYTH_BACKENDS_MAX give
 * the configured backend without a question. Otherwise, once per distinct
 * name (ASCII case ignored): the configured backend's settings of that host,
 * the first of BackendServerAddr, BackendServerIP and BackendServerIP6 that
 * is a numeric address (nothing else is taken), with BackendServerPort (or
 * the hint); else, for a name a resolver may be asked (myth_IsHostName), the
 * name itself when the resolver knows it (a cancellation point), with the
 * port as before; else the configured backend. Returns 0;
 * ZEM_EGENERIC, with *p_where unwritten and nothing kept, when the calling
 * thread was cancelled during a question. */
int myth_backends_Find(myth_backends_t *p_backends, const char *psz_name, int i_port_hint,
                       myth_backend_t *p_where);

/* ---- addresses and names ---- */

/* True when psz (null: false) is a numeric address a connection may be made
 * to: a dotted IPv4 address, or an IPv6 address bare or in brackets, never
 * the unspecified address. Its form for a URL (IPv6 in brackets) goes to
 * psz_out (i_size bytes, terminated) when psz_out is not null; false when it
 * does not fit. */
bool myth_NumericAddress(const char *psz, char *psz_out, size_t i_size);

/* True when psz[0..i_len) equals the whole terminated psz_b, ASCII case
 * ignored (host names and schemes are case-insensitive). */
bool myth_SameNoCase(const char *psz, size_t i_len, const char *psz_b);

/* True when psz is a file name a path name may end in and a command may
 * carry: 1 to MYTH_FILE_NAME_MAX printable ASCII bytes other than blank and
 * '/', not "." or "..", without the protocol separator. */
bool myth_IsFileName(const char *psz);

/* ---- path names ---- */

/* What a listed path name says of where its file is. */
enum myth_path_kind_e {
    MYTH_PATH_ADDRESS,  /* a myth:// URL whose host is a numeric address */
    MYTH_PATH_NAME,     /* a myth:// URL whose host is a MythTV host name (myth_IsHostWord),
                           which need not be a name a resolver takes */
    MYTH_PATH_UNUSABLE, /* a myth:// URL without a host that could be asked about or connected
                           to (none, a bare IPv6 address, text that is no MythTV host name, a
                           port outside 1-65535 or not decimal) */
    MYTH_PATH_FILE,     /* not a myth:// URL: a file name, or a path of which only the file
                           name counts */
    MYTH_PATH_NO_FILE,  /* the path name ends in no file name (myth_IsFileName) */
};

/* A path name taken apart; views into the path name. */
typedef struct myth_path_t {
    enum myth_path_kind_e i_kind;
    const char *psz_host; /* MYTH_PATH_ADDRESS and MYTH_PATH_NAME: the host (an IPv6 address
                             with its brackets), not terminated; else null */
    size_t i_host;        /* its length */
    int i_port;           /* the port the URL names, 0 when none */
    const char *psz_file; /* every kind but MYTH_PATH_NO_FILE: the file name (what follows
                             the last '/'), terminated; else null */
} myth_path_t;

/* Takes the path name psz_path (null reads as empty) apart into *p_path:
 * "myth://[login@]host[:port]/[dirs/]file", the scheme in any case, or
 * anything else. */
void myth_SplitPathName(const char *psz_path, myth_path_t *p_path);

#endif

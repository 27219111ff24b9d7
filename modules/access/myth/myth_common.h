/*
 * myth_common.h: what every unit of the plug-in needs: the module's name and
 * messages, the no-socket value, the socket and reply guards, and the order
 * in which the test build reroutes the allocator. Every header of the
 * plug-in includes it first.
 *
 * Units, from the wire up, with the header that declares each:
 *   myth_proto.cpp   frames, reply tokens, the list walk, numbers and 64-bit
 *                    halves from the wire, counted arrays, the URL split
 *                    (myth_proto.h)
 *   myth_forms.cpp   the versions this client speaks: their tokens and one
 *                    record of forms per version band (commands, replies,
 *                    record layout) (myth_forms.h)
 *   myth_cmd.cpp     one function per backend exchange, in the settled
 *                    version's forms, and myth_Connect (connect, negotiate,
 *                    announce) (myth_cmd.h)
 *   myth_cmd_livetv.cpp  the live TV exchanges (tuners, the recorder, the
 *                    event connection's messages) (myth_cmd_livetv.h)
 *   myth_cmd_services.cpp, myth_breaks.cpp
 *                    the Services API and the byte offsets of breaks
 *                    (myth_services.h)
 *   myth_backends.cpp where the backends of an installation are, by their
 *                    MythTV host names, and what a listed path name names
 *                    (myth_backends.h)
 *   myth_transfer.cpp one file transfer of a stream: both connections,
 *                    the settled forms and the one read engine that asks
 *                    for blocks (myth_transfer.h)
 *   myth_livetv.cpp  live TV: the tuner, the chain of files and the event
 *                    connection, a source that moves the transfer from file
 *                    to file (myth_livetv.h)
 *   myth_access.cpp  the stream access module: picks the source, keeps a
 *                    recording's facts (myth_access.h)
 *   myth_sd.cpp      the library discovery and its probe (myth_sd.h)
 *   myth_channels.cpp the channel list discovery (myth_sd.h)
 *   myth_entry.cpp   the entry function and its two texts (myth_entry.h)
 * Units call each other one way: each calls only units listed before it
 * (the stream access module live TV, the transfer, the backends and the
 * breaks; live TV the transfer; the transfer the commands; the discoveries
 * the backends, the Services and the commands; the commands the forms, the
 * forms the frames). A unit includes the headers of the units it calls, and
 * a header only what its declarations need. Only the entry functions leave
 * the library. No unit above myth_cmd.cpp formats a command, reads a
 * reply's bytes or compares a version number: the stream and the discovery
 * ask the forms by meaning and the commands for plain values.
 *
 * The test build reroutes the allocator (myth_test_alloc.h) between the
 * system headers and the host's, so a unit or a header includes its system
 * headers before the plug-in's headers, and a host header only after them.
 */
#ifndef MYTH_COMMON_H
#define MYTH_COMMON_H

/* System headers first: the test build reroutes the allocator below them
 * (stdio.h and string.h declare asprintf and strdup, which it renames). */
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef MYTH_TEST_ALLOC
#include "myth_test_alloc.h"
#endif

#include "zem_common.h"
#include "zem_network.h"

#define MODULE_STRING "access_myth"

#define msg_Info(o, ...) msg_Generic(o, ZEM_MSG_INFO, MODULE_STRING, __VA_ARGS__)
#define msg_Err(o, ...) msg_Generic(o, ZEM_MSG_ERR, MODULE_STRING, __VA_ARGS__)
#define msg_Warn(o, ...) msg_Generic(o, ZEM_MSG_WARN, MODULE_STRING, __VA_ARGS__)
#define msg_Dbg(o, ...) msg_Generic(o, ZEM_MSG_DBG, MODULE_STRING, __VA_ARGS__)

/* No socket: what every socket field and guard holds while not open, and
 * what every function that opens one returns when it could not. */
#define MYTH_NO_SOCKET (-1)

/* ---- guards: one owner for a socket, one for a reply buffer ----
 * Stack-only, move-free helpers of the units' functions; they never appear
 * in a record or in a signature. */

/* A socket this function owns: closed when the guard goes, unless it was
 * handed over with release(). */
struct myth_socket_guard {
    int fd = MYTH_NO_SOCKET;
    myth_socket_guard() = default;
    explicit myth_socket_guard(int fd_owned) : fd(fd_owned) {}
    myth_socket_guard(const myth_socket_guard &) = delete;
    myth_socket_guard &operator=(const myth_socket_guard &) = delete;
    ~myth_socket_guard()
    {
        if (fd != MYTH_NO_SOCKET)
            closesocket(fd);
    }
    /* The socket, now the caller's; the guard holds none afterwards. */
    int release()
    {
        int fd_owned = fd;
        fd = MYTH_NO_SOCKET;
        return fd_owned;
    }
};

/* A reply buffer from myth_ReadCommand (or a command that hands one over),
 * freed when the guard goes. */
struct myth_reply_guard {
    char *psz = NULL; /* marked reply buffer, or null */
    int i_len = 0;    /* its payload length */
    myth_reply_guard() = default;
    myth_reply_guard(const myth_reply_guard &) = delete;
    myth_reply_guard &operator=(const myth_reply_guard &) = delete;
    ~myth_reply_guard() { free(psz); }
};

#endif

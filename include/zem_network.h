/*
 * zem_network.h: TCP connections of the host core.
 *
 * Every blocking operation waits at most the host's network time limit and
 * fails at once when its thread has been cancelled. A read or write that timed
 * out or was cancelled marks its socket failed: every later call on it fails.
 */
#ifndef ZEM_NETWORK_H
#define ZEM_NETWORK_H

#include "zem_common.h"

#include <sys/socket.h>

ZEM_EXTERN_C_BEGIN

/* Transport layer security session; the plug-in always passes null. */
typedef struct zem_tls zem_tls_t;

#define ZEM_SOCK_STREAM 1
#define ZEM_IPPROTO_TCP 6

/* Connects to host (a name, a numeric address, or a bracketed IPv6 address)
 * and port, trying every address of a name in turn. A port outside 1-65535
 * fails. Returns the socket (never below 3), or -1. */
ZEM_API int net_Connect(zem_object_t *p_this, const char *psz_host, int i_port, int i_type,
                        int i_protocol);
#define net_Connect(o, h, p, t, pr) net_Connect(ZEM_OBJECT(o), h, p, t, pr)
#define net_ConnectTCP(o, h, p) net_Connect(o, h, p, ZEM_SOCK_STREAM, ZEM_IPPROTO_TCP)

/* Reads up to i_len bytes (all of them when b_waitall). Returns the number
 * read, 0 at the end of the stream, or a negative value on failure, time-out
 * or cancellation. */
ZEM_API ssize_t net_Read(zem_object_t *p_this, int fd, zem_tls_t *p_tls, void *p_buf,
                         size_t i_len, bool b_waitall);
#define net_Read(o, fd, tls, b, l, w) net_Read(ZEM_OBJECT(o), fd, tls, b, l, w)

/* The deadline of an exchange that starts now: the host's read time limit
 * from now, on the network's own monotonic clock (not mdate's). Not a
 * network call. */
ZEM_API int64_t net_Deadline(zem_object_t *p_this);
#define net_Deadline(o) net_Deadline(ZEM_OBJECT(o))

/* Reads up to i_len bytes as net_Read without b_waitall does, but no wait
 * lasts past i_deadline (from net_Deadline), so that the reads of one
 * exchange share one time limit however the peer paces its bytes. A wait
 * that reaches the deadline is a time-out: the socket is marked failed. */
ZEM_API ssize_t net_ReadBefore(zem_object_t *p_this, int fd, void *p_buf, size_t i_len,
                               int64_t i_deadline);
#define net_ReadBefore(o, fd, b, l, d) net_ReadBefore(ZEM_OBJECT(o), fd, b, l, d)
/* Waits until at least one of the i_fds sockets of pi_fds (1 to 8 of them)
 * has bytes to read, has reached the end of its stream or has failed.
 * Returns a mask of the ready ones (bit i for pi_fds[i], never 0), or a
 * negative value on failure, time-out or cancellation; a time-out or a
 * cancellation marks every one of the sockets failed, as a read's does. */
ZEM_API int net_Wait(zem_object_t *p_this, const int *pi_fds, int i_fds);
#define net_Wait(o, fds, n) net_Wait(ZEM_OBJECT(o), fds, n)
/* Waits as net_Wait does, but no longer than until i_deadline (from
 * net_Deadline), so that the waits of one exchange share one time limit;
 * reaching it is a time-out, as net_Wait's limit is. */
ZEM_API int net_WaitBefore(zem_object_t *p_this, const int *pi_fds, int i_fds,
                           int64_t i_deadline);
#define net_WaitBefore(o, fds, n, d) net_WaitBefore(ZEM_OBJECT(o), fds, n, d)
/* Waits as net_WaitBefore does, but for at most i_ms milliseconds: when
 * they pass first with no socket ready it returns 0 and marks nothing (a
 * look that the caller repeats while it has other things to watch). */
ZEM_API int net_WaitAWhile(zem_object_t *p_this, const int *pi_fds, int i_fds,
                           int64_t i_deadline, int i_ms);
#define net_WaitAWhile(o, fds, n, d, ms) net_WaitAWhile(ZEM_OBJECT(o), fds, n, d, ms)

/* Writes the whole formatted text. Returns the number of bytes written, or a
 * negative value on failure. */
ZEM_API ssize_t net_Printf(zem_object_t *p_this, int fd, zem_tls_t *p_tls,
                           const char *psz_fmt, ...) ZEM_FORMAT(4, 5);
#define net_Printf(o, fd, tls, ...) net_Printf(ZEM_OBJECT(o), fd, tls, __VA_ARGS__)

/* Writes exactly i_len bytes. Returns i_len or a negative value. */
ZEM_API ssize_t net_Write(zem_object_t *p_this, int fd, zem_tls_t *p_tls, const void *p_buf,
                          size_t i_len);
#define net_Write(o, fd, tls, b, l) net_Write(ZEM_OBJECT(o), fd, tls, b, l)

/* Flags of zem_getnameinfo (the host's values, not the system's). */
#define ZEM_NI_MAXNUMERICHOST 64
#define ZEM_NI_NUMERICHOST 0x02

/* Turns a socket address into text (at most i_hostlen bytes with the
 * terminator) and its port (when pi_port is not null). Returns 0 or an
 * error. With ZEM_NI_NUMERICHOST no lookup ever happens. */
ZEM_API int zem_getnameinfo(const struct sockaddr *p_sa, int i_salen, char *psz_host,
                            int i_hostlen, int *pi_port, int i_flags);

/* Tells whether a host name resolves, within the network time limit; a
 * cancellation point. 0 when it resolves, an error code otherwise. */
ZEM_API int net_Resolves(zem_object_t *p_this, const char *psz_host);
#define net_Resolves(o, h) net_Resolves(ZEM_OBJECT(o), h)

/* Closes a socket. */
ZEM_API int closesocket(int fd);

ZEM_EXTERN_C_END

#endif

/*
 * zem_http.h: HTTP GET and POST of the host core.
 *
 * One request, one answer held in memory. The host's network time limits and
 * the calling thread's cancellation apply as they do to sockets: the connect
 * waits at most the connect limit, and the answer may go silent for at most
 * the read limit; once the thread is cancelled the call returns its failure
 * at once. Only http:// URLs are fetched; names are resolved by the host's
 * resolver, never through a proxy. A redirect is followed only to the same
 * host and port (at most a few times); any other redirect fails the request.
 */
#ifndef ZEM_HTTP_H
#define ZEM_HTTP_H

#include "zem_common.h"

ZEM_EXTERN_C_BEGIN

/* The largest body the host keeps: a larger answer fails the request. */
#define ZEM_HTTP_MAX_BODY (4 * 1024 * 1024)

/* Fetches psz_url with GET, sending psz_accept (may be null: none) as its
 * Accept header. i_max_body caps the body (0 or more than ZEM_HTTP_MAX_BODY:
 * ZEM_HTTP_MAX_BODY).
 * Returns 0 when an answer of status 200 to 299 arrived whole: *pp_body
 * then holds its *pi_body bytes followed by one zero byte (from malloc; the
 * caller frees it). Returns -1 on every other outcome (a connect that failed
 * or timed out, silence beyond the read limit, cancellation, a body over the
 * cap, a redirect off the host, another status, lack of memory, an injected
 * fault), with *pp_body null and *pi_body 0. *pi_status (may be null) gets
 * the answer's HTTP status either way, 0 when none came. The reason is
 * logged at debug level on p_this. */
ZEM_API int http_Get(zem_object_t *p_this, const char *psz_url, const char *psz_accept,
                     size_t i_max_body, char **pp_body, size_t *pi_body, int *pi_status);
#define http_Get(o, u, a, m, b, l, s) http_Get(ZEM_OBJECT(o), u, a, m, b, l, s)

/* A request beyond a plain GET. Texts are borrowed for the call. */
typedef struct zem_http_request_t {
    const char *psz_method;        /* "GET" or "POST" (null: GET); no other is made */
    const char *psz_accept;        /* the Accept header, null: any */
    const char *psz_authorization; /* the Authorization header's value, null: none */
    const char *p_form;            /* POST: the body, sent as it is (null: empty) */
    size_t i_form;                 /* its bytes */
} zem_http_request_t;

/* Makes the request p_req of psz_url. The limits, the cap, cancellation and
 * redirects are those of http_Get (a POST follows no redirect: the redirect
 * is its answer). Neither the Authorization value nor the form is ever
 * logged. Unlike http_Get, returns 0 for every answer that arrived whole,
 * whatever its status, with its body (an error page too) as http_Get gives
 * it, and its status in *pi_status; -1 when no answer arrived whole (the
 * failures of http_Get but another status), *pp_body null, *pi_body 0. */
ZEM_API int http_Request(zem_object_t *p_this, const char *psz_url,
                         const zem_http_request_t *p_req, size_t i_max_body, char **pp_body,
                         size_t *pi_body, int *pi_status);
#define http_Request(o, u, r, m, b, l, s) http_Request(ZEM_OBJECT(o), u, r, m, b, l, s)

ZEM_EXTERN_C_END

#endif

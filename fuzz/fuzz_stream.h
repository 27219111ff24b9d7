/*
 * fuzz_stream.h: the host side of the stream targets (fuzz_open, fuzz_live).
 *
 * The host objects of one stream, released when they go, and the priming
 * open that brings into the socket count whatever the host creates once (a
 * thread's cancellation event, say). Header only: it calls the plug-in's
 * InOpen and InClose, which the targets link.
 */
#ifndef FUZZ_STREAM_H
#define FUZZ_STREAM_H

#include "fuzz_support.h"
#include "myth_access.h"
#include "zem_host.h"

#include <string>

namespace fz {

/* An input "<scheme>://<path>" and its access object opened through the
 * shortcut scheme; both released when the object goes. */
struct StreamObjects {
    input_thread_t *p_input;
    access_t *p_access;
    StreamObjects(const char *psz_scheme, const std::string &path)
    {
        p_input = zh_input_new((std::string(psz_scheme) + "://" + path).c_str());
        p_access = zh_access_new(p_input, psz_scheme, path.c_str());
        FZ_CHECK(p_input != NULL && p_access != NULL, "host objects");
    }
    ~StreamObjects()
    {
        zem_object_release(ZEM_OBJECT(p_access));
        zem_object_release(ZEM_OBJECT(p_input));
    }
    StreamObjects(const StreamObjects &) = delete;
    StreamObjects &operator=(const StreamObjects &) = delete;
};

/* The host as the stream targets run it: no name is ever looked up (only
 * numeric loopback addresses are connected to), a short network time limit,
 * the test clock. Then the target's backend, never freed. */
inline Backend *stream_host_setup()
{
    zh_resolver_filter([](const std::string &) { return false; });
    zh_network_timeout(50, 5000);
    zh_clock_set(1000000);
    Backend *p_backend = new Backend();
    /* The replies name backends to move to: every connect stays on the
     * loopback backend, whatever address or port they name. */
    const int i_port = p_backend->port();
    zh_connect_filter(
        [i_port](const std::string &host, int port) { return host == "127.0.0.1" && port == i_port; });
    return p_backend;
}

/* Opens and closes one stream of psz_scheme://path against an empty run of
 * the backend; then the process's socket count, the baseline of every
 * input. */
inline int prime_socket_count(Backend *p_backend, const char *psz_scheme, const std::string &path)
{
    {
        StreamObjects s(psz_scheme, path);
        p_backend->start({});
        if (InOpen(ZEM_OBJECT(s.p_access)) == 0)
            InClose(ZEM_OBJECT(s.p_access));
        p_backend->stop();
    }
    return open_sockets();
}

}  // namespace fz

#endif

/*
 * core_thread.cpp: threads, cooperative cancellation and the host clock.
 *
 * Every thread started with zem_clone gets an eventfd that zem_cancel makes
 * readable; every blocking host call polls it beside its own descriptor, so a
 * cancelled thread leaves whatever host call it is in at once and every later
 * one fails immediately. Nothing here uses pthread_cancel or unwinds a thread
 * by force. The test clock replaces mdate and turns mwait into a jump of the
 * clock; network time limits stay in real time.
 */
#include "core_internal.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <new>

struct zem_thread {
    pthread_t handle;
    void *(*pf_entry)(void *);
    void *p_data;
    std::atomic<bool> b_cancelled{false};
    int fd_cancel = -1;               /* eventfd, readable once cancelled */
    std::mutex lock;
    std::condition_variable done_cv;
    bool b_done = false;              /* the body has returned */
    void *p_result = nullptr;
};

namespace {

thread_local zem_thread *tls_self = nullptr;
thread_local std::vector<zem_thread_t> *tls_clone_record = nullptr;

std::atomic<bool> g_test_clock{false};
std::atomic<int64_t> g_test_now{0};

void *thread_body(void *p_arg)
{
    zem_thread *p_th = static_cast<zem_thread *>(p_arg);
    tls_self = p_th;
    void *p_result = p_th->pf_entry(p_th->p_data);
    {
        std::lock_guard<std::mutex> guard(p_th->lock);
        p_th->p_result = p_result;
        p_th->b_done = true;
    }
    p_th->done_cv.notify_all();
    return p_result;
}

} // namespace

mtime_t zc_real_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (mtime_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int zc_cancel_fd(void)
{
    return tls_self != nullptr ? tls_self->fd_cancel : -1;
}

bool zc_cancelled(void)
{
    return tls_self != nullptr && tls_self->b_cancelled.load();
}

int zc_wait(int fd, short i_events, int i_timeout_ms, short *pi_revents)
{
    if (zc_cancelled())
        return -2;
    struct pollfd fds[2];
    nfds_t n = 0;
    /* the index of a descriptor added to the set, -1 for none */
    auto add = [&fds, &n](int fd_add, short i_add_events) {
        if (fd_add < 0)
            return -1;
        fds[n].fd = fd_add;
        fds[n].events = i_add_events;
        fds[n].revents = 0;
        return (int)n++;
    };
    int i_fd_index = add(fd, i_events);
    int i_cancel_index = add(zc_cancel_fd(), POLLIN);
    mtime_t i_deadline = i_timeout_ms >= 0 ? zc_real_now() + (mtime_t)i_timeout_ms * 1000 : 0;
    for (;;) {
        int i_wait = -1;
        if (i_timeout_ms >= 0) {
            mtime_t i_left = i_deadline - zc_real_now();
            if (i_left < 0)
                i_left = 0;
            /* round up so that a wait never ends before its deadline */
            i_wait = (int)((i_left + 999) / 1000);
        }
        int i_ret = poll(fds, n, i_wait);
        if (i_ret < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (i_cancel_index >= 0 && fds[i_cancel_index].revents != 0)
            return -2;
        if (zc_cancelled())
            return -2;
        if (i_fd_index >= 0 && fds[i_fd_index].revents != 0) {
            if (pi_revents != nullptr)
                *pi_revents = fds[i_fd_index].revents;
            return 1;
        }
        if (i_ret == 0 && (i_timeout_ms < 0 || zc_real_now() >= i_deadline))
            return 0;
    }
}

void zh_clone_record_begin(std::vector<zem_thread_t> *p_list)
{
    tls_clone_record = p_list;
}

void zh_clone_record_end(void)
{
    tls_clone_record = nullptr;
}

int zem_clone(zem_thread_t *p_handle, void *(*pf_entry)(void *), void *p_data, int i_priority)
{
    (void)i_priority;
    if (p_handle == nullptr || pf_entry == nullptr)
        return ZEM_EGENERIC;
    if (zc_alloc_fault())
        return ZEM_ENOMEM;
    zem_thread *p_th = new (std::nothrow) zem_thread;
    if (p_th == nullptr)
        return ZEM_ENOMEM;
    p_th->pf_entry = pf_entry;
    p_th->p_data = p_data;
    p_th->fd_cancel = zc_fd_above_stdio(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (p_th->fd_cancel < 0) {
        delete p_th;
        return ZEM_EGENERIC;
    }
    if (tls_clone_record != nullptr) {
        try {
            tls_clone_record->push_back(p_th);
        } catch (...) {
            close(p_th->fd_cancel);
            delete p_th;
            return ZEM_ENOMEM;
        }
    }
    if (pthread_create(&p_th->handle, nullptr, thread_body, p_th) != 0) {
        if (tls_clone_record != nullptr)
            tls_clone_record->pop_back();
        close(p_th->fd_cancel);
        delete p_th;
        return ZEM_EGENERIC;
    }
    *p_handle = p_th;
    return 0;
}

void zem_cancel(zem_thread_t thread)
{
    if (thread == nullptr)
        return;
    thread->b_cancelled.store(true);
    uint64_t i_one = 1;
    /* the counter only ever grows, so the descriptor stays readable */
    ssize_t i_ret = write(thread->fd_cancel, &i_one, sizeof(i_one));
    (void)i_ret;
}

void zem_join(zem_thread_t thread, void **pp_result)
{
    if (thread == nullptr)
        return;
    void *p_result = nullptr;
    /* a thread cannot wait for its own end; its handle stays valid */
    if (pthread_equal(thread->handle, pthread_self()) ||
        pthread_join(thread->handle, &p_result) != 0)
        return;
    if (pp_result != nullptr)
        *pp_result = p_result;
    close(thread->fd_cancel);
    delete thread;
}

bool zem_testcancel(void)
{
    return zc_cancelled();
}

bool zh_thread_wait_done(zem_thread_t thread, mtime_t i_timeout)
{
    if (thread == nullptr)
        return false;
    std::unique_lock<std::mutex> guard(thread->lock);
    if (i_timeout < 0)
        i_timeout = 0;
    return thread->done_cv.wait_for(guard, std::chrono::microseconds(i_timeout),
                                    [thread] { return thread->b_done; });
}

/* ---- clock ---- */

mtime_t mdate(void)
{
    if (g_test_clock.load())
        return g_test_now.load();
    return zc_real_now();
}

void mwait(mtime_t deadline)
{
    if (zc_cancelled())
        return;
    if (g_test_clock.load()) {
        int64_t i_now = g_test_now.load();
        while (i_now < deadline && !g_test_now.compare_exchange_weak(i_now, deadline)) {
        }
        return;
    }
    for (;;) {
        mtime_t i_left = deadline - zc_real_now();
        if (i_left <= 0)
            return;
        /* waits in slices that fit an int of milliseconds */
        mtime_t i_ms = (i_left + 999) / 1000;
        if (i_ms > 1000000)
            i_ms = 1000000;
        if (zc_wait(-1, 0, (int)i_ms, nullptr) == -2)
            return;
    }
}

void zh_clock_set(mtime_t i_now)
{
    g_test_now.store(i_now);
    g_test_clock.store(true);
}

void zh_clock_advance(mtime_t i_delta)
{
    if (!g_test_clock.load()) {
        g_test_now.store(zc_real_now());
        g_test_clock.store(true);
    }
    g_test_now.fetch_add(i_delta);
}

void zh_clock_real(void)
{
    g_test_clock.store(false);
}

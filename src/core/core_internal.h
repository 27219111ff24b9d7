/*
 * core_internal.h: what the units of libzemcore share and nobody else sees.
 *
 * The private part of every host object (references, variables, and the
 * lists an input, a discovery or a probe keeps), the record behind
 * input_thread_t and input_item_t, the calling thread's cancellation state,
 * the one wait primitive every blocking host call goes through, the fault
 * counters and the settings lookup. It declares no exported function.
 */
#ifndef ZEM_CORE_INTERNAL_H
#define ZEM_CORE_INTERNAL_H

#include "zem_host.h"

#include <stdarg.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

/* One variable of an object. */
struct zc_var {
    int i_type;          /* ZEM_VAR_* base type (without the inherit flag) */
    int64_t i_int;
    bool b_bool;
    double f_float;
    std::string str;     /* the value of a string variable */
    void *p_address;
};

/* The host core's private part of every object. */
struct zem_object_internals {
    std::atomic<long> i_refs{1};
    std::mutex lock;                       /* guards everything below */
    std::map<std::string, zc_var> vars;
    /* an input's */
    input_item_t *p_item = nullptr;        /* one reference held */
    std::vector<zh_info_entry> infos;
    std::vector<double> positions;
    double f_position = 0.0;
    /* a discovery's: one reference held on each */
    std::vector<input_item_t *> sd_items;
    /* a probe's */
    std::vector<zh_probe_entry> probe_entries;
};

/* The input record; it is nothing but an object header to the modules. */
struct input_thread_t {
    zem_object_t obj;
};

/* A playlist item. */
struct input_item_t {
    std::atomic<long> i_refs{1};
    std::mutex lock;
    std::string uri, name;
    mtime_t i_duration = -1;
    int i_type = ITEM_TYPE_UNKNOWN;
    std::vector<std::string> options;
    std::vector<std::pair<int, std::string>> meta; /* in the order first set */
};

/* ---- threads and waiting (core_thread.cpp) ---- */
/* The calling thread's cancellation event (an eventfd that becomes readable
 * once the thread is cancelled), or -1 for a thread not started by zem_clone. */
int zc_cancel_fd(void);
bool zc_cancelled(void);
/* Waits until fd (which may be -1) has one of the poll events, at most
 * i_timeout_ms of real time (negative: no limit), waking at once when the
 * calling thread is or becomes cancelled.
 * Returns 1 when ready (*pi_revents set when not null), 0 on time-out,
 * -2 when cancelled, -1 when poll failed. */
int zc_wait(int fd, short i_events, int i_timeout_ms, short *pi_revents);
/* Real monotonic time in microseconds, whatever the test clock says. */
mtime_t zc_real_now(void);

/* ---- network (core_net.cpp) ---- */
/* A descriptor the core just made (socket, eventfd, file), moved to 3 or
 * above when it came out as 0, 1 or 2: a program started with stdin,
 * stdout or stderr closed would otherwise write its recording, its
 * messages or its prompts into a socket or an eventfd of ours. The low one
 * is closed; the flags of the open file (O_NONBLOCK) stay, and the new
 * descriptor is close-on-exec. Returns the descriptor, or -1 (fd closed,
 * errno set) when no higher one is free; -1 stays -1. */
int zc_fd_above_stdio(int fd);
/* Puts the read and connect time limits back to their start values. */
void zc_network_defaults(void);
/* The numeric addresses of a host (a name, numeric text or a bracketed IPv6
 * address) as the host's resolver gives them (replacement, filter, system;
 * abandoned at the connect limit or a cancellation). False when there are
 * none. */
bool zc_resolve_texts(const char *psz_host, int i_port, std::vector<std::string> *p_texts);
/* Record what a network call met, as the socket calls do. */
void zc_note_timeout(int i_limit_ms);
void zc_note_peer_close(void);
/* The current read and connect time limits, milliseconds. */
int zc_read_limit_ms(void);
int zc_connect_limit_ms(void);

/* ---- faults (core_alloc.cpp) ---- */
/* Counts one allocation; true when this one is to fail. */
bool zc_alloc_fault(void);
/* Counts one network call; true when this one is to fail. */
bool zc_net_fault(void);

/* ---- items (core_item.cpp) ---- */
/* A fresh item with one reference (psz_name null: the URI is its name), or
 * null on lack of memory. */
input_item_t *zc_item_new(const char *psz_uri, const char *psz_name, mtime_t i_duration,
                          int i_type);
void zc_item_hold(input_item_t *p_item);
/* A copy of what an item holds; an empty view (duration -1) for null. */
zh_item_view zc_item_view(input_item_t *p_item);

/* ---- settings (core_var.cpp) ---- */
/* The value of the setting psz_name when it exists with a type that fits
 * i_type (ZEM_VAR_*); strings land in *p_str. */
bool zc_setting_get(const char *psz_name, int i_type, int64_t *pi_val, std::string *p_str);
/* Sets every setting that a registered configuration item names and that is
 * not set yet to that item's default (core_registry.cpp gives the items). */
void zc_settings_fill(const std::vector<zh_config_item> &items);

/* ---- messages (core_message.cpp) ---- */
/* Formats into *p_out; false on lack of memory or a format error (*p_out
 * may then hold anything). */
bool zc_format(std::string *p_out, const char *psz_fmt, va_list args);
void zc_log(zem_object_t *p_obj, int i_level, const char *psz_fmt, ...) ZEM_FORMAT(3, 4);

#endif

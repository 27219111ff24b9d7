/*
 * zem_host.h: the host side of libzemcore.
 *
 * What the zem program and the tests use to play the host: create inputs,
 * access objects, discoveries and probes; set settings; read back what a
 * module told the host (information entries, item names and metadata,
 * position requests, discovered items, messages); load plug-ins and look at
 * the module registry; learn which threads a module started; replace the
 * clock and the name resolver; make the Nth network call or allocation fail;
 * set the network time limits; put all of that back for the next test.
 * Driving modules the way a player does is the zem program's player
 * (src/host/zem_player.h).
 *
 * This header is C++ and is never seen by a plug-in.
 */
#ifndef ZEM_HOST_H
#define ZEM_HOST_H

#include "zem_access.h"
#include "zem_common.h"
#include "zem_http.h"
#include "zem_input.h"
#include "zem_network.h"
#include "zem_plugin.h"
#include "zem_services_discovery.h"
#include "zem_threads.h"

#include <functional>
#include <string>
#include <vector>

/* ---- settings: the values that inheriting variables take ---- */
ZEM_API void zh_setting_set_int(const char *psz_name, int64_t i_value);
ZEM_API void zh_setting_set_string(const char *psz_name, const char *psz_value); /* null unsets */
ZEM_API void zh_setting_unset(const char *psz_name);
ZEM_API void zh_settings_clear(void);
/* The memory of modules' facts (zem_memo.h): cleared; read from a file
 * (0, or -1 when it cannot be read: the memory is unchanged); written to
 * one when it changed since it was read or written (0, or -1 on failure). */
ZEM_API void zh_memo_clear(void);
ZEM_API int zh_memo_load(const char *psz_path);
ZEM_API int zh_memo_save(const char *psz_path);
/* Settings start from the defaults of the registered configuration items;
 * this loads them (zh_plugin_load does it too). */
ZEM_API void zh_settings_load_defaults(void);

/* ---- objects (each starts with one reference; zem_object_release drops it) ---- */
ZEM_API input_thread_t *zh_input_new(const char *psz_uri);
/* An access object under p_input (which may be null: no input above it). */
ZEM_API access_t *zh_access_new(input_thread_t *p_input, const char *psz_access,
                                const char *psz_path);
ZEM_API services_discovery_t *zh_sd_new(const char *psz_name);
ZEM_API zem_object_t *zh_probe_new(void);

/* ---- what modules told the host ---- */
struct zh_info_entry {
    std::string category, name, value;
};
struct zh_item_view {
    std::string uri, name;
    mtime_t duration;             /* microseconds, -1 when unknown */
    int type;                     /* input_item_type_e */
    std::vector<std::pair<int, std::string>> meta; /* (zem_meta_type_t, value) in the order set */
};
ZEM_API std::vector<zh_info_entry> zh_input_infos(input_thread_t *p_input);
ZEM_API input_item_t *zh_input_item(input_thread_t *p_input);
ZEM_API zh_item_view zh_item_view_of(input_item_t *p_item);
/* The value of one meta of an item, or "" with *pb_set false when not set. */
ZEM_API std::string zh_item_meta(input_item_t *p_item, int i_meta, bool *pb_set = nullptr);
/* Position requests (INPUT_SET_POSITION) made on an input, oldest first; taking
 * them clears the list. */
ZEM_API std::vector<double> zh_input_take_positions(input_thread_t *p_input);
/* Items added to a discovery, in the order added. */
ZEM_API std::vector<zh_item_view> zh_sd_items(services_discovery_t *p_sd);
/* Discoveries announced to a probe: (name with its chain, long name, category). */
struct zh_probe_entry {
    std::string name, longname;
    int category;
};
ZEM_API std::vector<zh_probe_entry> zh_probe_entries(zem_object_t *p_probe);

/* ---- messages ---- */
struct zh_message {
    std::string module;
    int level;  /* ZEM_MSG_* */
    std::string text;
};
/* Keeps every message in memory from now on (tests); clear drops them. */
ZEM_API void zh_messages_capture(bool b_on);
ZEM_API std::vector<zh_message> zh_messages(void);
ZEM_API void zh_messages_clear(void);
/* ---- text from outside, made safe for a terminal or a log ---- */
/* The length of the valid UTF-8 sequence at text[i] (1 for ASCII) with its
 * code point in *p_cp, or 0 when the bytes there are none (overlong forms,
 * surrogates, values past U+10FFFF, a sequence cut off). */
ZEM_API size_t zh_utf8_sequence(const std::string &text, size_t i, uint32_t *p_cp);
/* True for a code point a terminal or a line-oriented reader may act on:
 * C0, DEL, C1 (U+0080-U+009F), the line and paragraph separators U+2028
 * and U+2029, and the bidirectional controls (U+061C, U+200E, U+200F,
 * U+202A-U+202E, U+2066-U+2069). */
ZEM_API bool zh_is_control(uint32_t cp);
/* text with every control character made visible as '?': C0 and DEL, C1 as
 * single bytes (0x80-0x9F outside a valid sequence) and in UTF-8,
 * U+2028/U+2029 and the bidirectional controls. Other bytes, valid or not, stay as they are. Every message
 * the default sink and the log file print goes through it. */
ZEM_API std::string zh_visible_text(const std::string &text);

/* Default sink: stderr for levels the verbosity allows (0: errors and warnings,
 * 1: and information, 2: and debug), "<module> <level>: <text>". */
ZEM_API void zh_set_verbosity(int i_verbosity);
/* While held, the lines the stderr sink would print are kept in order
 * instead (at most ZH_HELD_MAX; later ones are counted, not kept); taking
 * them empties the store. A program that prints them only when it fails
 * stays quiet on success. */
enum { ZH_HELD_MAX = 200 };
struct zh_held_lines {
    std::vector<std::string> lines; /* "<module> <level>: <text>", as the sink writes them */
    long i_dropped;                 /* lines beyond ZH_HELD_MAX */
};
ZEM_API void zh_messages_hold(bool b_on);
ZEM_API zh_held_lines zh_messages_take_held(void);
ZEM_API int zh_set_log_file(const char *psz_path); /* every level; 0 or -1 */

/* ---- clock, resolver, time limits, faults ---- */
/* A test clock: mdate returns it, mwait advances it to the deadline. */
ZEM_API void zh_clock_set(mtime_t i_now);
ZEM_API void zh_clock_advance(mtime_t i_delta);
ZEM_API void zh_clock_real(void);
/* Replaces the name resolver: the function gets a host name and returns true
 * when it may be resolved by the system (false: the lookup fails at once);
 * an empty function restores the system resolver. */
ZEM_API void zh_resolver_filter(std::function<bool(const std::string &)> filter);
/* Replaces name resolution entirely: the function blocks (cooperatively) and
 * returns numeric addresses, or an empty list for failure. */
ZEM_API void zh_resolver_replace(
    std::function<std::vector<std::string>(const std::string &)> resolver);
/* Lets a connect go only to the addresses the function takes: it gets the
 * numeric text of each address (an IPv6 one without brackets) and the port,
 * and false makes that attempt fail at once. Tests whose peers choose the
 * addresses (fuzz targets) keep every connect on their own listener with
 * it. An empty function lets every connect go. */
ZEM_API void zh_connect_filter(std::function<bool(const std::string &, int)> filter);
ZEM_API void zh_network_timeout(int i_read_ms, int i_connect_ms);
/* What the network calls of this process met since the last take (which
 * clears it): reads, writes and connects that waited out their time limit,
 * and reads or writes that found the connection closed or reset by the peer.
 * Cancelled calls are not counted. */
struct zh_net_events {
    long i_timeouts;
    long i_peer_closes;
    int i_timeout_ms;   /* the limit of the last call that timed out, 0 when none */
    /* Why the last connect that failed did, as a clause ("127.0.0.1 port 5
     * refused the connection", "the name x does not resolve"); "" when none
     * failed. A cancelled connect leaves it as it was. */
    std::string connect_error;
};
ZEM_API zh_net_events zh_net_events_take(void);
/* Makes the Nth network call from now on fail (1-based; 0 turns it off).
 * Network calls: net_Connect, net_Read, net_Printf, net_Write, zem_getnameinfo, http_Get. */
ZEM_API void zh_fault_net_at(long i_nth);
ZEM_API long zh_net_calls(void);
/* Makes the Nth http_Get from now on fail before it sends anything
 * (1-based; 0 turns it off); each http_Get also counts as one network call
 * of zh_fault_net_at. */
ZEM_API void zh_fault_http_at(long i_nth);
ZEM_API long zh_http_calls(void);
/* Makes the Nth allocation from now on fail, counting the host core's own and
 * the plug-in test build's (zh_test_malloc & co). 0 turns it off. */
ZEM_API void zh_fault_alloc_at(long i_nth);
ZEM_API long zh_alloc_calls(void);
/* The allocator of the plug-in's test build. */
extern "C" {
ZEM_API void *zh_test_malloc(size_t);
ZEM_API void *zh_test_calloc(size_t, size_t);
ZEM_API void *zh_test_realloc(void *, size_t);
ZEM_API char *zh_test_strdup(const char *);
ZEM_API char *zh_test_strndup(const char *, size_t);
ZEM_API int zh_test_asprintf(char **, const char *, ...) ZEM_FORMAT(2, 3);
ZEM_API int zh_test_vasprintf(char **, const char *, va_list) ZEM_FORMAT(2, 0);
}

/* ---- threads ---- */
/* Waits until the thread's body has returned, at most i_timeout microseconds
 * of real time. True when it has. */
ZEM_API bool zh_thread_wait_done(zem_thread_t thread, mtime_t i_timeout);
/* From begin to end, every handle zem_clone gives out on the calling thread
 * is appended to *p_list (which the caller owns and keeps alive until end),
 * so that whoever opens a module learns which workers the open started. */
ZEM_API void zh_clone_record_begin(std::vector<zem_thread_t> *p_list);
ZEM_API void zh_clone_record_end(void);

/* ---- module registry and loader ---- */
struct zh_module {
    module_t *p_module;            /* the registry's handle */
    std::string name;              /* own name, or the plug-in's for a submodule */
    std::string shortname, description, capability;
    int score;
    std::vector<std::string> shortcuts;
    int (*pf_open)(zem_object_t *);
    void (*pf_close)(zem_object_t *);
    bool b_submodule;
};
struct zh_config_item {
    int type;                      /* CONFIG_* code */
    std::string name;              /* "" for hints */
    bool b_has_default;
    int64_t i_default;             /* integer items and hints */
    std::string psz_default;       /* string items, when b_has_default */
    std::string short_text, long_text;
    bool b_advanced, b_persistent;
    bool b_private;                /* its value is never shown (a password) */
};
struct zh_plugin {
    std::string path;
    void *p_handle;                /* dlopen handle, null for a linked-in entry */
    std::string copyright, license;
    int i_entry_result;
};
/* Runs an entry function against a fresh plug-in record in the registry
 * (used for plug-ins linked into a test). Returns the entry's result. */
ZEM_API int zh_plugin_register(zem_entry_fn pf_entry, const char *psz_name);
/* Loads a plug-in library, finds its three functions by name, calls the entry
 * function. 0 on success; on failure *ppsz_error says why. */
ZEM_API int zh_plugin_load(const char *psz_path, std::string *p_error);
/* Loads every .so of a folder (in name order) that exports the entry function;
 * libraries without it are skipped. Returns the count loaded. */
ZEM_API int zh_plugin_load_dir(const char *psz_dir, std::string *p_error);
ZEM_API std::vector<zh_plugin> zh_plugins(void);
ZEM_API std::vector<zh_module> zh_modules(void);
ZEM_API std::vector<zh_config_item> zh_config_items(void);
/* Drops every registered plug-in and module (unloads libraries). */
ZEM_API void zh_registry_clear(void);
/* Makes the Nth zem_plugin_set call from now on fail (tests of the entry). */
ZEM_API void zh_fault_plugin_set_at(long i_nth);
/* Makes zem_plugin_set refuse ZEM_MODULE_SHORTCUT with this text. */
ZEM_API void zh_refuse_shortcut(const char *psz_shortcut);
/* The access module whose shortcut is psz_scheme, or null. */
ZEM_API const zh_module *zh_find_access(const char *psz_scheme);
/* The module of a capability whose name (own or plug-in's) is psz_name. */
ZEM_API const zh_module *zh_find_module(const char *psz_capability, const char *psz_name);

/* ---- tests ---- */
/* Puts every process-wide knob of the core back to its start state: no
 * plug-in or module registered (libraries unloaded), no setting, no refused
 * shortcut, no pending fault of an allocation, a network call or a
 * zem_plugin_set call, the real clock, the system resolver, the default
 * network time limits (30 s to read or write, 10 s to connect), the network
 * events record taken, messages neither captured, held nor kept, verbosity 0 and no
 * log file. A suite that wants other values sets them after this call. */
ZEM_API void zh_reset_for_tests(void);

#endif

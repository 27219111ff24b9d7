/*
 * zem_player.cpp: the zem program's player (see zem_player.h).
 *
 * Everything here goes through the host core's host-side interface
 * (zem_host.h): module callbacks are called with objects the core made,
 * messages of the modules are captured around an open or a discovery pass so
 * that the last error can say why it failed, and the core's record of
 * network events says why a connect failed, or why when a module logged
 * nothing. The bytes of a
 * recording go out exactly as the module returns them.
 */
#include "zem_player.h"

#include "zem_settings.h"
#include "zem_text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

/* Where a zem built in ZEM_BUILD_BIN_DIR finds its plug-ins, and where an
 * installed one does, relative to its own folder. */
#ifndef ZEM_BUILD_BIN_DIR
#define ZEM_BUILD_BIN_DIR ""
#endif
#ifndef ZEM_PLUGIN_BUILD_DIR
#define ZEM_PLUGIN_BUILD_DIR ""
#endif
#ifndef ZEM_PLUGIN_REL_DIR
#define ZEM_PLUGIN_REL_DIR "../lib/zem/plugins"
#endif

namespace {

/* ---- what the modules said ---- */

/* Runs body with the modules' messages captured from an empty list and the
 * network events record taken first, so both tell of body alone. Returns the
 * last error-level message body brought (the nearest to where it gave up),
 * or "". The capture is off and the list empty afterwards; the network
 * events stay recorded. */
template <typename F> std::string watched(F body)
{
    zh_messages_clear();
    zh_messages_capture(true);
    zh_net_events_take();
    body();
    std::string last;
    for (const zh_message &m : zh_messages())
        if (m.level == ZEM_MSG_ERR)
            last = m.text;
    zh_messages_capture(false);
    zh_messages_clear();
    return last;
}

/* Why the network calls since the last take failed, as the user should read
 * it, or "" when no connect failed, none timed out and no peer went away. A
 * failed connect says it all; a time-out says more than a close that
 * followed it. *pb_connect tells a failed connect. */
std::string network_reason(bool *pb_connect = nullptr)
{
    zh_net_events e = zh_net_events_take();
    if (pb_connect != nullptr)
        *pb_connect = !e.connect_error.empty();
    if (!e.connect_error.empty())
        return e.connect_error;
    if (e.i_timeouts > 0)
        return "the backend did not answer within " + std::to_string(e.i_timeout_ms) + " ms";
    if (e.i_peer_closes > 0)
        return "the backend closed the connection";
    return std::string();
}

/* network_reason in parentheses after a space, or "" when it says nothing. */
std::string network_suffix()
{
    std::string why = network_reason();
    return why.empty() ? why : " (" + why + ")";
}

/* The cause of a failure that a module explained with module_error (its
 * last error line, "" when none), from the network events since the last
 * take: a connect that failed names the cause alone; otherwise the module's
 * line, with what the network met in parentheses. "" when neither tells. */
std::string failure_cause(const std::string &module_error)
{
    bool b_connect;
    std::string net_why = network_reason(&b_connect);
    if (b_connect || module_error.empty())
        return net_why.empty() ? module_error : net_why;
    return net_why.empty() ? module_error : module_error + " (" + net_why + ")";
}

/* ---- discovery ---- */

/* Every key and value of a configuration chain "{k=v,k2="v 2"}", in order;
 * a malformed chain gives what could be read of it. */
void chain_values(const std::string &chain,
                  std::vector<std::pair<std::string, std::string>> *p_out)
{
    size_t i = 0, n = chain.size();
    while (i < n) {
        while (i < n && (chain[i] == ',' || chain[i] == ' ' || chain[i] == '{'))
            i++;
        size_t i_key = i;
        while (i < n && chain[i] != '=' && chain[i] != ',' && chain[i] != '}')
            i++;
        std::string key = chain.substr(i_key, i - i_key);
        std::string value;
        if (i < n && chain[i] == '=') {
            i++;
            if (i < n && chain[i] == '"') {
                i++;
                while (i < n && chain[i] != '"') {
                    if (chain[i] == '\\' && i + 1 < n)
                        i++;
                    value += chain[i++];
                }
                if (i < n)
                    i++;  /* the closing quote */
            } else {
                while (i < n && chain[i] != ',' && chain[i] != '}')
                    value += chain[i++];
            }
        }
        if (!key.empty())
            p_out->emplace_back(key, value);
        if (i < n && chain[i] == '}')
            break;
        if (i == i_key)
            i++;  /* never stand still on a stray byte */
    }
}

/* Real monotonic time in microseconds. */
mtime_t real_now(void)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* ---- streams ---- */

/* Calls a module's control callback with a variadic list. */
int access_control(access_t *p_access, int i_query, ...)
{
    if (p_access->pf_control == nullptr)
        return ZEM_EGENERIC;
    va_list ap;
    va_start(ap, i_query);
    int i_ret = p_access->pf_control(p_access, i_query, ap);
    va_end(ap);
    return i_ret;
}

/* A text the module may have left null: true and a copy when set, false and
 * "" when not. */
bool copy_text(const char *psz, std::string *p_out)
{
    *p_out = psz != nullptr ? psz : "";
    return psz != nullptr;
}

/* Copies of the module's titles. False when the query failed; the copies the
 * module handed over are released on every path. */
bool get_titles(access_t *p_access, std::vector<zem::title_view> *p_out)
{
    input_title_t **pp_title = nullptr;
    int i_count = 0, i_title_offset = 0, i_seekpoint_offset = 0;
    int i_ret = access_control(p_access, ACCESS_GET_TITLE_INFO, &pp_title, &i_count,
                               &i_title_offset, &i_seekpoint_offset);
    if (pp_title != nullptr) {
        for (int i = 0; i < i_count; i++) {
            input_title_t *t = pp_title[i];
            if (t == nullptr)
                continue;
            if (i_ret == ZEM_SUCCESS) {
                zem::title_view v;
                v.b_name = copy_text(t->psz_name, &v.name);
                v.b_menu = t->b_menu;
                v.i_length = t->i_length;
                v.i_size = t->i_size;
                for (int k = 0; t->seekpoint != nullptr && k < t->i_seekpoint; k++) {
                    const seekpoint_t *p = t->seekpoint[k];
                    if (p == nullptr)
                        continue;
                    zem::seekpoint_view pv;
                    pv.b_name = copy_text(p->psz_name, &pv.name);
                    pv.i_byte_offset = p->i_byte_offset;
                    pv.i_time_offset = p->i_time_offset;
                    pv.i_level = p->i_level;
                    pv.i_source = p->i_source;
                    v.points.push_back(pv);
                }
                p_out->push_back(v);
            }
            zem_input_title_Delete(t);
        }
        free(pp_title);
    }
    return i_ret == ZEM_SUCCESS;
}

bool is_dir(const std::string &path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const zh_config_item *find_config(const std::vector<zh_config_item> &items, const std::string &name)
{
    for (const zh_config_item &c : items)
        if (!c.name.empty() && c.name == name &&
            (c.type == CONFIG_ITEM_STRING || c.type == CONFIG_ITEM_INTEGER))
            return &c;
    return nullptr;
}

/* One setting checked against the registered items (its type) and the
 * value rules (zem::setting_value_ok) and, when b_apply, set. */
bool check_against(const std::vector<zh_config_item> &items, const std::string &name,
                   const std::string &value, bool b_apply, std::string *p_why)
{
    const zh_config_item *c = find_config(items, name);
    if (c == nullptr) {
        *p_why = "no module has a setting " + name;
        return false;
    }
    int64_t i;
    if (!zem::setting_value_ok(name, name, c->type == CONFIG_ITEM_INTEGER, value, &i, p_why))
        return false;
    if (!b_apply)
        return true;
    if (c->type == CONFIG_ITEM_INTEGER)
        zh_setting_set_int(name.c_str(), i);
    else
        zh_setting_set_string(name.c_str(), value.c_str());
    return true;
}

/* The real path of a folder, or "" when it has none. */
std::string real_dir(const std::string &path)
{
    if (!is_dir(path))
        return std::string();
    std::unique_ptr<char, void (*)(void *)> real(realpath(path.c_str(), nullptr), free);
    return real ? std::string(real.get()) : std::string();
}

/* The plug-in folder of the tree this program belongs to: the build tree's
 * when it runs from the folder it was built in, otherwise the one beside its
 * installed bin/ folder. "" when its own path cannot be read. */
std::string own_plugin_dir(void)
{
    char sz[4096];
    ssize_t n = readlink("/proc/self/exe", sz, sizeof(sz) - 1);
    if (n <= 0)
        return std::string();
    sz[n] = '\0';
    std::string exe(sz);
    std::string dir = exe.substr(0, exe.rfind('/'));
    std::string real = real_dir(dir);
    if (!real.empty() && real == real_dir(ZEM_BUILD_BIN_DIR))
        return ZEM_PLUGIN_BUILD_DIR;
    return dir + "/" + ZEM_PLUGIN_REL_DIR;
}

} // namespace

/* ---- discovery ---- */

namespace {
/* Opens the discovery module p_found under name with the chain's variables
 * set, waits at most i_wait for the workers its open started, closes it. */
zh_discovery_result run_discovery_module(const zh_module *p_found, const std::string &name,
                                         const std::vector<std::pair<std::string, std::string>> &chain,
                                         mtime_t i_wait);
} // namespace

zh_discovery_result zh_run_discovery(mtime_t i_wait)
{
    zh_discovery_result result;
    result.b_opened = false;
    result.b_done = false;

    std::vector<zh_module> probes;
    for (const zh_module &mod : zh_modules())
        if (mod.capability == "services probe" && mod.pf_open != nullptr)
            probes.push_back(mod);
    zem_object_t *p_probe = zh_probe_new();
    if (p_probe == nullptr) {
        result.error = "out of memory";
        return result;
    }
    for (const zh_module &probe : probes) {
        probe.pf_open(p_probe);
        if (probe.pf_close != nullptr)
            probe.pf_close(p_probe);
    }
    std::vector<zh_probe_entry> entries = zh_probe_entries(p_probe);
    zem_object_release(p_probe);
    if (entries.empty()) {
        result.error = "no services discovery was announced";
        return result;
    }

    /* "name{key=value,...}": the name picks the module, the chain sets
     * variables on the discovery object */
    const std::string &announced = entries.front().name;
    size_t i_brace = announced.find('{');
    std::string name = announced.substr(0, i_brace);
    std::vector<std::pair<std::string, std::string>> chain;
    if (i_brace != std::string::npos)
        chain_values(announced.substr(i_brace), &chain);

    const zh_module *p_found = zh_find_module("services_discovery", name.c_str());
    if (p_found == nullptr || p_found->pf_open == nullptr) {
        result.error = "no services discovery module named \"" + name + "\"";
        return result;
    }
    return run_discovery_module(p_found, name, chain, i_wait);
}

zh_discovery_result zh_run_discovery_named(const std::string &shortname, mtime_t i_wait)
{
    for (const zh_module &mod : zh_modules())
        if (mod.capability == "services_discovery" && mod.shortname == shortname &&
            mod.pf_open != nullptr)
            return run_discovery_module(&mod, mod.name, {}, i_wait);
    zh_discovery_result result;
    result.b_opened = false;
    result.b_done = false;
    result.error = "no services discovery module \"" + shortname + "\"";
    return result;
}

namespace {

zh_discovery_result run_discovery_module(const zh_module *p_found, const std::string &name,
                                         const std::vector<std::pair<std::string, std::string>> &chain,
                                         mtime_t i_wait)
{
    zh_discovery_result result;
    result.b_opened = false;
    result.b_done = false;
    int (*pf_open)(zem_object_t *) = p_found->pf_open;
    void (*pf_close)(zem_object_t *) = p_found->pf_close;

    services_discovery_t *p_sd = zh_sd_new(name.c_str());
    if (p_sd == nullptr) {
        result.error = "out of memory";
        return result;
    }
    for (const auto &kv : chain) {
        zem_value_t val;
        val.psz_string = const_cast<char *>(kv.second.c_str());
        var_SetChecked(p_sd, kv.first.c_str(), ZEM_VAR_STRING, val);
    }

    std::vector<zem_thread_t> threads;
    zh_clone_record_begin(&threads);
    int i_ret = pf_open(&p_sd->obj);
    zh_clone_record_end();
    if (i_ret != 0) {
        result.error = "the services discovery \"" + name + "\" failed to open (" +
                       std::to_string(i_ret) + ")";
        zem_object_release(p_sd);
        return result;
    }
    result.b_opened = true;

    mtime_t i_deadline = real_now() + (i_wait > 0 ? i_wait : 0);
    bool b_done = true;
    for (zem_thread_t thread : threads) {
        mtime_t i_left = i_deadline - real_now();
        if (!zh_thread_wait_done(thread, i_left > 0 ? i_left : 0))
            b_done = false;
    }
    result.b_done = b_done;
    if (pf_close != nullptr)
        pf_close(&p_sd->obj);
    result.items = zh_sd_items(p_sd);
    zem_object_release(p_sd);
    return result;
}

} // namespace

namespace zem {

bool write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

/* ---- plug-ins and settings ---- */

int load_plugins(const std::string &plugin_path, std::string *p_why)
{
    /* (folder, named by the user) */
    std::vector<std::pair<std::string, bool>> dirs;
    if (!plugin_path.empty())
        dirs.emplace_back(plugin_path, true);
    const char *psz_env = getenv("ZEM_PLUGIN_PATH");
    std::string env = psz_env != nullptr ? psz_env : "";
    for (size_t i = 0; i < env.size();) {
        size_t j = env.find(':', i);
        if (j == std::string::npos)
            j = env.size();
        if (j > i)
            dirs.emplace_back(env.substr(i, j - i), true);
        i = j + 1;
    }
    dirs.emplace_back(own_plugin_dir(), false);

    std::vector<std::string> seen;
    int i_total = 0;
    bool b_refused = false;
    for (const auto &d : dirs) {
        std::string real = real_dir(d.first);
        if (!real.empty() && std::find(seen.begin(), seen.end(), real) != seen.end())
            continue;
        seen.push_back(real);
        std::string error;
        int n = real.empty() ? 0 : zh_plugin_load_dir(real.c_str(), &error);
        i_total += n;
        if (n > 0)
            continue;
        if (real.empty())
            error = "no such folder";
        if (!p_why->empty())
            *p_why += "; ";
        *p_why += d.first + ": " + (error.empty() ? "no plug-in in it" : error);
        /* A folder the user named must hold a plug-in. */
        b_refused = b_refused || d.second;
    }
    return b_refused ? 0 : i_total;
}

bool check_setting(const std::string &name, const std::string &value, bool b_apply,
                   std::string *p_why)
{
    return check_against(zh_config_items(), name, value, b_apply, p_why);
}

std::vector<std::string> apply_settings(const run_settings &run)
{
    std::vector<std::string> warnings;
    std::vector<zh_config_item> items = zh_config_items();
    std::string path = settings_path();
    if (!path.empty()) {
        std::vector<std::pair<std::string, std::string>> stored;
        std::vector<int> malformed;
        std::string error;
        if (!settings_read(path, &stored, &error, &malformed))
            warnings.push_back("cannot read the settings: " + error);
        for (int i_line : malformed)
            warnings.push_back(path + ":" + std::to_string(i_line) +
                               ": ignored: not a NAME=VALUE line");
        for (const auto &kv : stored) {
            std::string why;
            if (!check_against(items, kv.first, kv.second, true, &why))
                warnings.push_back(path + ": ignored: " + why);
        }
    }
    if (run.b_backend_url)
        zh_setting_set_string("mythbackend-url", run.backend_url.c_str());
    if (run.b_caching)
        zh_setting_set_int("myth-caching", run.i_caching);
    if (run.b_groups)
        zh_setting_set_string("myth-groups", run.groups.c_str());
    return warnings;
}

registry_view registry(void)
{
    registry_view view;
    view.plugins = zh_plugins();
    view.modules = zh_modules();
    view.items = zh_config_items();
    return view;
}

/* ---- streams ---- */

struct stream {
    input_thread_t *p_input = nullptr;
    access_t *p_access = nullptr;
    zh_module module{};
    bool b_open = false;
};

void stream_close(stream *s)
{
    if (s == nullptr)
        return;
    if (s->b_open && s->module.pf_close != nullptr)
        s->module.pf_close(ZEM_OBJECT(s->p_access));
    if (s->p_access != nullptr)
        zem_object_release(s->p_access);
    if (s->p_input != nullptr)
        zem_object_release(s->p_input);
    delete s;
}

stream *stream_open(const std::string &url, std::string *p_error)
{
    std::string scheme, rest;
    if (!split_scheme(url, &scheme, &rest)) {
        *p_error = "not a URL: '" + redact_url(url) +
                   "' (a recording is named like myth://HOST[:PORT]/FILE)";
        return nullptr;
    }
    const zh_module *m = zh_find_access(scheme.c_str());
    if (m == nullptr || m->pf_open == nullptr) {
        std::string known;
        for (const zh_module &mod : zh_modules())
            if (mod.capability == "access")
                for (const std::string &sc : mod.shortcuts)
                    known += (known.empty() ? "" : ", ") + sc + "://";
        *p_error = "no module takes " + scheme + ":// URLs (" +
                   (known.empty() ? "no access module is loaded" : "known: ") + known + ")";
        return nullptr;
    }
    stream_ptr s(new stream);
    s->module = *m;
    s->p_input = zh_input_new(url.c_str());
    if (s->p_input != nullptr)
        s->p_access = zh_access_new(s->p_input, scheme.c_str(), rest.c_str());
    if (s->p_access == nullptr) {
        *p_error = "out of memory opening " + redact_url(url);
        return nullptr;
    }
    s->p_access->p_module = s->module.p_module;
    int i_ret = ZEM_EGENERIC;
    std::string why = watched([&]() { i_ret = s->module.pf_open(ZEM_OBJECT(s->p_access)); });
    if (i_ret != ZEM_SUCCESS) {
        /* What the open met on the network stays recorded when it succeeds:
         * a reply lost during it can end the stream later. A module that
         * fails on a silent or vanished backend may log nothing at error
         * level; the host then knows best what happened. */
        why = failure_cause(why);
        if (why.empty())
            why = i_ret == ZEM_ENOMEM ? "out of memory"
                                      : "the module could not open it (-v shows what it did)";
        *p_error = "cannot open " + redact_url(url) + ": " + why;
        return nullptr;
    }
    s->b_open = true;
    return s.release();
}

stream_facts stream_describe(stream *s)
{
    static const int QUERIES[ABILITY_COUNT] = {ACCESS_CAN_SEEK, ACCESS_CAN_FASTSEEK,
                                               ACCESS_CAN_PAUSE, ACCESS_CAN_CONTROL_PACE};
    stream_facts facts;
    facts.item = zh_item_view_of(zh_input_item(s->p_input));
    facts.infos = zh_input_infos(s->p_input);
    facts.i_size = s->p_access->info.i_size;
    for (size_t i = 0; i < ABILITY_COUNT; i++) {
        bool b = false;
        facts.b_can[i] = access_control(s->p_access, QUERIES[i], &b) == ZEM_SUCCESS && b;
    }
    facts.i_pts_delay = 0;
    facts.b_pts = access_control(s->p_access, ACCESS_GET_PTS_DELAY, &facts.i_pts_delay) ==
                  ZEM_SUCCESS;
    get_titles(s->p_access, &facts.titles);
    int64_t i_duration = -1;
    if (access_control(s->p_access, ACCESS_GET_LENGTH, &i_duration) == ZEM_SUCCESS &&
        i_duration >= 0)
        facts.i_duration = i_duration;
    facts.b_media = access_control(s->p_access, ACCESS_GET_MEDIA, &facts.media) == ZEM_SUCCESS;
    if (facts.b_media) {
        /* The names are the module's: ended within their arrays here. */
        facts.media.psz_vcodec[sizeof(facts.media.psz_vcodec) - 1] = '\0';
        facts.media.psz_acodec[sizeof(facts.media.psz_acodec) - 1] = '\0';
    }
    facts.resume = stream_resume(s);
    return facts;
}

resume_view stream_resume(stream *s)
{
    resume_view r;
    int64_t i_byte = 0, i_time = -1;
    int i_source = 0;
    if (access_control(s->p_access, ACCESS_GET_RESUME, &i_byte, &i_time, &i_source) ==
            ZEM_SUCCESS &&
        i_byte >= 0) {
        r.b_has = true;
        r.i_byte = i_byte;
        r.i_time = i_time;
        r.i_source = i_source;
    }
    return r;
}

std::vector<byte_range> skip_ranges(const std::vector<title_view> &titles, int i_what,
                                    uint64_t i_size)
{
    std::vector<byte_range> ranges;
    auto collect = [&](const title_view &t, const char *psz_start, const char *psz_end) {
        for (size_t k = 0; k < t.points.size(); k++) {
            const seekpoint_view &p = t.points[k];
            if (!p.b_name || p.name != psz_start || p.i_byte_offset < 0 ||
                (uint64_t)p.i_byte_offset >= i_size)
                continue;
            uint64_t i_to = i_size;
            for (size_t j = k + 1; j < t.points.size(); j++) {
                const seekpoint_view &q = t.points[j];
                if (q.b_name && q.name == psz_end && q.i_byte_offset >= p.i_byte_offset) {
                    i_to = std::min<uint64_t>((uint64_t)q.i_byte_offset, i_size);
                    break;
                }
            }
            if (i_to > (uint64_t)p.i_byte_offset)
                ranges.push_back({(uint64_t)p.i_byte_offset, i_to});
        }
    };
    for (const title_view &t : titles) {
        if ((i_what & SKIP_COMMERCIALS) && t.b_name && t.name == "Cuts")
            collect(t, "Commercial", "Show");
        if ((i_what & SKIP_CUTS) && t.b_name && t.name == "Cut list")
            collect(t, "Cut", "Keep");
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const byte_range &a, const byte_range &b) { return a.i_from < b.i_from; });
    std::vector<byte_range> joined;
    for (const byte_range &r : ranges) {
        if (!joined.empty() && r.i_from <= joined.back().i_to)
            joined.back().i_to = std::max(joined.back().i_to, r.i_to);
        else
            joined.push_back(r);
    }
    return joined;
}

bool stream_start_at_time(stream *s, const std::string &url, int64_t i_time, std::string *p_error)
{
    access_t *p_access = s->p_access;
    int64_t i_byte = -1, i_key_time = -1;
    int i_ret = ZEM_EGENERIC;
    std::string why = watched([&]() {
        i_ret = access_control(p_access, ACCESS_GET_TIME_BYTE, i_time, &i_byte, &i_key_time);
    });
    std::string at = format_printf("%lld.%03lld s", (long long)(i_time / 1000000),
                                   (long long)(i_time % 1000000 / 1000));
    if (i_ret != ZEM_SUCCESS || i_byte < 0) {
        why = failure_cause(why);
        *p_error = "cannot start " + redact_url(url) + " at " + at + ": " +
                   (why.empty() ? std::string("the module does not map time to bytes") : why);
        return false;
    }
    if ((uint64_t)i_byte > p_access->info.i_size) {
        *p_error = format_printf("the key frame for %s lies past the end of %s (byte %lld of %llu)",
                                 at.c_str(), redact_url(url).c_str(), (long long)i_byte,
                                 (unsigned long long)p_access->info.i_size);
        return false;
    }
    if (p_access->pf_seek == nullptr || p_access->pf_seek(p_access, i_byte) != ZEM_SUCCESS) {
        *p_error = format_printf("seeking to byte %lld for %s failed%s", (long long)i_byte,
                                 at.c_str(), network_suffix().c_str());
        return false;
    }
    return true;
}

bool stream_start(stream *s, const std::string &url, int64_t i_seekpoint, int64_t i_seek,
                  std::vector<title_view> *p_titles, std::string *p_error)
{
    access_t *p_access = s->p_access;
    if (p_access->pf_read == nullptr) {
        *p_error = "the module of " +
                   (s->module.shortcuts.empty() ? std::string("this") : s->module.shortcuts[0]) +
                   ":// gives no byte stream";
        return false;
    }
    get_titles(p_access, p_titles);

    if (i_seekpoint >= 0) {
        size_t i_points = p_titles->empty() ? 0 : (*p_titles)[0].points.size();
        zh_input_take_positions(s->p_input);
        if (access_control(p_access, ACCESS_SET_SEEKPOINT, (int)i_seekpoint) != ZEM_SUCCESS) {
            *p_error = format_printf("%s has no seekpoint %lld (it has %zu)",
                                     redact_url(url).c_str(), (long long)i_seekpoint, i_points);
            return false;
        }
        std::vector<double> positions = zh_input_take_positions(s->p_input);
        if (positions.empty()) {
            *p_error = format_printf("the module made no position request for seekpoint %lld",
                                     (long long)i_seekpoint);
            return false;
        }
        double f_byte = positions.back() * (double)p_access->info.i_size;
        if (!std::isfinite(f_byte) || f_byte < 0 || f_byte >= 9.2e18) {
            *p_error = format_printf(
                  "seekpoint %lld lies at no byte of the stream (position %g of %llu bytes)",
                  (long long)i_seekpoint, positions.back(),
                  (unsigned long long)p_access->info.i_size);
            return false;
        }
        int64_t i_byte = (int64_t)llround(f_byte);
        if (p_access->pf_seek == nullptr || p_access->pf_seek(p_access, i_byte) != ZEM_SUCCESS) {
            *p_error = format_printf("seeking to seekpoint %lld (byte %lld) failed",
                                     (long long)i_seekpoint, (long long)i_byte);
            return false;
        }
    }
    if (i_seek >= 0) {
        if ((uint64_t)i_seek > p_access->info.i_size) {
            *p_error = format_printf("byte %lld lies past the end of %s (%llu bytes)",
                                     (long long)i_seek, redact_url(url).c_str(),
                                     (unsigned long long)p_access->info.i_size);
            return false;
        }
        if (p_access->pf_seek == nullptr || p_access->pf_seek(p_access, i_seek) != ZEM_SUCCESS) {
            /* Why, when the network says (a closed or silent backend). */
            *p_error = format_printf("seeking to byte %lld failed%s", (long long)i_seek,
                                     network_suffix().c_str());
            return false;
        }
    }
    return true;
}

stream_where stream_position(stream *s)
{
    return stream_where{s->p_access->info.i_pos, s->p_access->info.i_size,
                        s->p_access->info.i_seekpoint};
}

copy_end stream_copy(stream *s, const std::string &url, int fd, const std::string &out_name,
                     int64_t i_read_size, const copy_limits &limits, const progress_fn &progress,
                     uint64_t *pi_written, std::string *p_error)
{
    const int64_t i_max_bytes = limits.i_max_bytes;
    const auto t_start = std::chrono::steady_clock::now();
    access_t *p_access = s->p_access;
    std::unique_ptr<uint8_t, void (*)(void *)> buffer((uint8_t *)malloc((size_t)i_read_size),
                                                      free);
    *pi_written = 0;
    if (!buffer) {
        *p_error = format_printf("out of memory for a read buffer of %lld bytes",
                                 (long long)i_read_size);
        return copy_end::failed;
    }

    uint64_t &i_written = *pi_written;
    ssize_t i_read = 0;
    bool b_limit = false;
    size_t i_skip = 0; /* the first range that may still lie ahead */
    for (;;) {
        size_t i_want = (size_t)i_read_size;
        /* Over a range to leave out, and never into one. */
        uint64_t i_at = p_access->info.i_pos;
        while (i_skip < limits.skips.size() && limits.skips[i_skip].i_to <= i_at)
            i_skip++;
        if (i_skip < limits.skips.size() && limits.skips[i_skip].i_from <= i_at) {
            uint64_t i_to = limits.skips[i_skip].i_to;
            if (i_to >= p_access->info.i_size) {
                b_limit = true;
                break;
            }
            if (p_access->pf_seek == nullptr ||
                p_access->pf_seek(p_access, (int64_t)i_to) != ZEM_SUCCESS) {
                *p_error = format_printf("seeking over the bytes %llu to %llu failed%s",
                                         (unsigned long long)i_at, (unsigned long long)i_to,
                                         network_suffix().c_str());
                progress(stream_position(s), i_written, true);
                return copy_end::failed;
            }
            continue;
        }
        if (i_skip < limits.skips.size() && limits.skips[i_skip].i_from - i_at < i_want)
            i_want = (size_t)(limits.skips[i_skip].i_from - i_at);
        if (limits.i_duration_ms >= 0 && std::chrono::steady_clock::now() - t_start >=
                                             std::chrono::milliseconds(limits.i_duration_ms)) {
            b_limit = true;
            break;
        }
        if (i_max_bytes >= 0) {
            uint64_t i_left = (uint64_t)i_max_bytes - i_written;
            if (i_left == 0) {
                b_limit = true;
                break;
            }
            if (i_left < i_want)
                i_want = (size_t)i_left;
        }
        i_read = p_access->pf_read(p_access, buffer.get(), i_want);
        if (i_read <= 0)
            break;
        if ((size_t)i_read > i_want) {
            *p_error = format_printf("the module returned %zd bytes for a read of %zu", i_read,
                                     i_want);
            progress(stream_position(s), i_written, true);
            return copy_end::failed;
        }
        if (!write_all(fd, buffer.get(), (size_t)i_read)) {
            int i_errno = errno;
            progress(stream_position(s), i_written, true);
            *p_error = "cannot write " + out_name + ": " + strerror(i_errno);
            return i_errno == EPIPE ? copy_end::reader_gone : copy_end::failed;
        }
        i_written += (uint64_t)i_read;
        if (!progress(stream_position(s), i_written, false)) {
            progress(stream_position(s), i_written, true);
            return copy_end::stopped;
        }
    }
    progress(stream_position(s), i_written, true);

    uint64_t i_pos = p_access->info.i_pos, i_size = p_access->info.i_size;
    if (b_limit)
        return copy_end::done;
    if (i_read < 0 || i_pos < i_size) {
        std::string net_why = network_suffix();
        *p_error = format_printf("the stream of %s %s %llu of %llu bytes%s",
                                 redact_url(url).c_str(),
                                 i_read < 0 ? "failed after" : "ended early:",
                                 (unsigned long long)i_pos, (unsigned long long)i_size,
                                 net_why.c_str());
        return copy_end::failed;
    }
    return copy_end::done;
}

/* How long a discovery that makes i_calls blocking calls may take: 60 s
 * when no limit was given (i_network_timeout_ms -1), else the calls at that
 * limit with 2 s of room, at least 5 s. */
static mtime_t discovery_wait(int64_t i_network_timeout_ms, int i_calls)
{
    if (i_network_timeout_ms <= 0)
        return 60 * 1000000LL;
    return std::max<mtime_t>(5 * 1000000LL, (i_calls * i_network_timeout_ms + 2000) * 1000LL);
}

/* ---- the channels ---- */

bool list_channels(int64_t i_network_timeout_ms, std::vector<zh_item_view> *p_items,
                   std::string *p_error)
{
    /* The open asks the backend a few times and the Services once. */
    mtime_t i_wait = discovery_wait(i_network_timeout_ms, 6);
    zh_discovery_result r;
    std::string why = watched([&]() { r = zh_run_discovery_named("MythTV Channels", i_wait); });
    if (!r.b_opened) {
        std::string net_why = network_reason();
        *p_error = "the channels cannot be listed: " +
                   (!why.empty() ? why : !net_why.empty() ? net_why : r.error);
        return false;
    }
    *p_items = std::move(r.items);
    return true;
}

/* ---- the library ---- */

bool list_recordings(int64_t i_network_timeout_ms, std::vector<zh_item_view> *p_items,
                     std::string *p_error)
{
    /* The pass makes a handful of blocking calls, each limited by the network
     * time limit; the wait covers them with room to spare. */
    mtime_t i_wait = discovery_wait(i_network_timeout_ms, 4);

    zh_discovery_result r;
    std::string why = watched([&]() { r = zh_run_discovery(i_wait); });
    why = failure_cause(why);

    if (!r.b_opened) {
        *p_error = "the recordings cannot be listed: " +
                   (r.error.empty() ? std::string("no discovery module could be opened") : r.error);
        return false;
    }
    if (!r.b_done) {
        *p_error = "the recording list did not arrive within " +
                   std::to_string((long long)(i_wait / 1000000)) + " s";
        return false;
    }
    if (r.items.empty() && !why.empty()) {
        *p_error = "the recordings cannot be listed: " + why;
        return false;
    }
    /* The pass treats a backend that went silent or away as nothing to list
     * and logs no error; that is not an empty library, which is a backend
     * that answered with no recordings: failure_cause tells it from the
     * network events. */
    *p_items = std::move(r.items);
    return true;
}

} // namespace zem

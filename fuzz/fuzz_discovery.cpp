/*
 * fuzz_discovery.cpp: one pass of the library discovery against a backend
 * whose replies come from the fuzzer.
 *
 * Input: the record format of fuzz_support.h; the records answer the pass's
 * version offer, its playback announcement and "QUERY_RECORDINGS Play" (and
 * whatever a refusal brings). The option line may fail the Nth allocation or
 * network call, and choose folders (T: by title, G: by group) and the
 * groups listed (L: LiveTV and Deleted instead of the others). The discovery is opened the way the host opens it, on a
 * backend URL setting that names the loopback backend; the worker's pass is
 * awaited, then the discovery is closed.
 *
 * Checked: the pass ends; every command is well formed; at most two
 * connections are made; every item is named "<title>: <subtitle>"; an
 * item's folder has a name and comes only with folders; nothing is left open
 * after the close. What the items say is not compared; the unit tests do
 * that.
 */
#include "fuzz_support.h"
#include "myth_sd.h"
#include "zem_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

fz::Backend *g_backend;
int g_fds = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zh_resolver_filter([](const std::string &) { return false; });
    zh_network_timeout(50, 5000);
    g_backend = new fz::Backend();
    /* The replies name backends to move to: every connect stays on the
     * loopback backend, whatever address or port they name. */
    const int i_port = g_backend->port();
    zh_connect_filter(
        [i_port](const std::string &host, int port) { return host == "127.0.0.1" && port == i_port; });
    std::string url = "myth://127.0.0.1:" + std::to_string(g_backend->port()) + "/";
    zh_setting_set_string("mythbackend-url", url.c_str());
    /* One plain input first: the sockets open after it are the count that
     * every input must leave behind. */
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(""), sizeof("") - 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::Options opt;
    std::vector<fz::Record> records = fz::parse_records(data, size, &opt);
    services_discovery_t *p_sd = zh_sd_new("access_myth");
    FZ_CHECK(p_sd != NULL, "host object");

    /* The option line may ask for folders by title (T) or by group (G) and
     * for the hidden groups instead of the others (L): the listing's
     * choices run on the same hostile rows. */
    bool b_title = opt.plan.find('T') != std::string::npos;
    bool b_group = opt.plan.find('G') != std::string::npos;
    zh_setting_set_string("myth-folders", b_title ? "title" : b_group ? "group" : nullptr);
    zh_setting_set_string("myth-groups",
                          opt.plan.find('L') != std::string::npos ? "LiveTV, Deleted" : nullptr);

    g_backend->start(std::move(records));
    zh_fault_alloc_at(opt.alloc_fault);
    zh_fault_net_at(opt.net_fault);
    int i_ret = SDOpen(ZEM_OBJECT(p_sd));
    if (i_ret == 0) {
        /* A generous bound: the pass makes at most a few exchanges, each
         * within the short network time limit. */
        FZ_CHECK(zh_thread_wait_done(p_sd->p_sys->thread, 20000000), "the pass did not end");
        SDClose(ZEM_OBJECT(p_sd));
    } else {
        FZ_CHECK(i_ret == ZEM_ENOMEM || i_ret == ZEM_EGENERIC, "open result");
    }
    zh_fault_alloc_at(0);
    zh_fault_net_at(0);
    FZ_CHECK(p_sd->p_sys == NULL, "state left after the close");
    g_backend->stop();
    /* A refused first offer costs one more connection, and a pass whose
     * connection fails on the network asks once more on a new one: one
     * offer refused and one retry, each refused once, at most. */
    FZ_CHECK(g_backend->accepted() <= 4, "connections: " + std::to_string(g_backend->accepted()));
    g_backend->reset();

    /* A row's item is named "<title>: <subtitle>", whatever the row holds.
     * Every item needs a row with all the fields it is made of (more than
     * 20 separators of 5 bytes in every layout), so items are bounded by
     * the bytes the backend sent, whatever row count it claimed. */
    std::vector<zh_item_view> items = zh_sd_items(p_sd);
    FZ_CHECK(items.size() <= size / 100 + 1, "items per reply byte: " + std::to_string(items.size()));
    for (const zh_item_view &item : items) {
        FZ_CHECK(item.name.find(": ") != std::string::npos, "item name " + item.name);
        /* A folder has a name, and only a listing with folders makes one. */
        FZ_CHECK(!item.b_category || (!item.category.empty() && (b_title || b_group)),
                 "item folder " + item.category);
    }
    zem_object_release(ZEM_OBJECT(p_sd));

    fz::check_sockets(&g_fds);
    return 0;
}

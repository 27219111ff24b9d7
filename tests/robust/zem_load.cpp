/*
 * zem_load.cpp: one host process that reads many recordings at once.
 *
 *   zem_load PLUGIN BACKEND_URL COUNT SIZE [READ_SIZE]
 *
 * Loads the plug-in library PLUGIN, then opens COUNT streams on as many
 * threads: stream i is BACKEND_URL + "load<i>.mpg" (two digits), a synthetic
 * recording of mythsim whose size is SIZE - i * 1000 bytes, so that every
 * stream is a different recording. Each thread reads its stream to the end
 * (READ_SIZE bytes per read, default 32768), checks every byte against the
 * synthetic byte function and the total against the announced size. Prints
 * one line "streams N bytes B peak_rss_kib K" (the process's peak resident
 * size from VmHWM) and exits 0 when every stream was byte-exact and whole,
 * else 1 with a line per broken stream on stderr; 2 on a usage error.
 *
 * It is a test host, not a player: it prints no progress, keeps no stream's
 * bytes beyond its read buffer, and talks only to the URL it is given.
 */
#include "zem_host.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

uint8_t synthetic_byte(uint64_t o)
{
    uint64_t x = o;
    x ^= x >> 32;
    x ^= x >> 16;
    x ^= x >> 8;
    return (uint8_t)x;
}

/* The process's peak resident set in KiB, or -1 when /proc cannot tell. */
long peak_rss_kib(void)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long i_kib = -1;
    while (fgets(line, sizeof(line), f) != nullptr)
        if (strncmp(line, "VmHWM:", 6) == 0)
            i_kib = strtol(line + 6, nullptr, 10);
    fclose(f);
    return i_kib;
}

struct stream_result {
    bool b_ok = false;
    uint64_t i_bytes = 0;
    std::string why;
};

/* Opens one stream, reads it to its end and checks it. Every object made
 * here is released on every path. */
void read_stream(const zh_module *p_module, const std::string &url, uint64_t i_expected,
                 size_t i_read_size, stream_result *p_res)
{
    input_thread_t *p_input = zh_input_new(url.c_str());
    access_t *p_access = nullptr;
    std::string rest = url.substr(url.find("://") + 3);
    if (p_input != nullptr)
        p_access = zh_access_new(p_input, "myth", rest.c_str());
    std::unique_ptr<uint8_t, void (*)(void *)> buffer((uint8_t *)malloc(i_read_size), free);
    if (p_access == nullptr || !buffer) {
        p_res->why = "out of memory";
    } else {
        p_access->p_module = p_module->p_module;
        if (p_module->pf_open(ZEM_OBJECT(p_access)) != ZEM_SUCCESS) {
            p_res->why = "the open failed";
        } else {
            uint64_t i_pos = 0;
            bool b_match = true;
            for (;;) {
                ssize_t n = p_access->pf_read(p_access, buffer.get(), i_read_size);
                if (n <= 0) {
                    if (n < 0)
                        p_res->why = "a read failed";
                    break;
                }
                for (ssize_t k = 0; k < n && b_match; k++)
                    if (buffer.get()[k] != synthetic_byte(i_pos + (uint64_t)k)) {
                        b_match = false;
                        p_res->why = "byte " + std::to_string(i_pos + (uint64_t)k) + " differs";
                    }
                i_pos += (uint64_t)n;
                if (!b_match)
                    break;
            }
            p_res->i_bytes = i_pos;
            if (p_res->why.empty() && p_access->info.i_size != i_expected)
                p_res->why = "announced " + std::to_string(p_access->info.i_size) + " bytes";
            if (p_res->why.empty() && i_pos != i_expected)
                p_res->why = "ended after " + std::to_string(i_pos) + " bytes";
            p_res->b_ok = p_res->why.empty();
            p_module->pf_close(ZEM_OBJECT(p_access));
        }
    }
    if (p_access != nullptr)
        zem_object_release(p_access);
    if (p_input != nullptr)
        zem_object_release(p_input);
}

int run(int argc, char **argv)
{
    if (argc < 5 || argc > 6) {
        fprintf(stderr, "usage: zem_load PLUGIN BACKEND_URL COUNT SIZE [READ_SIZE]\n");
        return 2;
    }
    std::string backend = argv[2];
    long i_count = strtol(argv[3], nullptr, 10);
    long long i_size = strtoll(argv[4], nullptr, 10);
    long i_read_size = argc > 5 ? strtol(argv[5], nullptr, 10) : 32768;
    if (i_count < 1 || i_count > 100 || i_size <= i_count * 1000LL || i_read_size < 1 ||
        i_read_size > (1 << 24) || backend.find("://") == std::string::npos) {
        fprintf(stderr, "zem_load: COUNT 1 to 100, SIZE above COUNT * 1000, READ_SIZE 1 to "
                        "16777216, and a backend URL\n");
        return 2;
    }
    std::string error;
    if (zh_plugin_load(argv[1], &error) != 0) {
        fprintf(stderr, "zem_load: cannot load %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    const zh_module *p_module = zh_find_access("myth");
    if (p_module == nullptr || p_module->pf_open == nullptr) {
        fprintf(stderr, "zem_load: %s has no myth:// access module\n", argv[1]);
        return 1;
    }

    std::vector<stream_result> results((size_t)i_count);
    std::vector<std::thread> threads;
    for (long i = 0; i < i_count; i++) {
        char sz_name[32];
        snprintf(sz_name, sizeof(sz_name), "load%02ld.mpg", i);
        uint64_t i_expected = (uint64_t)(i_size - i * 1000);
        threads.emplace_back(read_stream, p_module, backend + sz_name, i_expected,
                             (size_t)i_read_size, &results[(size_t)i]);
    }
    for (std::thread &t : threads)
        t.join();

    int i_ret = 0;
    uint64_t i_total = 0;
    for (long i = 0; i < i_count; i++) {
        const stream_result &r = results[(size_t)i];
        i_total += r.i_bytes;
        if (!r.b_ok) {
            fprintf(stderr, "zem_load: stream load%02ld.mpg: %s\n", i, r.why.c_str());
            i_ret = 1;
        }
    }
    printf("streams %ld bytes %" PRIu64 " peak_rss_kib %ld\n", i_count, i_total, peak_rss_kib());
    return i_ret;
}

} // namespace

int main(int argc, char **argv)
{
    int i_ret = run(argc, argv);
    zh_registry_clear();
    return i_ret;
}

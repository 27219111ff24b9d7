/*
 * list_walk_bench.cpp: what reading a recording list costs per recording.
 *
 * Builds, in memory, the reply a backend gives to QUERY_RECORDINGS for 1,000,
 * 10,000 and 50,000 recordings of 47 fields, marked the way myth_ReadCommand
 * leaves a reply (the first byte of every "[]:[]" zeroed), and walks it with
 * the plug-in's own list functions in the two patterns the plug-in uses:
 *
 *   discovery  per row the fields 8, 0, 1, 2, 3, 26, 27, rows in order;
 *   lookup     field 8 of every row until a path matches (here the last row,
 *              the longest search), then the twelve fields of the match.
 *
 * The same discovery pattern through myth_token, one walk from byte 0 per
 * field, is measured for 1,000 recordings only: it is quadratic, and it is
 * the baseline the cursor is compared with.
 *
 * After the runs a summary gives the time per recording of every case (the
 * fastest of the repetitions, so other load on the machine weighs least),
 * the ratio 50,000 / 1,000 of each cursor pattern, which must not exceed
 * 1.5, and the gain over the old walk. The exit status is 1 when a ratio is
 * above the bar. It measures no network and no allocation of the plug-in.
 */
#include "myth_proto.h"

#include "bench_summary.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const int k_fields = 47;
const double k_ratio_bar = 1.5;

/* The fields each pattern reads, in the order the plug-in reads them. */
const int k_discovery_fields[] = {8, 0, 1, 2, 3, 26, 27};
const int k_lookup_pathname = 8;
const int k_lookup_fields[] = {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 26};

/* One reply, marked, with the path the lookup searches for. */
struct reply {
    std::vector<char> buf; /* payload plus terminator */
    int i_len = 0;
    std::string last_path;
};

std::string recording_name(int i)
{
    /* <chanid>_<YYYYMMDDhhmmss>.mpg with distinct times; only uniqueness and
     * a realistic length matter here. */
    char sz[64];
    snprintf(sz, sizeof(sz), "%d_2026%02d%02d%02d%02d00.mpg", 1001 + i % 20, 1 + (i / 28 / 24) % 12,
             1 + (i / 24) % 28, i % 24, (i / 4032) % 60);
    return sz;
}

/* The 47 fields of recording i, shaped like a protocol 56 row. */
void append_row(std::string *p_out, int i)
{
    long long start = 1798228800LL - 3600LL * i;
    std::string name = recording_name(i);
    std::string num = std::to_string(1 + i % 20);
    const std::string fields[k_fields] = {
        "Synthetic recording " + std::to_string(i),
        "Episode " + std::to_string(i),
        "A recording made up for the list benchmark, number " + std::to_string(i) + ".",
        "Documentary",
        std::to_string(1001 + i % 20),
        num,
        "SIM" + num,
        "Simulated " + num,
        "myth://127.0.0.1:6543/" + name,
        "0",
        std::to_string(1000000 + 1000LL * i),
        std::to_string(start),
        std::to_string(start + 3600),
        "0", "0", "0", "mythsim", "1", "1", "1", "0", "-3", "1", "1", "15", "6",
        std::to_string(start),
        std::to_string(start + 3600),
        "0", "1", "Default", "0", "",
        "SIM" + std::to_string(i), "SIMP" + std::to_string(i),
        std::to_string(start + 3600),
        "0.000000", "2026-12-22", "0", "Default", "0", "", "Default", "0", "0", "0", "2026",
    };
    for (const std::string &f : fields) {
        *p_out += "[]:[]";
        *p_out += f;
    }
}

/* The reply for n recordings, built once per size and kept for the run. */
const reply &get_reply(int n)
{
    static std::map<int, std::unique_ptr<reply>> cache;
    auto it = cache.find(n);
    if (it != cache.end())
        return *it->second;

    std::string text = std::to_string(n);
    for (int i = 0; i < n; i++)
        append_row(&text, i);

    std::unique_ptr<reply> r(new reply);
    r->buf.assign(text.begin(), text.end());
    r->buf.push_back('\0');
    r->i_len = (int)text.size();
    /* As the protocol client marks a reply: the '[' that opens each
     * separator becomes the terminator of the token before it. */
    for (size_t p = 0; p + 5 <= text.size(); p++)
        if (memcmp(&text[p], "[]:[]", 5) == 0)
            r->buf[p] = '\0';
    r->last_path = "/" + recording_name(n - 1);
    return *cache.emplace(n, std::move(r)).first->second;
}

/* The walk takes a writable pointer but only reads: it never changes the
 * buffer, so every iteration walks the same marked reply. */
char *params(const reply &r) { return const_cast<char *>(r.buf.data()); }

void BM_discovery(benchmark::State &state)
{
    const reply &r = get_reply((int)state.range(0));
    for (auto _ : state) {
        myth_list_t list;
        myth_list_Init(&list, params(r), r.i_len);
        for (int row = 0; row < list.i_rows; row++)
            for (int k : k_discovery_fields)
                benchmark::DoNotOptimize(myth_list_Field(&list, row, k));
    }
    state.counters["recordings"] = (double)state.range(0);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_lookup(benchmark::State &state)
{
    const reply &r = get_reply((int)state.range(0));
    const char *psz_path = r.last_path.c_str();
    for (auto _ : state) {
        myth_list_t list;
        myth_list_Init(&list, params(r), r.i_len);
        int found = -1;
        for (int row = 0; row < list.i_rows; row++) {
            if (strstr(myth_list_Field(&list, row, k_lookup_pathname), psz_path) != NULL) {
                found = row;
                break;
            }
        }
        if (found < 0) {
            state.SkipWithError("the lookup found no row");
            break;
        }
        for (int k : k_lookup_fields)
            benchmark::DoNotOptimize(myth_list_Field(&list, found, k));
    }
    state.counters["recordings"] = (double)state.range(0);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

/* The discovery pattern as it was before the cursor: every field a walk
 * from byte 0. */
void BM_discovery_token(benchmark::State &state)
{
    const reply &r = get_reply((int)state.range(0));
    for (auto _ : state) {
        char *psz = params(r);
        int i_rows = myth_atoi(psz);
        int i_fields = (myth_count_tokens(psz, r.i_len) - 1) / i_rows;
        for (int row = 0; row < i_rows; row++)
            for (int k : k_discovery_fields)
                benchmark::DoNotOptimize(myth_token(psz, r.i_len, 1 + row * i_fields + k));
    }
    state.counters["recordings"] = (double)state.range(0);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_discovery)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lookup)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_discovery_token)->Arg(1000)->Unit(benchmark::kMicrosecond);

/* "123.4 ns", or "n/a" for a case that did not run. */
std::string ns_text(double ns)
{
    if (ns < 0)
        return "n/a";
    char sz[32];
    snprintf(sz, sizeof(sz), "%.1f ns", ns);
    return sz;
}

} // namespace

int main(int argc, char **argv)
{
    /* Five repetitions unless the command line says otherwise. */
    per_unit_reporter rep("recordings", false);
    if (bench_run(argc, argv, 5, &rep) != 0)
        return 2;
    auto get = [&](const std::string &key) { return rep.get(key); };
    const reply &r50 = get_reply(50000);
    printf("\nlist walk, time per recording (fastest of the repetitions); the reply of 50,000 "
           "recordings is %d bytes, %d per recording\n",
           r50.i_len, r50.i_len / 50000);
    printf("  %-10s %12s %12s %12s\n", "pattern", "1,000", "10,000", "50,000");
    int i_ret = 0;
    for (const char *name : {"discovery", "lookup"}) {
        std::string fn = std::string("BM_") + name;
        double a = get(fn + "/1000"), b = get(fn + "/10000"), c = get(fn + "/50000");
        printf("  %-10s %12s %12s %12s\n", name, ns_text(a).c_str(), ns_text(b).c_str(),
               ns_text(c).c_str());
        if (a > 0 && c > 0) {
            double ratio = c / a;
            bool b_ok = ratio <= k_ratio_bar;
            printf("  %-10s ratio 50,000/1,000 = %.3f (bar <= %.1f: %s)\n", name, ratio,
                   k_ratio_bar, b_ok ? "met" : "NOT MET");
            if (!b_ok)
                i_ret = 1;
        }
    }
    double old1k = get("BM_discovery_token/1000"), new1k = get("BM_discovery/1000");
    if (old1k > 0 && new1k > 0) {
        printf("  old walk (myth_token from byte 0), discovery pattern, 1,000: %.1f ns per "
               "recording = %.1f x the cursor\n",
               old1k, old1k / new1k);
    }
    /* One line the scripts can pick up. */
    printf("LISTWALK discovery_1k_ns=%.1f discovery_50k_ns=%.1f lookup_1k_ns=%.1f "
           "lookup_50k_ns=%.1f token_1k_ns=%.1f\n",
           get("BM_discovery/1000"), get("BM_discovery/50000"), get("BM_lookup/1000"),
           get("BM_lookup/50000"), old1k);
    return i_ret;
}

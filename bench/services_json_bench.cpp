/*
 * services_json_bench.cpp: what reading a Services answer costs per entry.
 *
 * Builds, in memory, answers of the two list shapes the plug-in reads and
 * reads them with its own readers:
 *
 *   empty      {"ChannelInfoList":{"ChannelInfos":[{},{},…]}} of 20,000,
 *              100,000 and 690,000 empty objects (the last fills the 2 MiB
 *              answer cap), through myth_json_Channels: the hostile case,
 *              most entries past the kept count;
 *   channels   a channel list of 1,000, 10,000 and 100,000 channels with
 *              the four members read and a few more, bare and quoted;
 *   cutlist    a cut list of 1,000, 10,000 and 100,000 rows of quoted
 *              numbers, through myth_json_Marks.
 *
 * The baseline of the same run is the document parser with a callback that
 * keeps only the asked path (the reader before this one), on the empty list
 * of 20,000 only: each element it drops makes it look over its parent list
 * again, so its cost grows with the square of the list.
 *
 * After the runs a summary gives the time per entry of every case (the
 * fastest of the repetitions) and the ratio largest / smallest of each
 * pattern, which must not exceed 1.5; the exit status is 1 when one does.
 */
#include "myth_services.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const double k_ratio_bar = 1.5;

std::string empty_list(int n)
{
    std::string s = "{\"ChannelInfoList\":{\"ChannelInfos\":[";
    for (int i = 0; i < n; i++)
        s += i ? ",{}" : "{}";
    return s + "]}}";
}

std::string channel_list(int n)
{
    std::string s = "{\"ChannelInfoList\":{\"StartIndex\":0,\"Count\":" + std::to_string(n) +
                    ",\"ChannelInfos\":[";
    for (int i = 0; i < n; i++) {
        std::string id = std::to_string(1000 + i);
        s += std::string(i ? "," : "") + "{\"ChanId\":" + (i % 2 ? id : "\"" + id + "\"") +
             ",\"ChanNum\":\"" + std::to_string(i) + "\",\"CallSign\":\"CS" + id +
             "\",\"ChannelName\":\"Channel " + id + "\",\"Visible\":true,\"Programs\":[]}";
    }
    return s + "]}}";
}

std::string cut_list(int n)
{
    std::string s = "{\"CutList\":{\"Cuttings\":[";
    for (int i = 0; i < n; i++)
        s += std::string(i ? "," : "") + "{\"Mark\":\"" + std::to_string(4 + i % 2) +
             "\",\"Offset\":\"" + std::to_string(188LL * 1000 * i) + "\"}";
    return s + "]}}";
}

const std::string &answer(char kind, int n)
{
    static std::map<std::pair<char, int>, std::string> cache;
    auto key = std::make_pair(kind, n);
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second;
    std::string s = kind == 'e' ? empty_list(n) : kind == 'c' ? channel_list(n) : cut_list(n);
    return cache.emplace(key, std::move(s)).first->second;
}

void BM_empty(benchmark::State &state)
{
    const std::string &a = answer('e', (int)state.range(0));
    for (auto _ : state) {
        myth_channel_t *p = nullptr;
        int n = 0;
        if (myth_json_Channels(a.data(), a.size(), MYTH_SERVICES_MAX_ENTRIES, &p, &n) != 0) {
            state.SkipWithError("not read");
            break;
        }
        myth_channels_Free(p, n);
    }
    state.counters["entries"] = (double)state.range(0);
    state.counters["bytes"] = (double)a.size();
}

void BM_channels(benchmark::State &state)
{
    const std::string &a = answer('c', (int)state.range(0));
    for (auto _ : state) {
        myth_channel_t *p = nullptr;
        int n = 0;
        if (myth_json_Channels(a.data(), a.size(), MYTH_SERVICES_MAX_ENTRIES, &p, &n) != 0 ||
            n != (int)state.range(0)) {
            state.SkipWithError("not read");
            break;
        }
        myth_channels_Free(p, n);
    }
    state.counters["entries"] = (double)state.range(0);
    state.counters["bytes"] = (double)a.size();
}

void BM_cutlist(benchmark::State &state)
{
    const std::string &a = answer('m', (int)state.range(0));
    for (auto _ : state) {
        myth_mark_t *p = nullptr;
        int n = 0;
        if (myth_json_Marks(a.data(), a.size(), MYTH_SERVICES_MAX_ENTRIES, &p, &n) != 0 ||
            n != (int)state.range(0)) {
            state.SkipWithError("not read");
            break;
        }
        free(p);
    }
    state.counters["entries"] = (double)state.range(0);
    state.counters["bytes"] = (double)a.size();
}

/* The reader before: the document parser, a callback keeping the path
 * root > ChannelInfoList > ChannelInfos > entries within the kept count. */
void BM_empty_callback(benchmark::State &state)
{
    using nlohmann::json;
    const std::string &a = answer('e', (int)state.range(0));
    for (auto _ : state) {
        int i_entries = 0;
        json::parser_callback_t keep = [&](int depth, json::parse_event_t event, json &parsed) {
            if (depth > 4)
                return false;
            if (event == json::parse_event_t::key) {
                const std::string &k = parsed.get_ref<const std::string &>();
                return depth == 1 ? k == "ChannelInfoList" : depth == 2 ? k == "ChannelInfos" : true;
            }
            if (depth == 3 && event == json::parse_event_t::object_start)
                return ++i_entries <= MYTH_SERVICES_MAX_ENTRIES;
            return true;
        };
        json doc = json::parse(a.begin(), a.end(), keep, false);
        benchmark::DoNotOptimize(doc.is_discarded());
    }
    state.counters["entries"] = (double)state.range(0);
    state.counters["bytes"] = (double)a.size();
}

BENCHMARK(BM_empty)->Arg(20000)->Arg(100000)->Arg(690000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_channels)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cutlist)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_empty_callback)->Arg(20000)->Unit(benchmark::kMillisecond);

/* The console output as usual, and per case the fastest repetition's time
 * per entry in nanoseconds. */
class summary_reporter : public benchmark::ConsoleReporter {
public:
    explicit summary_reporter(OutputOptions opts) : ConsoleReporter(opts) {}
    std::map<std::string, double> ns_per_entry;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            auto c = run.counters.find("entries");
            if (c == run.counters.end() || c->second.value <= 0)
                continue;
            double ns = run.GetAdjustedCPUTime() *
                        benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                        benchmark::GetTimeUnitMultiplier(run.time_unit) / c->second.value;
            std::string key = run.run_name.function_name + "/" + run.run_name.args;
            auto it = ns_per_entry.find(key);
            if (it == ns_per_entry.end() || ns < it->second)
                ns_per_entry[key] = ns;
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    std::vector<char *> args(argv, argv + argc);
    bool b_reps = false;
    for (int i = 1; i < argc; i++)
        b_reps = b_reps || strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    static char sz_reps[] = "--benchmark_repetitions=3";
    if (!b_reps)
        args.push_back(sz_reps);
    int n = (int)args.size();
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 2;
    summary_reporter rep(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                               : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    auto get = [&](const std::string &key) {
        auto it = rep.ns_per_entry.find(key);
        return it == rep.ns_per_entry.end() ? -1.0 : it->second;
    };
    printf("\nServices JSON readers, CPU time per entry (fastest of the repetitions)\n");
    const struct {
        const char *name;
        int small, large;
    } patterns[] = {{"empty", 20000, 690000}, {"channels", 1000, 100000}, {"cutlist", 1000, 100000}};
    int i_ret = 0;
    for (const auto &p : patterns) {
        std::string fn = std::string("BM_") + p.name + "/";
        double a = get(fn + std::to_string(p.small)), b = get(fn + std::to_string(p.large));
        if (a <= 0 || b <= 0) {
            printf("  %-9s did not run\n", p.name);
            continue;
        }
        double ratio = b / a;
        bool b_ok = ratio <= k_ratio_bar;
        printf("  %-9s %8.1f ns at %d, %8.1f ns at %d: ratio %.3f (bar <= %.1f: %s)\n", p.name, a,
               p.small, b, p.large, ratio, k_ratio_bar, b_ok ? "met" : "NOT MET");
        if (!b_ok)
            i_ret = 1;
    }
    double old20k = get("BM_empty_callback/20000"), new20k = get("BM_empty/20000");
    if (old20k > 0 && new20k > 0)
        printf("  the callback parser, empty list of 20,000: %.1f ns per entry = %.1f x the reader\n",
               old20k, old20k / new20k);
    printf("SERVICESJSON empty_20k_ns=%.1f empty_690k_ns=%.1f channels_1k_ns=%.1f "
           "channels_100k_ns=%.1f cutlist_1k_ns=%.1f cutlist_100k_ns=%.1f callback_20k_ns=%.1f\n",
           new20k, get("BM_empty/690000"), get("BM_channels/1000"), get("BM_channels/100000"),
           get("BM_cutlist/1000"), get("BM_cutlist/100000"), old20k);
    return i_ret;
}

/*
 * bench_summary.h: what the Google Benchmark programs here share: a
 * reporter that keeps, per case, the fastest repetition's time per unit of
 * one of its counters, and the run of the command line's benchmarks with a
 * number of repetitions unless the command line gives one.
 */
#ifndef BENCH_SUMMARY_H
#define BENCH_SUMMARY_H

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

/* The console output as usual (colours only for a terminal, as the
 * library's own reporter does), and per case ("BM_x/1000") the fastest
 * repetition's real or CPU time per unit of the counter, in nanoseconds. */
class per_unit_reporter : public benchmark::ConsoleReporter {
public:
    per_unit_reporter(const char *psz_counter, bool b_cpu)
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular),
          counter_(psz_counter), b_cpu_(b_cpu)
    {
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            auto c = run.counters.find(counter_);
            if (c == run.counters.end() || c->second.value <= 0)
                continue;
            double t = b_cpu_ ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
            double ns = t * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                        benchmark::GetTimeUnitMultiplier(run.time_unit) / c->second.value;
            std::string key = run.run_name.function_name + "/" + run.run_name.args;
            auto it = ns_per_.find(key);
            if (it == ns_per_.end() || ns < it->second)
                ns_per_[key] = ns;
        }
    }

    /* The time of a case, -1 when it did not run. */
    double get(const std::string &key) const
    {
        auto it = ns_per_.find(key);
        return it == ns_per_.end() ? -1.0 : it->second;
    }

private:
    std::string counter_;
    bool b_cpu_;
    std::map<std::string, double> ns_per_;
};

/* Runs the benchmarks the command line selects into rep, with i_reps
 * repetitions unless it asks for another number. 2 for an argument the
 * library does not know, else 0. */
inline int bench_run(int argc, char **argv, int i_reps, per_unit_reporter *rep)
{
    std::vector<char *> args(argv, argv + argc);
    bool b_reps = false;
    for (int i = 1; i < argc; i++)
        b_reps = b_reps || strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    std::string reps = "--benchmark_repetitions=" + std::to_string(i_reps);
    if (!b_reps)
        args.push_back(&reps[0]);
    int n = (int)args.size();
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 2;
    benchmark::RunSpecifiedBenchmarks(rep);
    benchmark::Shutdown();
    return 0;
}

#endif

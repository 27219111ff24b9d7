#!/usr/bin/env bash
# config_list.sh: the wall time of `zem config list` for a settings file of
# 100,000 distinct names.
#
#   bash bench/config_list.sh [BUILD]        (BUILD defaults to build-bench)
#
# The file holds BENCH_CONFIG_N names (default 100000) that no module has,
# each on two lines (the later value applies), so the list prints every name
# once with its last value. Each of BENCH_CONFIG_RUNS runs (default 3) is
# timed from start to exit and must print N + 2 lines (the two registered
# settings come first). The baseline is the same with N / 100 names; in
# linear time the time per name stays put, and the figure is the ratio of
# the two per-name times (bar: at most 3, the program's start weighing on
# the baseline's side only).
set -u
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib.sh"
bench_init "${1:-build-bench}"

n="${BENCH_CONFIG_N:-100000}"
runs="${BENCH_CONFIG_RUNS:-3}"
small=$((n / 100))
[ "$small" -ge 1 ] || small=1

# settings COUNT: writes a settings file of COUNT names, two lines each.
settings() {
    mkdir -p "$XDG_CONFIG_HOME/zem"
    awk -v n="$1" 'BEGIN {
        for (i = 0; i < n; i++) printf "bench-name-%d=first\n", i;
        for (i = n - 1; i >= 0; i--) printf "bench-name-%d=last-%d\n", i, i;
    }' >"$XDG_CONFIG_HOME/zem/zemrc"
}

# median of the run times (seconds) of `zem config list` with COUNT names.
median_of() {
    local count="$1" times="" t0 t1 lines
    settings "$count"
    for _ in $(seq 1 "$runs"); do
        t0="$(bench_now_ns)"
        if ! "$zem" config list >"$work/list.out" 2>"$work/list.err"; then
            echo "config_list: zem config list failed:" >&2
            cat "$work/list.err" >&2
            exit 1
        fi
        t1="$(bench_now_ns)"
        lines="$(wc -l <"$work/list.out" | tr -dc '0-9')"
        if [ "$lines" != "$((count + 2))" ]; then
            echo "config_list: zem config list printed $lines lines, not $((count + 2))" >&2
            exit 1
        fi
        times="$times $((t1 - t0))"
    done
    echo "$times" | tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

big_ns="$(median_of "$n")"
small_ns="$(median_of "$small")"
per_big="$(bench_div "$big_ns" "$n" 1)"
per_small="$(bench_div "$small_ns" "$small" 1)"
ratio="$(bench_div "$per_big" "$per_small" 3)"
echo "zem config list: $n names in $(bench_div "$big_ns" 1000000000 3) s ($per_big ns a name)," \
    "$small names in $(bench_div "$small_ns" 1000000000 3) s ($per_small ns a name); ratio $ratio (bar 3)"
bench_result config_list_s "$(bench_div "$big_ns" 1000000000 3)"
bench_result config_list_per_name_ratio "$ratio"

#!/usr/bin/env bash
# list.sh: the wall time of `zem list` for a library of 50,000 recordings.
#
#   bash bench/list.sh [BUILD]        (BUILD defaults to build-bench)
#
# mythsim builds the reply of --synthetic-library N (BENCH_LIST_N, default
# 50000) once at its start, before it prints its port, so the runs time the
# client: connect, handshake, the transfer of the reply, the list walk, one
# playlist item per recording and the printing. Each of BENCH_LIST_RUNS runs
# (default 5) is timed from start to exit and must print N lines; the
# baseline is the same command against a backend with an empty library (the
# program's start, the plug-in's load and the handshake). The bar is a wall
# time under 0.25 s; the median and every run are shown.
#
# With BENCH_PROFILE=1 one more run is recorded with perf (when it is there
# and allowed) and its top entries are printed.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib.sh"
bench_init "${1:-build-bench}"

n="${BENCH_LIST_N:-50000}"
runs="${BENCH_LIST_RUNS:-5}"
bar=0.25

mkdir -p "$work/empty"
bench_start empty "$sim" --listen 127.0.0.1:0 --root "$work/empty"
empty_port="$(bench_port empty)" || exit 1
bench_start lib "$sim" --listen 127.0.0.1:0 --synthetic-library "$n"
lib_port="$(bench_port lib)" || exit 1

# list PORT LINES: runs zem list against PORT, appends its wall seconds to
# the list "times"; exits the script when zem fails or prints another number
# of lines.
list() {
    local t0 t1 lines
    t0="$(bench_now_ns)"
    if ! "$zem" --mythbackend-url "myth://127.0.0.1:$1/" list >"$work/list.out" 2>"$work/list.err"; then
        echo "list: zem list failed:" >&2
        cat "$work/list.err" >&2
        exit 1
    fi
    t1="$(bench_now_ns)"
    lines="$(wc -l <"$work/list.out" | tr -dc '0-9')"
    if [ "$lines" != "$2" ]; then
        echo "list: zem list printed $lines lines, not $2" >&2
        exit 1
    fi
    times="$times $(bench_div "$((t1 - t0))" 1000000000 4)"
}

median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

times=""
for _ in $(seq 1 "$runs"); do list "$empty_port" 0; done
t_empty="$(median "$times")"

times=""
for _ in $(seq 1 "$runs"); do list "$lib_port" "$n"; done
t_lib="$(median "$times")"
under="$(printf '%s\n' $times | awk -v b="$bar" '$1 < b { k++ } END { print k + 0 }')"

echo "== zem list of $n synthetic recordings ($runs runs)"
printf '  empty library (baseline)   median %s s\n' "$t_empty"
printf '  %-6s recordings          median %s s   runs:%s\n' "$n" "$t_lib" "$times"
printf '  per recording, above the baseline  %s us\n' \
    "$(awk -v a="$t_lib" -v b="$t_empty" -v n="$n" 'BEGIN { printf "%.2f", (a - b) * 1e6 / n }')"
printf '  bar: under %s s  -> %s of %s runs under it (%s)\n' "$bar" "$under" "$runs" \
    "$([ "$under" = "$runs" ] && echo met || echo NOT MET)"
bench_result list_empty_s "$t_empty"
bench_result list_s "$t_lib"
bench_result list_over_bar "$(bench_div "$t_lib" "$bar" 3)"
bench_result list_runs_under_bar "$under/$runs"

if [ "${BENCH_PROFILE:-0}" = 1 ]; then
    if command -v perf >/dev/null 2>&1 &&
        perf record -q -o "$work/list.perf" -- "$zem" --mythbackend-url "myth://127.0.0.1:$lib_port/" \
            list >/dev/null 2>&1; then
        echo "== where a run spends its time (perf, self time by symbol)"
        perf report -i "$work/list.perf" --no-children --stdio --sort dso,sym 2>/dev/null |
            grep '%' | head -n 20
    else
        echo "list: perf is missing or not allowed; try valgrind --tool=callgrind on the command" >&2
    fi
fi
exit 0

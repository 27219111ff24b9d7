#!/usr/bin/env bash
# livetv_memory.sh: the resident memory of `zem play` over a long live TV
# run, against the same process's memory early in the run.
#
#   bash bench/livetv_memory.sh [BUILD]        (BUILD defaults to build-bench)
#
# mythsim records one synthetic channel at BENCH_LIVE_RATE bytes a second
# (default 4000000, an HD broadcast) with a programme boundary every
# BENCH_LIVE_PROGRAMME seconds (default 60, so an hour brings 60 files to the
# chain); zem plays mythlivetv://.../5 to /dev/null for BENCH_LIVE_SECONDS of
# broadcast (default 3600: the simulator records in real time, so the run
# takes that long). Every BENCH_LIVE_STEP seconds (default 10) zem's VmRSS is
# read from /proc. The baseline is the RSS once the first minute (or a sixth
# of a shorter run) has passed, after the first files, connections and the
# watcher thread exist; the figures are the last and the highest reading as
# ratios of it. A reader whose memory does not grow with the chain gives
# ratios near 1. At the end, the bytes zem wrote against what the rate gives.
#
# It does not look at the simulator's memory, only at zem's. Not a test: it
# is never part of `make test` or CI.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib.sh"
bench_init "${1:-build-bench}"

secs="${BENCH_LIVE_SECONDS:-3600}"
rate="${BENCH_LIVE_RATE:-4000000}"
programme="${BENCH_LIVE_PROGRAMME:-60}"
step="${BENCH_LIVE_STEP:-10}"
warm=$((secs / 6 < 60 ? secs / 6 : 60))
[ "$warm" -ge "$step" ] || warm=$step

bench_start sim "$sim" --listen 127.0.0.1:0 --channel 5:Bench:BNCH:1005 \
    --live-rate "$rate" --live-programme "$programme" --tuners 1
sim_port="$(bench_port sim)" || exit 1

# A counting sink, so the bytes written can be compared with the rate.
bench_start zem "$zem" play "mythlivetv://127.0.0.1:$sim_port/5" -o "$work/live.ts" \
    --duration "$secs" --read-size 65536
zem_pid=$bench_last_pid

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }

base=""
peak=0
last=0
t=0
while kill -0 "$zem_pid" 2>/dev/null; do
    sleep "$step"
    t=$((t + step))
    r="$(rss_kib "$zem_pid")"
    [ -n "$r" ] || break
    last=$r
    [ "$r" -gt "$peak" ] && [ -n "$base" ] && peak=$r
    if [ -z "$base" ] && [ "$t" -ge "$warm" ]; then
        base=$r
        peak=$r
    fi
    # Keep the disk out of it: the file is emptied as it grows.
    : >"$work/live.ts"
    printf 'livetv_memory: %5d s  rss %d KiB\n' "$t" "$r"
done
bench_wait "$zem_pid"
status=$?

if [ -z "$base" ]; then
    echo "livetv_memory: the run ended before the baseline was taken (status $status)" >&2
    exit 1
fi
bench_result livetv_rss_base_kib "$base"
bench_result livetv_rss_last_kib "$last"
bench_result livetv_rss_peak_kib "$peak"
bench_result livetv_rss_last_ratio "$(bench_div "$last" "$base" 3)"
bench_result livetv_rss_peak_ratio "$(bench_div "$peak" "$base" 3)"
bench_result livetv_zem_status "$status"
# zem writes at its own file offset, so the emptied file ends as long as
# everything it wrote.
bytes="$(stat -c %s "$work/live.ts")"
bench_result livetv_bytes "$bytes"
bench_result livetv_bytes_of_broadcast "$(bench_div "$bytes" "$((rate * secs))" 3)"

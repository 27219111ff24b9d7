#!/usr/bin/env bash
# run.sh: every benchmark of bench/ in one run, then a summary in which each
# figure stands against the baseline measured in the same run.
#
#   make bench                       (configures and builds build-bench, then this)
#   bash bench/run.sh [BUILD]        (BUILD defaults to build-bench, already built)
#
# In order: the list-walk benchmark (bench_list_walk), the readers of
# Services answers (bench_services_json), throughput.sh,
# peakmem.sh, list.sh, open.sh, first_bytes.sh and timemap.sh; the output of each is shown
# as it runs and the figures are picked from their RESULT lines. The bars:
# list walk per recording at 50,000 within 1.5 x that at 1,000, a Services
# answer read per entry at its largest within 1.5 x at its smallest, `zem list` of
# 50,000 recordings under 0.25 s, the open of one recording of 50,000 within
# 0.05 s and 1 MiB of reply read, the stream over loopback at least 0.7 of a
# plain copy with at most 1.5 times its CPU, through the relays at least
# 0.9 (100 Mbit/s), 0.8 (1 Gbit/s, 10 ms) and 0.7 (1 Gbit/s, 40 ms), and the
# first 64 KiB at 40 ms within 6 round trips; the exit status is 1 when one
# is not met or a part fails. The environment variables of the scripts (BENCH_BYTES, BENCH_REPEAT,
# ...) pass through. It is never part of `make test`.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-build-bench}"
case "$build" in
    /*) ;;
    *) build="$(pwd)/$build" ;;
esac
walk="$build/bench/bench_list_walk"
if [ ! -x "$walk" ]; then
    echo "run.sh: $walk is missing; build with: make bench" >&2
    exit 1
fi

log="$(mktemp "${TMPDIR:-/tmp}/zem-bench-run.XXXXXX")"
trap 'rm -f "$log"' EXIT
status=0

# part NAME CMD...: runs one part, its output shown and kept for the summary.
part() {
    local name="$1"
    shift
    echo
    echo "######## $name"
    "$@" 2>&1 | tee -a "$log"
    local rc=${PIPESTATUS[0]}
    if [ "$rc" -ne 0 ]; then
        echo "run.sh: $name ended with status $rc" | tee -a "$log"
        status=1
    fi
}

echo "zem benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -srm), $(nproc) CPUs"
part "list walk (Google Benchmark)" "$walk" --benchmark_color=false
part "Services JSON readers (Google Benchmark)" "$build/bench/bench_services_json" --benchmark_color=false
part "throughput" bash "$here/throughput.sh" "$build"
part "peak memory" bash "$here/peakmem.sh" "$build"
part "zem list" bash "$here/list.sh" "$build"
part "open of one recording" bash "$here/open.sh" "$build"
part "first bytes over a long link" bash "$here/first_bytes.sh" "$build"
part "the time map of an open" bash "$here/timemap.sh" "$build"

# get KEY: the value of "RESULT KEY=..." or of KEY=... on the LISTWALK line.
get() {
    local v
    v="$(sed -n "s/^RESULT $1=//p" "$log" | tail -n 1)"
    if [ -z "$v" ]; then
        v="$(grep -E '^(LISTWALK|SERVICESJSON)' "$log" | tr ' ' '\n' | sed -n "s/^$1=//p" | tail -n 1)"
    fi
    echo "${v:-n/a}"
}
div() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (a == "n/a" || b == "n/a" || b + 0 == 0) print "n/a"; else printf "%.3f\n", a / b }'
}
verdict() { awk -v r="$1" -v b="$2" 'BEGIN { if (r == "n/a") print "n/a"; else if (r + 0 <= b + 0) print "met"; else print "NOT MET" }'; }

d1="$(get discovery_1k_ns)"
d50="$(get discovery_50k_ns)"
l1="$(get lookup_1k_ns)"
l50="$(get lookup_50k_ns)"
tok="$(get token_1k_ns)"
rd="$(div "$d50" "$d1")"
rl="$(div "$l50" "$l1")"
rlist="$(get list_over_bar)"
# The list bar holds when every run was under it.
lunder="$(get list_runs_under_bar)"
lverdict="$(echo "$lunder" | awk -F/ '{ print ($1 != "" && $1 == $2) ? "met" : "NOT MET" }')"

echo
echo "################ summary (ratios against this run's baselines)"
printf 'list walk, ns per recording      1,000: %s (discovery) %s (lookup); 50,000: %s / %s\n' \
    "$d1" "$l1" "$d50" "$l50"
printf '  50,000 / 1,000                 discovery %s, lookup %s   (bar <= 1.5: %s, %s)\n' \
    "$rd" "$rl" "$(verdict "$rd" 1.5)" "$(verdict "$rl" 1.5)"
printf '  old walk / cursor at 1,000     %s\n' "$(div "$tok" "$d1")"
je="$(div "$(get empty_690k_ns)" "$(get empty_20k_ns)")"
jc="$(div "$(get channels_100k_ns)" "$(get channels_1k_ns)")"
jm="$(div "$(get cutlist_100k_ns)" "$(get cutlist_1k_ns)")"
printf 'Services JSON, ns per entry      empty list 20,000: %s, 690,000: %s; channels 1,000: %s, 100,000: %s; cut list 1,000: %s, 100,000: %s\n' \
    "$(get empty_20k_ns)" "$(get empty_690k_ns)" "$(get channels_1k_ns)" "$(get channels_100k_ns)" \
    "$(get cutlist_1k_ns)" "$(get cutlist_100k_ns)"
printf '  largest / smallest             empty %s, channels %s, cut list %s   (bar <= 1.5: %s, %s, %s)\n' \
    "$je" "$jc" "$jm" "$(verdict "$je" 1.5)" "$(verdict "$jc" 1.5)" "$(verdict "$jm" 1.5)"
printf '  callback parser / reader       %s (empty list of 20,000)\n' \
    "$(div "$(get callback_20k_ns)" "$(get empty_20k_ns)")"
printf 'stream over loopback             zem %s MB/s, plain TCP %s MB/s: ratio %s\n' \
    "$(get zem_mbps)" "$(get tcp_mbps)" "$(get zem_over_tcp)"
printf '  CPU seconds                    zem %s, plain receiver %s: ratio %s\n' \
    "$(get zem_cpu_s)" "$(get tcp_rx_cpu_s)" "$(div "$(get zem_cpu_s)" "$(get tcp_rx_cpu_s)")"
printf '  at protocol 56                zem %s MB/s\n' "$(get zem56_mbps)"
for rtt in ${BENCH_RTTS_MS:-10 40}; do
    for rate in ${BENCH_RATES_MBIT:-100 1000}; do
        key="relay${rtt}ms_${rate}mbit"
        printf 'stream at %2s ms, %4s Mbit/s     zem %s MB/s, plain TCP %s MB/s: ratio %s (open excluded %s)\n' \
            "$rtt" "$rate" "$(get "${key}_zem_mbps")" "$(get "${key}_tcp_mbps")" \
            "$(get "${key}_zem_over_tcp")" "$(get "${key}_stream_over_tcp")"
    done
done
printf 'peak RSS of zem play             1M %s KiB, 1G %s KiB, 4G %s KiB: 4G / 1G %s, 4G / 1M %s\n' \
    "$(get peak_kb_1M)" "$(get peak_kb_1G)" "$(get peak_kb_4G)" "$(get peak_4g_over_1g)" \
    "$(div "$(get peak_kb_4G)" "$(get peak_kb_1M)")"
printf 'zem list of 50,000               median %s s (empty library %s s): %s of the 0.25 s bar; runs under it %s (%s)\n' \
    "$(get list_s)" "$(get list_empty_s)" "$rlist" "$lunder" "$lverdict"

ounder="$(get open_runs_under_bar)"
overdict="$(echo "$ounder" | awk -F/ '{ print ($1 != "" && $1 == $2) ? "met" : "NOT MET" }')"
obytes="$(get open_bytes)"
printf 'zem info of 1 of 50,000          median %s s (one-recording library %s s), runs within 0.05 s %s (%s); %s bytes read (bar 1 MiB: %s); through the whole list %s s, %s bytes\n' \
    "$(get open_s)" "$(get open_base_s)" "$ounder" "$overdict" "$obytes" \
    "$(verdict "$obytes" 1048576)" "$(get open_list_s)" "$(get open_list_bytes)"

printf 'first 64 KiB at 40 ms            %s round trips after the first contact (bar 6: %s), %s at the first\n' \
    "$(get first_bytes_rtts)" "$(verdict "$(get first_bytes_rtts)" 6)" \
    "$(get first_bytes_first_contact_rtts)"
# at_least R BAR: met when the ratio R is BAR or more.
at_least() { awk -v r="$1" -v b="$2" 'BEGIN { if (r == "n/a") print "n/a"; else if (r + 0 >= b + 0) print "met"; else print "NOT MET" }'; }
stream_verdicts="$(at_least "$(get zem_over_tcp)" 0.7) $(verdict "$(div "$(get zem_cpu_s)" "$(get tcp_rx_cpu_s)")" 1.5)"
for rtt in ${BENCH_RTTS_MS:-10 40}; do
    for rate in ${BENCH_RATES_MBIT:-100 1000}; do
        want=0.9
        [ "$rate" = 1000 ] && want=$([ "$rtt" = 10 ] && echo 0.8 || echo 0.7)
        stream_verdicts="$stream_verdicts $(at_least "$(get "relay${rtt}ms_${rate}mbit_zem_over_tcp")" "$want")"
    done
done
printf 'stream bars                      %s\n' "$stream_verdicts"

# The bytes are not counted without strace: no verdict then.
bverdict="$(verdict "$obytes" 1048576)"
[ "$bverdict" = n/a ] && bverdict=met
for v in "$(verdict "$rd" 1.5)" "$(verdict "$rl" 1.5)" "$(verdict "$je" 1.5)" \
    "$(verdict "$jc" 1.5)" "$(verdict "$jm" 1.5)" "$lverdict" "$overdict" "$bverdict" \
    "$(verdict "$(get first_bytes_rtts)" 6)" $stream_verdicts; do
    [ "$v" = met ] || status=1
done
exit "$status"

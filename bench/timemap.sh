#!/usr/bin/env bash
# timemap.sh: what a recording's time map costs an open, in round trips and
# milliseconds, on loopback and through a relay of a long link.
#
#   bash bench/timemap.sh [BUILD]        (BUILD defaults to build-bench)
#
# mythsim (release BENCH_RELEASE, default 29: no seek table is answered, so
# the breaks are placed from the recording's timestamps) serves the samples.
# Each of BENCH_TM_RUNS runs (default 5, the median kept) is timed from start
# to exit, after one run that makes the host remember the backend:
#   with map     zem play of the sample with breaks, --max-bytes 65536: the
#                open reads the head and the end for its time map, places
#                each break by the timestamps, goes back to byte 0
#   without      the same of the sample without breaks (no time map read)
#   --start 6    the open with its map, then the key frame at or before 6 s
#   info         zem info of the sample with breaks (the duration and the
#                stream's facts from the same map)
# The extra round trips are (with map - without) / round trip; the round trip
# is measured through the same relay (half of BENCH_TM_RTT_MS, default 40,
# each way). What the map read comes from the plug-in's own count (-vv).
# The budget: at most 12 extra round trips and 0.5 s through the relay.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib.sh"
bench_init "${1:-build-bench}"

runs="${BENCH_TM_RUNS:-5}"
rtt_ms="${BENCH_TM_RTT_MS:-40}"
release="${BENCH_RELEASE:-29}"
samples="$here/../samples"
with=1001_20261222200000.mpg
without=1002_20261222210000.mpg
bar_rtts=12
bar_s=0.5

bench_start sim "$sim" --listen 127.0.0.1:0 --release "$release" --root "$samples"
sim_port="$(bench_port sim)" || exit 1
delay_us=$((rtt_ms * 500))
bench_start relay "$relay" --listen 127.0.0.1:0 --to "127.0.0.1:$sim_port" --delay-us "$delay_us"
relay_port="$(bench_port relay)" || exit 1
bench_relay_rtt "$delay_us"

median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# timed ARGS...: the median wall seconds of zem ARGS over the runs (after one
# run not counted); exits the script when zem fails.
timed() {
    local t0 t1 times="" i
    for i in $(seq 0 "$runs"); do
        t0="$(bench_now_ns)"
        if ! "$zem" "$@" >"$work/run.out" 2>"$work/run.err"; then
            echo "timemap: zem $* failed:" >&2
            cat "$work/run.err" >&2
            exit 1
        fi
        t1="$(bench_now_ns)"
        [ "$i" -gt 0 ] && times="$times $(bench_div "$((t1 - t0))" 1000000000 4)"
    done
    median "$times"
}

# The map's reads at the open, from the plug-in's line.
"$zem" -vv play "myth://127.0.0.1:$sim_port/$with" --max-bytes 65536 -o /dev/null \
    >/dev/null 2>"$work/vv.err"
reads="$(sed -n 's/.*time map: .*(\([0-9]* bytes in [0-9]* reads, [0-9]* seeks\)).*/\1/p' \
    "$work/vv.err" | head -1)"
echo "== the time map of $with ($(stat -c %s "$samples/$with") bytes), release $release"
echo "  read at the open: ${reads:-n/a}"

status=0
for where in loopback relay; do
    if [ "$where" = loopback ]; then
        port="$sim_port"
        label="loopback"
    else
        port="$relay_port"
        label="relay of $rtt_ms ms (measured round trip $rtt_us us)"
    fi
    base="myth://127.0.0.1:$port"
    t_with="$(timed play "$base/$with" --max-bytes 65536 -o /dev/null)"
    t_without="$(timed play "$base/$without" --max-bytes 65536 -o /dev/null)"
    t_start="$(timed play "$base/$with" --start 6 --max-bytes 65536 -o /dev/null)"
    t_info="$(timed info "$base/$with")"
    extra_ms="$(awk -v a="$t_with" -v b="$t_without" 'BEGIN { printf "%.1f", (a - b) * 1000 }')"
    extra_rt="$(awk -v a="$t_with" -v b="$t_without" -v r="$rtt_us" \
        'BEGIN { printf "%.1f", (a - b) * 1e6 / r }')"
    echo "== $label"
    printf '  open with map     %s s\n  open without      %s s\n' "$t_with" "$t_without"
    printf '  --start 6         %s s\n  zem info          %s s\n' "$t_start" "$t_info"
    printf '  the map costs     %s ms' "$extra_ms"
    if [ "$where" = relay ]; then
        met="$(awk -v rt="$extra_rt" -v ms="$extra_ms" -v br="$bar_rtts" -v bs="$bar_s" \
            'BEGIN { print (rt <= br && ms <= bs * 1000) ? "met" : "NOT MET" }')"
        printf ' = %s round trips (budget <= %s round trips and %s s: %s)\n' "$extra_rt" \
            "$bar_rtts" "$bar_s" "$met"
        [ "$met" = met ] || status=1
        bench_result timemap_relay_extra_rtts "$extra_rt"
        bench_result timemap_relay_extra_ms "$extra_ms"
    else
        printf '\n'
        bench_result timemap_loopback_extra_ms "$extra_ms"
    fi
done
exit "$status"

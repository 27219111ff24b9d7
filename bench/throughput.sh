#!/usr/bin/env bash
# throughput.sh: how fast a recording streams through the plug-in, against
# what the same machine gives a plain TCP copy in the same run.
#
#   bash bench/throughput.sh [BUILD]        (BUILD defaults to build-bench)
#
# 1. mythsim (as release BENCH_RELEASE, default 29: protocol 91, which reads
#    ahead with adaptive blocks) serves a synthetic recording of BENCH_BYTES
#    (default 1 GiB); `zem play URL -o /dev/null` streams it whole (exit 0
#    means every byte arrived), timed from start to exit. Then bench_tcpcopy
#    copies the same number of bytes over one plain loopback TCP connection.
#    Both MB/s (10^6 bytes per second), the ratio, and the CPU seconds per
#    GiB of zem and of the plain receiver are printed; so is zem against a
#    protocol 56 backend (blocks of 65536 on the host's thread) for
#    comparison.
# 2. For each round trip in BENCH_RTTS_MS (default "10 40") and each cap in
#    BENCH_RATES_MBIT (default "100 1000"), bench_relay sits between zem and
#    mythsim with half the round trip as one-way delay and that bandwidth,
#    and a recording of BENCH_RELAY_SECONDS (default 10) at the cap is played
#    through it; then the same bytes go through the same relay as a plain
#    TCP copy. zem is printed whole and without the time to open the stream
#    (a play of one byte through the same relay), against the plain copy and
#    against the ceilings of one request per round trip of 65536 bytes,
#    262000 bytes and 524288 bytes.
#
# Every time is the best of BENCH_REPEAT runs (default 3; zem and the
# plain copy alternate), so a burst of other load on the machine weighs
# least; CPU seconds are the median of the runs. It measures wall time of
# whole processes; compare ratios, not MB/s, between machines.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib.sh"
bench_init "${1:-build-bench}"

bytes="${BENCH_BYTES:-1073741824}"
rtts="${BENCH_RTTS_MS:-10 40}"
rates="${BENCH_RATES_MBIT:-100 1000}"
seconds="${BENCH_RELAY_SECONDS:-10}"
release="${BENCH_RELEASE:-29}"
repeat="${BENCH_REPEAT:-3}"

# relay_bytes MBIT: the bytes of BENCH_RELAY_SECONDS at that cap.
relay_bytes() { awk -v m="$1" -v s="$seconds" 'BEGIN { printf "%d\n", m * 1000000 / 8 * s }'; }

# ---- the backends, serving every recording the runs below need ----
sim_args=(--synthetic "bench.mpg:$bytes" --synthetic "one.mpg:1")
for rate in $rates; do
    sim_args+=(--synthetic "relay$rate.mpg:$(relay_bytes "$rate")")
done
bench_start sim "$sim" --listen 127.0.0.1:0 --release "$release" "${sim_args[@]}"
sim_port="$(bench_port sim)" || exit 1
bench_start sim56 "$sim" --listen 127.0.0.1:0 --synthetic "bench.mpg:$bytes"
sim56_port="$(bench_port sim56)" || exit 1

# The CPU time (user + system) of zem and of the plain receiver comes from
# GNU time when it is there.
timer=()
if [ -x /usr/bin/time ] && /usr/bin/time -f %U true >/dev/null 2>&1; then
    timer=(/usr/bin/time -f "%U %S")
fi
# cpu_of FILE: the seconds of a "%U %S" line, or empty.
cpu_of() { [ -s "$1" ] && awk 'NF == 2 { printf "%.2f\n", $1 + $2 }' "$1" | tail -n 1; }

# play URL: plays to /dev/null and sets t_play to the wall seconds and
# cpu_play to zem's CPU seconds (empty without GNU time); exits the script
# when zem fails (so a stream cut short is never a figure).
play() {
    local t0 t1
    rm -f "$work/play.cpu"
    t0="$(bench_now_ns)"
    if ! "${timer[@]}" ${timer:+-o "$work/play.cpu"} "$zem" play "$@" -o /dev/null 2>"$work/play.err"; then
        echo "throughput: zem play $* failed:" >&2
        cat "$work/play.err" >&2
        exit 1
    fi
    t1="$(bench_now_ns)"
    t_play="$(bench_div "$((t1 - t0))" 1000000000 6)"
    cpu_play="$(cpu_of "$work/play.cpu")"
}

# copy_to PORT BYTES: sends BYTES to PORT, behind which the receiver started
# by start_rx reads them; sets t_copy to the wall seconds from the sender's
# start to the receiver's exit. Exits the script when a byte is missing.
copy_to() {
    local port="$1" n="$2" t0 t1 got
    t0="$(bench_now_ns)"
    if ! "$tcpcopy" send --connect "127.0.0.1:$port" --bytes "$n"; then
        echo "throughput: the plain sender failed" >&2
        exit 1
    fi
    bench_wait "$rx_pid"
    t1="$(bench_now_ns)"
    got="$(sed -n 2p "$work/rx.out" | awk '{print $1}')"
    if [ "$got" != "$n" ]; then
        echo "throughput: the plain receiver got ${got:-nothing} of $n bytes" >&2
        exit 1
    fi
    t_copy="$(bench_div "$((t1 - t0))" 1000000000 6)"
    cpu_copy="$(cpu_of "$work/rx.cpu")"
}

# start_relay TO_PORT DELAY_US MBIT: a relay to that port (MBIT 0: no
# cap); sets relay_pid and relay_port.
start_relay() {
    bench_start relay "$relay" --listen 127.0.0.1:0 --to "127.0.0.1:$1" --delay-us "$2" \
        --rate-mbit "$3"
    relay_pid=$bench_last_pid
    relay_port="$(bench_port relay)" || exit 1
}

# rtt_through DELAY_US: sets rtt_us to the mean round trip of a 16-byte
# message through a relay with that one-way delay (0: no relay at all).
rtt_through() {
    local target
    bench_start echo "$tcpcopy" echo --listen 127.0.0.1:0
    local echo_pid=$bench_last_pid
    target="$(bench_port echo)" || exit 1
    relay_pid=""
    if [ "$1" -gt 0 ]; then
        start_relay "$target" "$1" 0
        target=$relay_port
    fi
    rtt_us="$("$tcpcopy" ping --connect "127.0.0.1:$target" --count 200 | awk '{print $1}')"
    [ -n "$relay_pid" ] && bench_stop "$relay_pid"
    bench_stop "$echo_pid"
    if [ -z "$rtt_us" ]; then
        echo "throughput: the round trip could not be measured" >&2
        exit 1
    fi
}

start_rx() {
    rm -f "$work/rx.cpu"
    bench_start rx "${timer[@]}" ${timer:+-o "$work/rx.cpu"} "$tcpcopy" recv --listen 127.0.0.1:0
    rx_pid=$bench_last_pid
    rx_port="$(bench_port rx)" || exit 1
}

mbps() { bench_div "$1" "$(awk -v s="$2" 'BEGIN { print s * 1000000 }')" 1; }
# min A B: the smaller of two decimals (A when B is empty).
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a + 0 < b + 0) ? a : b }'; }

# median VALUES...: the middle value (the lower one of an even count); empty
# without values.
median() { [ $# -gt 0 ] && printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# per_gib SECONDS BYTES: SECONDS scaled to one GiB.
per_gib() { awk -v s="$1" -v n="$2" 'BEGIN { printf "%.3f\n", s * 1073741824 / n }'; }

echo "== throughput: $bytes bytes over loopback (mythsim as release $release)"
t_zem=""
t_tcp=""
t_56=""
cpus_zem=""
cpus_tcp=""
for _ in $(seq 1 "$repeat"); do
    play "myth://127.0.0.1:$sim_port/bench.mpg"
    t_zem="$(min "$t_play" "$t_zem")"
    [ -n "$cpu_play" ] && cpus_zem="$cpus_zem $cpu_play"
    start_rx
    copy_to "$rx_port" "$bytes"
    t_tcp="$(min "$t_copy" "$t_tcp")"
    [ -n "$cpu_copy" ] && cpus_tcp="$cpus_tcp $cpu_copy"
    play "myth://127.0.0.1:$sim56_port/bench.mpg"
    t_56="$(min "$t_play" "$t_56")"
done
zem_mbps="$(mbps "$bytes" "$t_zem")"
tcp_mbps="$(mbps "$bytes" "$t_tcp")"
z56_mbps="$(mbps "$bytes" "$t_56")"
ratio="$(bench_div "$zem_mbps" "$tcp_mbps" 3)"
printf '  zem play (mythsim -> plug-in -> /dev/null)  %8s MB/s  (%s s)\n' "$zem_mbps" "$t_zem"
printf '  plain TCP copy                               %8s MB/s  (%s s)\n' "$tcp_mbps" "$t_tcp"
printf '  ratio zem / plain                            %8s  (bar >= 0.7)\n' "$ratio"
printf '  zem play at protocol 56 (65536 per block)    %8s MB/s  (ratio %s)\n' "$z56_mbps" \
    "$(bench_div "$z56_mbps" "$tcp_mbps" 3)"
# Where the kernel does a loopback receiver's work (in the sender's context
# or the receiver's) varies from run to run: the median of the runs is the
# figure, not the best.
c_zem="$(median $cpus_zem)"
c_tcp="$(median $cpus_tcp)"
if [ -n "$c_zem" ] && [ -n "$c_tcp" ]; then
    printf '  CPU seconds per GiB (median of %s runs): zem %s, plain receiver %s (ratio %s, bar <= 1.5)\n' \
        "$repeat" "$(per_gib "$c_zem" "$bytes")" "$(per_gib "$c_tcp" "$bytes")" \
        "$(bench_div "$c_zem" "$c_tcp" 2)"
    printf '  CPU seconds of each run: zem%s; plain receiver%s\n' "$cpus_zem" "$cpus_tcp"
    bench_result zem_cpu_s "$c_zem"
    bench_result tcp_rx_cpu_s "$c_tcp"
fi
rtt_through 0
printf '  loopback round trip of a 16-byte message     %8s us\n' "$rtt_us"
bench_result loopback_rtt_us "$rtt_us"
bench_result zem_mbps "$zem_mbps"
bench_result tcp_mbps "$tcp_mbps"
bench_result zem_over_tcp "$ratio"
bench_result zem56_mbps "$z56_mbps"

for rtt in $rtts; do
    delay_us=$((rtt * 500))
    # One request of B bytes per round trip of RTT ms: B / (RTT * 1000) MB/s.
    c64="$(bench_div 65536 "$((rtt * 1000))" 1)"
    c262="$(bench_div 262000 "$((rtt * 1000))" 1)"
    c512="$(bench_div 524288 "$((rtt * 1000))" 1)"
    for rate in $rates; do
        n="$(relay_bytes "$rate")"
        key="relay${rtt}ms_${rate}mbit"
        echo "== through a relay: round trip $rtt ms, cap $rate Mbit/s, $n bytes"
        start_relay "$sim_port" "$delay_us" "$rate"
        t_open=""
        t_zem=""
        for _ in $(seq 1 "$repeat"); do
            play "myth://127.0.0.1:$relay_port/one.mpg"
            t_open="$(min "$t_play" "$t_open")"
            play "myth://127.0.0.1:$relay_port/relay$rate.mpg"
            t_zem="$(min "$t_play" "$t_zem")"
        done
        bench_stop "$relay_pid"

        t_tcp=""
        for _ in $(seq 1 "$repeat"); do
            start_rx
            start_relay "$rx_port" "$delay_us" "$rate"
            copy_to "$relay_port" "$n"
            t_tcp="$(min "$t_copy" "$t_tcp")"
            bench_stop "$relay_pid"
        done

        zem_mbps="$(mbps "$n" "$t_zem")"
        t_stream="$(awk -v a="$t_zem" -v b="$t_open" 'BEGIN { print (a > b) ? a - b : a }')"
        stream_mbps="$(mbps "$n" "$t_stream")"
        tcp_mbps="$(mbps "$n" "$t_tcp")"
        cap_mbps="$(bench_div "$rate" 8 1)"
        printf '  link cap                                     %8s MB/s\n' "$cap_mbps"
        printf '  plain TCP copy through the same relay        %8s MB/s\n' "$tcp_mbps"
        printf '  zem play                                     %8s MB/s  (%s s; ratio %s)\n' \
            "$zem_mbps" "$t_zem" "$(bench_div "$zem_mbps" "$tcp_mbps" 3)"
        printf '  zem play without the open (%s s)         %8s MB/s  (ratio %s)\n' \
            "$t_open" "$stream_mbps" "$(bench_div "$stream_mbps" "$tcp_mbps" 3)"
        printf '  ceilings of one request per round trip       %s MB/s (65536 B), %s (262000 B), %s (524288 B)\n' \
            "$c64" "$c262" "$c512"
        bench_result "${key}_tcp_mbps" "$tcp_mbps"
        bench_result "${key}_zem_mbps" "$zem_mbps"
        bench_result "${key}_stream_mbps" "$stream_mbps"
        bench_result "${key}_zem_over_tcp" "$(bench_div "$zem_mbps" "$tcp_mbps" 3)"
        bench_result "${key}_stream_over_tcp" "$(bench_div "$stream_mbps" "$tcp_mbps" 3)"
        bench_result "${key}_ceiling64k_mbps" "$c64"
        bench_result "${key}_ceiling262k_mbps" "$c262"
        bench_result "${key}_ceiling512k_mbps" "$c512"
    done
done
exit 0

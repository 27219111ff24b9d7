#!/usr/bin/env bash
# throughput.sh: how fast a recording streams through the plug-in, against
# what the same machine's loopback gives a plain copy in the same run.
#
#   bash bench/throughput.sh [BUILD]        (BUILD defaults to build-bench)
#
# 1. mythsim serves a synthetic recording of BENCH_BYTES (default 1 GiB);
#    `zem play URL -o /dev/null` streams it whole (exit 0 means every byte
#    arrived), timed from start to exit. Then bench_tcpcopy copies the same
#    number of bytes over one plain loopback TCP connection. Both MB/s (10^6
#    bytes per second) and the ratio are printed.
# 2. For each round trip in BENCH_RTTS_MS (default "2 10") bench_relay sits
#    between zem and mythsim with half the round trip as one-way delay, and
#    a recording of BENCH_RELAY_BLOCKS (default 3000 / RTT in ms) blocks of
#    65536 bytes is played through it. The plug-in asks for one block per
#    command round trip, so its ceiling is 65536 bytes / RTT; the figure is
#    printed against that ceiling, with the time to open the stream (a play
#    of one byte through the same relay) taken off as well, and against the
#    ceiling at the round trip measured through the relay (a 16-byte ping,
#    which includes the relay's own scheduling). A plain copy through the
#    relay shows that the relay does not limit bandwidth.
#
# Every figure is the best of BENCH_REPEAT runs (default 3; zem and the
# plain copy alternate), so a burst of other load on the machine weighs
# least. It measures wall time of whole processes; compare ratios, not MB/s,
# between machines.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib.sh"
bench_init "${1:-build-bench}"

bytes="${BENCH_BYTES:-1073741824}"
rtts="${BENCH_RTTS_MS:-2 10}"
repeat="${BENCH_REPEAT:-3}"
block=65536

# ---- the backend, serving every recording the runs below need ----
sim_args=(--synthetic "bench.mpg:$bytes" --synthetic "one.mpg:1")
for rtt in $rtts; do
    blocks="${BENCH_RELAY_BLOCKS:-$((3000 / rtt))}"
    sim_args+=(--synthetic "relay$rtt.mpg:$((blocks * block))")
done
bench_start sim "$sim" --listen 127.0.0.1:0 "${sim_args[@]}"
sim_port="$(bench_port sim)" || exit 1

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

# rtt_through DELAY_US: sets rtt_us to the mean round trip of a 16-byte
# message through a relay with that one-way delay (0: no relay at all).
rtt_through() {
    local target
    bench_start echo "$tcpcopy" echo --listen 127.0.0.1:0
    local echo_pid=$bench_last_pid
    target="$(bench_port echo)" || exit 1
    local relay_pid=""
    if [ "$1" -gt 0 ]; then
        bench_start relay "$relay" --listen 127.0.0.1:0 --to "127.0.0.1:$target" --delay-us "$1"
        relay_pid=$bench_last_pid
        target="$(bench_port relay)" || exit 1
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

echo "== throughput: $bytes bytes over loopback"
t_zem=""
t_tcp=""
c_zem=""
c_tcp=""
for _ in $(seq 1 "$repeat"); do
    play "myth://127.0.0.1:$sim_port/bench.mpg"
    t_zem="$(min "$t_play" "$t_zem")"
    [ -n "$cpu_play" ] && c_zem="$(min "$cpu_play" "$c_zem")"
    start_rx
    copy_to "$rx_port" "$bytes"
    t_tcp="$(min "$t_copy" "$t_tcp")"
    [ -n "$cpu_copy" ] && c_tcp="$(min "$cpu_copy" "$c_tcp")"
done
zem_mbps="$(mbps "$bytes" "$t_zem")"
tcp_mbps="$(mbps "$bytes" "$t_tcp")"
ratio="$(bench_div "$zem_mbps" "$tcp_mbps" 3)"
printf '  zem play (mythsim -> plug-in -> /dev/null)  %8s MB/s  (%s s)\n' "$zem_mbps" "$t_zem"
printf '  plain TCP copy                               %8s MB/s  (%s s)\n' "$tcp_mbps" "$t_tcp"
printf '  ratio zem / plain                            %8s\n' "$ratio"
if [ -n "$c_zem" ] && [ -n "$c_tcp" ]; then
    printf '  CPU seconds: zem %s, plain receiver %s (ratio %s)\n' "$c_zem" "$c_tcp" \
        "$(bench_div "$c_zem" "$c_tcp" 2)"
    bench_result zem_cpu_s "$c_zem"
    bench_result tcp_rx_cpu_s "$c_tcp"
fi
rtt_through 0
printf '  loopback round trip of a 16-byte message     %8s us\n' "$rtt_us"
bench_result loopback_rtt_us "$rtt_us"
bench_result zem_mbps "$zem_mbps"
bench_result tcp_mbps "$tcp_mbps"
bench_result zem_over_tcp "$ratio"

for rtt in $rtts; do
    blocks="${BENCH_RELAY_BLOCKS:-$((3000 / rtt))}"
    n=$((blocks * block))
    delay_us=$((rtt * 500))
    # 65536 bytes per round trip of RTT ms: 65536 / (RTT * 1000) MB/s.
    ceiling="$(bench_div "$block" "$((rtt * 1000))" 1)"
    echo "== through a relay with a round trip of $rtt ms: $n bytes ($blocks blocks)"

    bench_start relay "$relay" --listen 127.0.0.1:0 --to "127.0.0.1:$sim_port" --delay-us "$delay_us"
    relay_pid=$bench_last_pid
    relay_port="$(bench_port relay)" || exit 1
    t_open=""
    t_zem=""
    for _ in $(seq 1 "$repeat"); do
        play "myth://127.0.0.1:$relay_port/one.mpg"
        t_open="$(min "$t_play" "$t_open")"
        play "myth://127.0.0.1:$relay_port/relay$rtt.mpg"
        t_zem="$(min "$t_play" "$t_zem")"
    done
    bench_stop "$relay_pid"

    t_tcp=""
    for _ in $(seq 1 "$repeat"); do
        start_rx
        bench_start relay "$relay" --listen 127.0.0.1:0 --to "127.0.0.1:$rx_port" --delay-us "$delay_us"
        relay_pid=$bench_last_pid
        relay_port="$(bench_port relay)" || exit 1
        copy_to "$relay_port" "$n"
        t_tcp="$(min "$t_copy" "$t_tcp")"
        bench_stop "$relay_pid"
    done

    rtt_through "$delay_us"
    # The same ceiling at the round trip the relay really gives.
    ceiling_real="$(bench_div "$block" "$rtt_us" 1)"

    zem_mbps="$(mbps "$n" "$t_zem")"
    t_stream="$(awk -v a="$t_zem" -v b="$t_open" 'BEGIN { print (a > b) ? a - b : a }')"
    stream_mbps="$(mbps "$n" "$t_stream")"
    tcp_mbps="$(mbps "$n" "$t_tcp")"
    printf '  zem play                                     %8s MB/s  (%s s)\n' "$zem_mbps" "$t_zem"
    printf '  zem play without the open (%s s)         %8s MB/s\n' "$t_open" "$stream_mbps"
    printf '  block cadence ceiling 65536 B / %2s ms        %8s MB/s\n' "$rtt" "$ceiling"
    printf '  ratio zem / ceiling                          %8s  (without the open %s)\n' \
        "$(bench_div "$zem_mbps" "$ceiling" 3)" "$(bench_div "$stream_mbps" "$ceiling" 3)"
    printf '  measured round trip through the relay        %8s us\n' "$rtt_us"
    printf '  ceiling at that round trip                   %8s MB/s  (ratio %s, without the open %s)\n' \
        "$ceiling_real" "$(bench_div "$zem_mbps" "$ceiling_real" 3)" \
        "$(bench_div "$stream_mbps" "$ceiling_real" 3)"
    printf '  plain TCP copy through the same relay        %8s MB/s\n' "$tcp_mbps"
    bench_result "relay${rtt}_rtt_us" "$rtt_us"
    bench_result "relay${rtt}_ceiling_real_mbps" "$ceiling_real"
    bench_result "relay${rtt}_stream_over_ceiling_real" "$(bench_div "$stream_mbps" "$ceiling_real" 3)"
    bench_result "relay${rtt}_zem_mbps" "$zem_mbps"
    bench_result "relay${rtt}_stream_mbps" "$stream_mbps"
    bench_result "relay${rtt}_ceiling_mbps" "$ceiling"
    bench_result "relay${rtt}_zem_over_ceiling" "$(bench_div "$zem_mbps" "$ceiling" 3)"
    bench_result "relay${rtt}_stream_over_ceiling" "$(bench_div "$stream_mbps" "$ceiling" 3)"
    bench_result "relay${rtt}_tcp_mbps" "$tcp_mbps"
done
exit 0

# shellcheck shell=bash
# lib.sh: shell helpers the measurement scripts source (not run on its own).
#
# Gives: bench_init BUILD (checks the programs, makes a scratch folder and a
# settings folder of its own, and arranges that every process started with
# bench_start is stopped by its id when the script ends), bench_start NAME
# CMD... (background process, stdout to $work/NAME.out), bench_wait PID and
# bench_stop PID (its end, awaited or caused), bench_port NAME
# (waits up to 10 s for the first stdout line of NAME and prints it),
# bench_now_ns, bench_div A B DIGITS and bench_result KEY VALUE (the
# "RESULT key=value" lines bench/run.sh collects).
#
# It measures nothing itself and never touches a process it did not start.

bench_init() {
    build="${1:-build-bench}"
    case "$build" in
        /*) ;;
        *) build="$(pwd)/$build" ;;
    esac
    zem="$build/src/host/zem"
    sim="$build/tools/mythsim/mythsim"
    tcpcopy="$build/bench/bench_tcpcopy"
    relay="$build/bench/bench_relay"
    for p in "$zem" "$sim" "$tcpcopy" "$relay"; do
        if [ ! -x "$p" ]; then
            echo "$(basename "$0"): $p is missing; build with: make bench" >&2
            exit 1
        fi
    done
    work="$(mktemp -d "${TMPDIR:-/tmp}/zem-bench.XXXXXX")"
    bench_pids=""
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
    # Settings and the host's memory of the run's own: nothing read from or
    # written to the user's, and the run's first contact with a backend is
    # a first contact.
    export XDG_CONFIG_HOME="$work/config"
    export XDG_CACHE_HOME="$work/cache"
    mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
}

bench_cleanup() {
    local p
    for p in $bench_pids; do
        kill "$p" 2>/dev/null
    done
    for p in $bench_pids; do
        wait "$p" 2>/dev/null
    done
    rm -rf "$work"
}

# bench_start NAME CMD...: starts CMD in the background; its pid goes to
# bench_last_pid and to the list the cleanup stops.
bench_start() {
    local name="$1"
    shift
    : >"$work/$name.out"
    "$@" >"$work/$name.out" 2>"$work/$name.err" &
    bench_last_pid=$!
    bench_pids="$bench_pids $bench_last_pid"
}

# bench_wait PID: waits for one process this script started to end by
# itself and forgets it, so the cleanup never signals a reused id. Returns
# its exit status.
bench_wait() {
    wait "$1" 2>/dev/null
    local rc=$? p rest=""
    for p in $bench_pids; do
        [ "$p" = "$1" ] || rest="$rest $p"
    done
    bench_pids="$rest"
    return $rc
}

# bench_stop PID: stops one process this script started and waits for it.
bench_stop() {
    kill "$1" 2>/dev/null
    bench_wait "$1"
}

bench_port() {
    local name="$1" port
    for _ in $(seq 1 500); do
        port="$(head -n 1 "$work/$name.out" 2>/dev/null | tr -dc '0-9')"
        if [ -n "$port" ]; then
            echo "$port"
            return 0
        fi
        sleep 0.02
    done
    echo "$(basename "$0"): $name did not print its port:" >&2
    cat "$work/$name.err" >&2
    return 1
}

bench_now_ns() { date +%s%N; }

# bench_relay_rtt DELAY_US: sets rtt_us to the measured round trip of a
# 16-byte message through a bench_relay of that one-way delay (an echo
# server behind it, 20 pings); exits the script when it cannot be measured.
bench_relay_rtt() {
    bench_start echo "$tcpcopy" echo --listen 127.0.0.1:0
    local echo_port erelay_port
    echo_port="$(bench_port echo)" || exit 1
    bench_start erelay "$relay" --listen 127.0.0.1:0 --to "127.0.0.1:$echo_port" --delay-us "$1"
    erelay_port="$(bench_port erelay)" || exit 1
    rtt_us="$("$tcpcopy" ping --connect "127.0.0.1:$erelay_port" --count 20 | awk '{print $1}')"
    if [ -z "$rtt_us" ]; then
        echo "$(basename "$0"): the round trip could not be measured" >&2
        exit 1
    fi
}

# bench_div A B DIGITS: A / B with DIGITS decimals ("n/a" when B is 0).
bench_div() {
    awk -v a="$1" -v b="$2" -v d="${3:-2}" \
        'BEGIN { if (b + 0 == 0) print "n/a"; else printf "%.*f\n", d, a / b }'
}

bench_result() { echo "RESULT $1=$2"; }

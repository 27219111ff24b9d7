#!/usr/bin/env bash
# open.sh: opening one recording of a library of 50,000 recordings: the wall
# time of `zem info` and the bytes it reads from the backend.
#
#   bash bench/open.sh [BUILD]        (BUILD defaults to build-bench)
#
# mythsim serves --synthetic-library N (BENCH_OPEN_N, default 50000); the
# recording is the one in the middle of its list. Each of BENCH_OPEN_RUNS runs
# (default 7) is timed from start to exit. Two URLs of the same recording:
# its file name (the open asks the backend for that one record) and a path
# that is no plain file name but still matches the recording's listed path
# name ("127.0.0.1:PORT/FILE"), which makes the open read the backend's
# whole recording list, as every open did before the record query. The
# baseline is `zem info` of a recording of a backend with a one-recording
# library (the program's start, the plug-in's load, the handshakes). The
# bytes are what zem received on its connections to the backend (the length
# fields and payloads of every reply, and the data the open reads), summed
# from one more run under strace; without strace they are "n/a". The bars:
# at most 0.05 s and at most 1 MiB for the open by file name.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib.sh"
bench_init "${1:-build-bench}"

n="${BENCH_OPEN_N:-50000}"
runs="${BENCH_OPEN_RUNS:-7}"
bar_s=0.05
bar_bytes=1048576

bench_start one "$sim" --listen 127.0.0.1:0 --synthetic-library 1
one_port="$(bench_port one)" || exit 1
bench_start lib "$sim" --listen 127.0.0.1:0 --synthetic-library "$n"
lib_port="$(bench_port lib)" || exit 1

# The file names of the first recording of the small library and of the
# middle one of the large library, from their lists.
name_at() {
    "$zem" --mythbackend-url "myth://127.0.0.1:$1/" list --json 2>"$work/name.err" |
        grep -o '"uri":"[^"]*"' | sed -n "$2p" | sed 's,.*/,,; s,",,'
}
one_file="$(name_at "$one_port" 1)"
file="$(name_at "$lib_port" "$(((n + 1) / 2))")"
if [ -z "$one_file" ] || [ -z "$file" ]; then
    echo "open: no recording name from zem list:" >&2
    cat "$work/name.err" >&2
    exit 1
fi

# info URL: runs zem info on URL, appends its wall seconds to "times"; exits
# the script when zem fails or names no recording.
info() {
    local t0 t1
    t0="$(bench_now_ns)"
    if ! "$zem" info "$1" >"$work/info.out" 2>"$work/info.err"; then
        echo "open: zem info $1 failed:" >&2
        cat "$work/info.err" >&2
        exit 1
    fi
    t1="$(bench_now_ns)"
    if ! grep -q 'Title:' "$work/info.out"; then
        echo "open: zem info $1 shows no recording:" >&2
        cat "$work/info.out" >&2
        exit 1
    fi
    times="$times $(bench_div "$((t1 - t0))" 1000000000 4)"
}

# bytes URL PORT: what zem info URL receives from 127.0.0.1:PORT.
bytes() {
    if ! command -v strace >/dev/null 2>&1 ||
        ! strace -f -qq -yy -e trace=read,recvfrom,recvmsg,readv -e status=successful \
            -o "$work/strace.txt" "$zem" info "$1" >/dev/null 2>&1; then
        echo n/a
        return
    fi
    grep -F -- "->127.0.0.1:$2]>" "$work/strace.txt" | awk -F'= ' '{ s += $NF } END { print s + 0 }'
}

median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

times=""
for _ in $(seq 1 "$runs"); do info "myth://127.0.0.1:$one_port/$one_file"; done
t_base="$(median "$times")"

url_record="myth://127.0.0.1:$lib_port/$file"
times=""
for _ in $(seq 1 "$runs"); do info "$url_record"; done
t_record="$(median "$times")"
runs_record="$times"
under="$(printf '%s\n' $times | awk -v b="$bar_s" '$1 <= b { k++ } END { print k + 0 }')"

url_list="myth://127.0.0.1:$lib_port/127.0.0.1:$lib_port/$file"
times=""
for _ in $(seq 1 "$runs"); do info "$url_list"; done
t_list="$(median "$times")"

b_record="$(bytes "$url_record" "$lib_port")"
b_list="$(bytes "$url_list" "$lib_port")"
b_verdict="$(awk -v b="$b_record" -v m="$bar_bytes" 'BEGIN { if (b == "n/a") print "n/a"; else if (b + 0 <= m) print "met"; else print "NOT MET" }')"

echo "== zem info of one recording of $n synthetic recordings ($runs runs)"
printf '  one-recording library (baseline)   median %s s\n' "$t_base"
printf '  by file name (its record)          median %s s   runs:%s   read %s bytes\n' \
    "$t_record" "$runs_record" "$b_record"
printf '  through the whole list             median %s s   read %s bytes\n' "$t_list" "$b_list"
printf '  bars: at most %s s -> %s of %s runs (%s); at most %s bytes -> %s\n' "$bar_s" "$under" \
    "$runs" "$([ "$under" = "$runs" ] && echo met || echo NOT MET)" "$bar_bytes" "$b_verdict"
bench_result open_base_s "$t_base"
bench_result open_s "$t_record"
bench_result open_list_s "$t_list"
bench_result open_bytes "$b_record"
bench_result open_list_bytes "$b_list"
bench_result open_runs_under_bar "$under/$runs"
exit 0

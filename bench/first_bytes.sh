#!/usr/bin/env bash
# first_bytes.sh: how soon the first 64 KiB of a recording arrive over a
# long link, in round trips of that link from the program's start.
#
#   bash bench/first_bytes.sh [BUILD]        (BUILD defaults to build-bench)
#
# mythsim (release BENCH_RELEASE, default 29: the first offer of protocol 56
# is refused) serves one synthetic recording with its commercial breaks;
# bench_relay sits between zem and mythsim's protocol port with half of
# BENCH_FIRST_RTT_MS (default 40) as one-way delay. Each of BENCH_FIRST_RUNS
# runs (default 5) is `zem play URL --max-bytes 65536 -o /dev/null`, timed
# from start to exit. The first run is a first contact; the later ones find
# what the host remembers of the backend (the version it settled on, that
# it lacks the seek-table query, where its Services listen), as every run
# after the first does. The round trip is measured through the same relay.
# The Services' HTTP calls go to mythsim's own Services port, not through
# the relay. The bar: the later runs within 6 round trips.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib.sh"
bench_init "${1:-build-bench}"

rtt_ms="${BENCH_FIRST_RTT_MS:-40}"
runs="${BENCH_FIRST_RUNS:-5}"
release="${BENCH_RELEASE:-29}"
bar=6

bench_start sim "$sim" --listen 127.0.0.1:0 --release "$release" --synthetic-library 1
sim_port="$(bench_port sim)" || exit 1
delay_us=$((rtt_ms * 500))
bench_start relay "$relay" --listen 127.0.0.1:0 --to "127.0.0.1:$sim_port" --delay-us "$delay_us"
relay_port="$(bench_port relay)" || exit 1

# The measured round trip of a 16-byte message through a relay of that delay.
bench_relay_rtt "$delay_us"

file="$("$zem" --mythbackend-url "myth://127.0.0.1:$sim_port/" list --json 2>/dev/null |
    grep -o '"uri":"[^"]*"' | head -1 | sed 's,.*/,,; s,",,')"
if [ -z "$file" ]; then
    echo "first_bytes: no recording name from zem list" >&2
    exit 1
fi
# The list above was a contact with the backend's own port; the runs go to
# the relay's, which the host has not met.
url="myth://127.0.0.1:$relay_port/$file"

echo "== the first 65536 bytes through a relay of $rtt_ms ms (measured round trip $rtt_us us)"
later=""
for i in $(seq 1 "$runs"); do
    t0="$(bench_now_ns)"
    if ! "$zem" play "$url" --max-bytes 65536 -o /dev/null 2>"$work/play.err"; then
        echo "first_bytes: zem play failed:" >&2
        cat "$work/play.err" >&2
        exit 1
    fi
    t1="$(bench_now_ns)"
    rt="$(awk -v d=$((t1 - t0)) -v r="$rtt_us" 'BEGIN { printf "%.2f", d / 1000 / r }')"
    s="$(awk -v d=$((t1 - t0)) 'BEGIN { printf "%.3f", d / 1e9 }')"
    if [ "$i" -eq 1 ]; then
        printf '  first contact        %s s = %s round trips\n' "$s" "$rt"
        bench_result first_bytes_first_contact_rtts "$rt"
    else
        later="$later $rt"
        printf '  run %d (remembered)   %s s = %s round trips\n' "$i" "$s" "$rt"
    fi
done
median="$(printf '%s\n' $later | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')"
met="$(awk -v m="$median" -v b="$bar" 'BEGIN { print (m <= b) ? "met" : "not met" }')"
printf '  median of the later runs %s round trips (bar <= %s: %s)\n' "$median" "$bar" "$met"
bench_result first_bytes_rtts "$median"

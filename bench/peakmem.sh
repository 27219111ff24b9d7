#!/usr/bin/env bash
# peakmem.sh: the peak resident memory of `zem play` against the stream's
# length.
#
#   bash bench/peakmem.sh [BUILD]        (BUILD defaults to build-bench)
#
# mythsim (as release BENCH_RELEASE, default 29: protocol 91, whose
# streams read ahead into a ring of a fixed size) serves synthetic
# recordings of 1 MiB (the baseline: what the
# program, the host core and the plug-in take before any stream), 1 GiB and
# 4 GiB (BENCH_PEAKMEM_SIZES, sizes as mythsim takes them); each is played
# whole to /dev/null and its peak RSS taken: from GNU time (/usr/bin/time
# -f %M) when it is there, else from bench_peakrss (wait4's ru_maxrss, the
# same figure). A reader whose memory does not grow with the stream gives a
# ratio near 1 for 4 GiB / 1 GiB.
#
# It does not look at the simulator's memory, only at zem's.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib.sh"
bench_init "${1:-build-bench}"

sizes="${BENCH_PEAKMEM_SIZES:-1M 1G 4G}"
sim_args=()
for s in $sizes; do
    sim_args+=(--synthetic "mem$s.mpg:$s")
done
bench_start sim "$sim" --listen 127.0.0.1:0 --release "${BENCH_RELEASE:-29}" "${sim_args[@]}"
sim_port="$(bench_port sim)" || exit 1

# BENCH_PEAKMEM_HOW=vmhwm takes the /proc reading even where GNU time exists.
# BENCH_PEAKMEM_HOW=wrapper takes bench_peakrss even where GNU time exists.
peakrss="$build/bench/bench_peakrss"
if [ "${BENCH_PEAKMEM_HOW:-}" != wrapper ] && [ -x /usr/bin/time ] &&
    /usr/bin/time -f %M true >/dev/null 2>&1; then
    how="GNU time"
    measure=(/usr/bin/time -o "$work/peak.out" -f %M)
elif [ -x "$peakrss" ]; then
    how="wait4 in bench_peakrss"
    measure=("$peakrss" "$work/peak.out")
else
    echo "peakmem: neither GNU time nor $peakrss is there; build with: make bench" >&2
    exit 1
fi

# peak URL: sets peak_kb to the peak RSS of zem playing URL; exits the
# script when zem fails.
peak() {
    rm -f "$work/peak.out"
    if ! "${measure[@]}" "$zem" play "$1" -o /dev/null 2>"$work/play.err"; then
        echo "peakmem: zem play $1 failed:" >&2
        cat "$work/play.err" >&2
        exit 1
    fi
    peak_kb="$(tail -n 1 "$work/peak.out" 2>/dev/null | tr -dc '0-9')"
    if [ -z "$peak_kb" ]; then
        echo "peakmem: no peak RSS for zem play $1" >&2
        exit 1
    fi
}

echo "== peak RSS of zem play (from $how)"
base=""
for s in $sizes; do
    peak "myth://127.0.0.1:$sim_port/mem$s.mpg"
    [ -z "$base" ] && base="$peak_kb"
    printf '  %-5s stream  %8s KiB  (%s x the %s stream)\n' "$s" "$peak_kb" \
        "$(bench_div "$peak_kb" "$base" 3)" "${sizes%% *}"
    bench_result "peak_kb_$s" "$peak_kb"
    eval "peak_$s=$peak_kb"
done
if [ -n "${peak_1G:-}" ] && [ -n "${peak_4G:-}" ]; then
    r="$(bench_div "$peak_4G" "$peak_1G" 3)"
    printf '  ratio 4G / 1G          %8s\n' "$r"
    bench_result peak_4g_over_1g "$r"
fi
exit 0

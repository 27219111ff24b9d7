#!/usr/bin/env bash
# load-memory.sh [BUILD_DIR]: peak memory of one host process reading 32
# streams at once, with streams of 64 MiB and of 8 MiB.
#
# Builds zem_load, the plug-in and mythsim in the plain build BUILD_DIR
# (default build-plain beside this script's folder; configured as
# RelWithDebInfo without sanitizers when missing), then for each size starts
# a mythsim on a free loopback port with 32 synthetic recordings of that size
# and runs zem_load against it outside any wrapper. zem_load checks every
# byte and reports its peak resident size (VmHWM). The bar: the peak with
# 64 MiB streams is at most the peak with 8 MiB streams plus 16 MiB, since a
# stream's memory must not grow with its length. Prints both figures and
# exits 1 when the bar is missed or a stream is broken.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-plain}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
count=32

# shellcheck source=scripts/lib-plain-build.sh
. "$root/scripts/lib-plain-build.sh"
plain_build_ready load-memory.sh "$root" "$build" "the measurement needs a plain one"
cmake --build "$build" -j "$jobs" --target zem_load access_myth_plugin mythsim || exit 1
load="$build/tests/robust/zem_load"
sim="$build/tools/mythsim/mythsim"
plugin=$(find "$build" -name libaccess_myth_plugin.so -path '*plugins*' | head -1)
[ -n "$plugin" ] || { echo "load-memory.sh: no plug-in in $build" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zem-load-XXXXXX")
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# measure SIZE_MIB: prints the peak RSS in KiB of zem_load over COUNT streams.
measure() {
    local size=$(( $1 * 1024 * 1024 )) args=() i
    for ((i = 0; i < count; i++)); do
        args+=(--synthetic "$(printf 'load%02d.mpg' "$i"):$(( size - 1000 * i ))")
    done
    : >"$work/port"
    "$sim" --listen 127.0.0.1:0 "${args[@]}" >"$work/port" 2>"$work/sim.err" &
    sim_pid=$!
    local port="" tries=0
    while [ -z "$port" ] && [ $tries -lt 200 ]; do
        port=$(head -1 "$work/port" 2>/dev/null)
        [ -n "$port" ] || { sleep 0.05; tries=$((tries + 1)); }
    done
    [ -n "$port" ] || { echo "load-memory.sh: mythsim did not start" >&2; return 1; }
    local out
    out=$("$load" "$plugin" "myth://127.0.0.1:$port/" "$count" "$size") || {
        echo "load-memory.sh: zem_load failed with $1 MiB streams: $out" >&2
        return 1
    }
    kill "$sim_pid"; wait "$sim_pid" 2>/dev/null; sim_pid=
    echo "$count x $1 MiB: $out" >&2
    echo "$out" | sed -n 's/.*peak_rss_kib \([0-9]*\).*/\1/p'
}

small=$(measure 8) || exit 1
large=$(measure 64) || exit 1
limit=$(( small + 16 * 1024 ))
echo "peak RSS: $count x 8 MiB streams ${small} KiB, $count x 64 MiB streams ${large} KiB" \
     "(bar: at most ${limit} KiB)"
if [ "$large" -gt "$limit" ]; then
    echo "load-memory.sh: the peak grows with the stream length" >&2
    exit 1
fi
echo "load-memory.sh: within the bar"

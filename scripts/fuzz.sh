#!/usr/bin/env bash
# fuzz.sh [SECONDS] [BUILD_DIR]: runs every fuzz target for SECONDS (default
# 10) on a copy of its seed corpus.
#
# Configures and builds the clang fuzz build in BUILD_DIR (default
# build-fuzz beside this script's folder) when it is missing, then runs the
# targets one after another with libFuzzer's leak detection, a per-input
# time limit and the protocol dictionary. The corpora are copied into a
# temporary folder first: nothing is ever written into the repository.
# Exits 1 when a target crashes, leaks, times out or breaks an invariant;
# the failing input and the log are kept in the temporary folder, whose
# path is printed. Never touches the network beyond loopback.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-10}
build=${2:-$root/build-fuzz}
# FUZZ_TARGETS (space separated) runs only those targets.
targets=${FUZZ_TARGETS:-"fuzz_reply_reader fuzz_tokens fuzz_url fuzz_open fuzz_read fuzz_discovery fuzz_services fuzz_live fuzz_timemap"}

case $secs in
'' | *[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number, not '$secs'" >&2; exit 2 ;;
esac

if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz.sh: clang++ is needed for the fuzz targets (libFuzzer)" >&2
    exit 1
fi

if [ ! -f "$build/CMakeCache.txt" ] || ! grep -q '^ZEM_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
    gen=()
    command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Debug \
        -DZEM_FUZZ=ON -DZEM_SANITIZE=ON -DZEM_TESTS=OFF >"$build.configure.log" 2>&1 || {
        cat "$build.configure.log" >&2
        echo "fuzz.sh: configuring $build failed" >&2
        exit 1
    }
    rm -f "$build.configure.log"
fi
jobs=$(nproc 2>/dev/null || echo 2)
cmake --build "$build" --target fuzz_targets -j"$jobs" >/dev/null || {
    cmake --build "$build" --target fuzz_targets -j1 >&2
    echo "fuzz.sh: building the fuzz targets failed" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/zem-fuzz.XXXXXX")
failed=0
for t in $targets; do
    case $t in
    fuzz_url) max_len=1024 ;;
    fuzz_tokens) max_len=4096 ;;
    fuzz_reply_reader) max_len=8192 ;;
    fuzz_services | fuzz_timemap) max_len=65536 ;;
    *) max_len=16384 ;;
    esac
    mkdir -p "$work/$t.corpus" "$work/$t.artifacts"
    cp -R "$root/fuzz/corpus/$t/." "$work/$t.corpus/"
    # Leaks are failures; a single input may take at most 20 s.
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
        "$build/fuzz/$t" -max_total_time="$secs" -timeout=20 -max_len="$max_len" \
        -dict="$root/fuzz/myth.dict" -detect_leaks=1 -print_final_stats=1 \
        -artifact_prefix="$work/$t.artifacts/" "$work/$t.corpus" >"$work/$t.log" 2>&1
    rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -1)
    if [ $rc -ne 0 ]; then
        echo "FAIL $t (exit $rc) after ${runs:-?} inputs; log and input in $work" >&2
        grep -E 'ERROR|invariant|SUMMARY|Test unit written' "$work/$t.log" | head -20 >&2
        failed=1
    else
        echo "ok   $t: ${runs:-?} inputs in ${secs}s"
    fi
done

if [ $failed -ne 0 ]; then
    exit 1
fi
rm -rf "$work"
exit 0

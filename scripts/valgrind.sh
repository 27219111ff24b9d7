#!/usr/bin/env bash
# valgrind.sh [BUILD_DIR]: the zem integration and hostile-backend tests with
# zem (and the load host) under valgrind memcheck; fails on any memory error
# or definite or indirect leak.
#
# Configures and builds a plain RelWithDebInfo build without sanitizers in
# BUILD_DIR (default build-plain beside this script's folder) when it is
# missing, and builds only what the tests need. The hostile-backend tests
# (ctest label "robust") put the wrapper that ZEM_TEST_WRAPPER names before
# zem and zem_load; the integration test binaries run under valgrind themselves
# with --trace-children, so every zem they start is checked as well. mythsim
# is never run under valgrind: it is the backend, not what is checked.
# Everything stays on loopback. Exits 0 when every test passed cleanly.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-plain}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

if ! command -v valgrind >/dev/null 2>&1; then
    echo "valgrind.sh: valgrind is not installed" >&2
    exit 1
fi
# shellcheck source=scripts/lib-plain-build.sh
. "$root/scripts/lib-plain-build.sh"
plain_build_ready valgrind.sh "$root" "$build" "valgrind needs a plain one"
cmake --build "$build" -j "$jobs" --target zem access_myth_plugin mythsim zem_load \
    zem_integration_test zem_backends_test robust_fault_matrix_test robust_load_test || exit 1

memcheck="$(command -v valgrind) --tool=memcheck --quiet --leak-check=full"
memcheck+=" --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect"
memcheck+=" --error-exitcode=99 --num-callers=30"

status=0

echo "== hostile backends and load, zem under memcheck"
ZEM_TEST_WRAPPER="$memcheck" \
    ctest --test-dir "$build" -L robust -E NetEvents --output-on-failure -j "$jobs" || status=1

echo "== zem integration tests, every zem under memcheck"
# Each integration case is its own process so the cases share the cores;
# children other than zem (mythsim, the shell) run natively. The cases of
# both integration binaries (one backend; a master and its slaves), each as
# "<binary> <case>".
cases=()
for it in "$build/tests/integration/zem_integration_test" "$build/tests/integration/zem_backends_test"; do
    mapfile -t -O "${#cases[@]}" cases < <("$it" --gtest_list_tests |
        awk -v it="$it" '/^[^ ]/ {s=$1} /^  / {print it " " s $1}')
done
logdir=$(mktemp -d "${TMPDIR:-/tmp}/zem-valgrind-XXXXXX")
# shellcheck disable=SC2317 # run_case runs through xargs
run_case() {
    local it=${1%% *} name=${1#* }
    local log="$LOGDIR/${name//\//_}.log"
    # shellcheck disable=SC2086 # MEMCHECK is a command line
    if $MEMCHECK --trace-children=yes --trace-children-skip='*/mythsim,*/sh,*/bash' \
        "$it" --gtest_filter="$name" >"$log" 2>&1; then
        echo "passed  $name"
    else
        echo "FAILED  $name (log: $log)"
    fi
}
export -f run_case
export MEMCHECK="$memcheck" LOGDIR="$logdir"
# shellcheck disable=SC2016 # the inner shell expands $1
printf '%s\n' "${cases[@]}" | xargs -P "$jobs" -I{} bash -c 'run_case "$1"' _ {} |
    tee "$logdir/summary"
n_failed=$(grep -c '^FAILED' "$logdir/summary")
n_passed=$(grep -c '^passed' "$logdir/summary")
if [ "$n_failed" -gt 0 ] || [ "$n_passed" -eq 0 ]; then
    status=1
    grep '^FAILED' "$logdir/summary" | sed 's/.*(log: \(.*\))/\1/' | while read -r f; do
        echo "---- $f"; tail -60 "$f"
    done
else
    rm -rf "$logdir"
fi
echo "valgrind: $n_passed passed, $n_failed failed"
exit $status

#!/usr/bin/env bash
# ThreadSanitizer run of the tests whose code runs threads: the discovery
# worker and its cancellation, streams that read ahead (seeks, pauses,
# growing recordings, close while it waits), the host core's threads and
# messages, the scripted backend, one process reading 32 streams at once, and
# live TV's watcher thread with its reader (pause, seeks, a cancelled open).
# Usage: scripts/tsan.sh [BUILD_DIR]   (default: build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-tsan}
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEM_TSAN=ON >/dev/null
cmake --build "$build" -j "$jobs" --target sd_tests core_tests script_backend_tests access_tests \
  robust_load_test zem_load access_myth_plugin mythsim access_livetv_tests
# halt_on_error: the first race fails the run; second_deadlock_stack for
# readable lock-order reports.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" \
  -R '^(SdTest|NetTest|ObjectTest|CoreTest|RegistryTest|ScriptBackend|Load|StreamFileTest|ReadAheadTest|Bands/LiveStreamTest|LiveStreamCancel|LiveFiles)[.]'

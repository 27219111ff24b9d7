# shellcheck shell=bash
# lib-plain-build.sh: sourced by the scripts that need a plain build (no
# sanitizers), for the two checks they share on the build folder.
#
# plain_build_ready NAME ROOT BUILD WHY: refuses a sanitizer build (exit 2,
# with "NAME: BUILD is a sanitizer build; WHY" on stderr) and configures BUILD
# from the sources in ROOT as RelWithDebInfo without sanitizers, with tests,
# when it has no CMakeCache.txt yet (exit 1 when that fails). It builds
# nothing: each script builds only the targets it needs.
plain_build_ready() {
    local name=$1 root=$2 build=$3 why=$4
    if [ -f "$build/CMakeCache.txt" ] && grep -q '^ZEM_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
        echo "$name: $build is a sanitizer build; $why" >&2
        exit 2
    fi
    if [ ! -f "$build/CMakeCache.txt" ]; then
        local gen=()
        command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
        cmake -S "$root" -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DZEM_SANITIZE=OFF -DZEM_TESTS=ON || exit 1
    fi
}

#!/usr/bin/env bash
# demo.sh: the main job on the bundled simulator, as a new user would run it.
#
#   bash scripts/demo.sh [BUILD_DIR]      (make demo runs it with the build dir)
#
# Builds zem, the plug-in and mythsim when they are missing (first installing
# the Debian packages of scripts/packages.txt that the build needs when run as
# root, else saying how to install them), starts mythsim on a free loopback
# port with the recordings in samples/, then lists the library, inspects a
# recording, plays it to a file and checks that the file equals the source.
# The simulator is stopped on every way out. It never touches the user's own
# settings file: the session uses a settings folder of its own. With
# ZEM_DEMO_NO_BUILD=1 it builds nothing and runs what BUILD_DIR holds (the
# test suite runs it so).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
cd "$root"

say() { printf '\n== %s\n' "$*"; }
show() {
    # Prints a command the way a user would type it, then runs it.
    local shown=("${@}")
    shown[0]="zem"
    printf '$ %s\n' "${shown[*]}"
    "$@"
}

# ---- tools ----
# What building needs of Debian's packages: installed when run as root, else
# deps.sh says how and the demo stops.
no_build="${ZEM_DEMO_NO_BUILD:-0}"
if [ "$no_build" != 1 ]; then
    bash "$root/scripts/deps.sh" build
fi

# ---- build ----
work="$(mktemp -d "${TMPDIR:-/tmp}/zem-demo.XXXXXX")"
sim_pid=""
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

zem="$build/src/host/zem"
sim="$build/tools/mythsim/mythsim"
plugin="$build/plugins/libaccess_myth_plugin.so"
if [ "$no_build" = 1 ]; then
    for f in "$zem" "$sim" "$plugin"; do
        if [ ! -f "$f" ]; then
            echo "demo: $f is not built" >&2
            exit 1
        fi
    done
elif [ ! -f "$build/CMakeCache.txt" ]; then
    say "configuring $build"
    if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            >"$work/build.log" 2>&1; then
        cat "$work/build.log" >&2
        echo "demo: configuring failed" >&2
        exit 1
    fi
fi
if [ "$no_build" != 1 ]; then
    if [ ! -x "$zem" ] || [ ! -x "$sim" ] || [ ! -f "$plugin" ]; then
        say "building zem, the plug-in and mythsim"
    fi
    # Always let the build tool decide: it does nothing when all is up to date.
    if ! cmake --build "$build" --target zem access_myth_plugin mythsim >"$work/build.log" 2>&1; then
        cat "$work/build.log" >&2
        echo "demo: the build failed" >&2
        exit 1
    fi
fi

# ---- the simulator ----
samples="$root/samples"
if [ ! -d "$samples" ]; then
    echo "demo: there is no samples/ folder with recordings to serve" >&2
    exit 1
fi
"$sim" --root "$samples" --listen 127.0.0.1:0 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
port=""
for _ in $(seq 1 100); do
    if [ -s "$work/sim.out" ]; then
        port="$(head -n 1 "$work/sim.out" | tr -dc '0-9')"
        [ -n "$port" ] && break
    fi
    if ! kill -0 "$sim_pid" 2>/dev/null; then
        break
    fi
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "demo: mythsim did not start:" >&2
    cat "$work/sim.err" >&2
    exit 1
fi
backend="myth://127.0.0.1:$port/"

# A settings folder of the session's own, so the demo neither reads nor
# changes the user's settings.
export XDG_CONFIG_HOME="$work/config"

say "mythsim serves $samples on 127.0.0.1:$port"

say "store the backend once"
show "$zem" config set mythbackend-url "$backend"

say "the recordings of the backend"
show "$zem" list

# The first entry of the playlist form (read whole, then picked, so no pipe
# is cut short under the program).
m3u="$("$zem" list --m3u)"
recording=""
while IFS= read -r line; do
    case "$line" in
        '#'* | '') ;;
        *) recording="$line"; break ;;
    esac
done <<<"$m3u"
if [ -z "$recording" ]; then
    echo "demo: the backend listed no recording" >&2
    exit 1
fi

say "what the recording is"
show "$zem" info "$recording"

say "play it to a file"
name="$(basename "$recording")"
out="$work/$name"
(cd "$work" && show "$zem" play "$recording" -o "$name")

source_file="$samples/$name"
if cmp -s "$out" "$source_file"; then
    say "the played file equals samples/$name ($(wc -c <"$out") bytes)"
else
    echo "demo: the played file differs from $source_file" >&2
    exit 1
fi
# The simulator goes with the session; these commands bring one back and go on.
cat <<EOF

Done. To go on exploring, paste these (the simulator on port 6543 stays until you stop it):

  "$sim" --root "$samples" --listen 127.0.0.1:6543 &
  alias zem="$zem"
  zem config set mythbackend-url myth://127.0.0.1:6543/
  zem list
  zem info "myth://127.0.0.1:6543/$name"
  zem play "myth://127.0.0.1:6543/$name" --seekpoint 1 -o part.mpg
  zem config list
  kill %1                      # stop the simulator

With a real backend: zem config set mythbackend-url myth://mybackend/
Installed (make install PREFIX=~/.local, or the package of make package): man zem
EOF

#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR: installs the build into a temporary
# prefix, moves the installed tree elsewhere (its run paths are relative),
# and runs the installed zem against the installed mythsim on loopback: the
# layout, the plug-in found beside the installed zem (never in the build
# tree), a listing and a byte-exact play with nothing on stderr, the man
# pages, and the bash completion of commands, settings and recording URLs.
set -u
build=$1
src=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zem-install-XXXXXX") || exit 1
sim_pid=""
cleanup()
{
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail()
{
    echo "install_test: $*" >&2
    failures=$((failures + 1))
}

cmake --install "$build" --prefix "$work/staged" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; exit 1; }
mv "$work/staged" "$work/moved"
prefix=$work/moved

for f in bin/zem bin/mythsim lib/zem/plugins/libaccess_myth_plugin.so include/zem/zem_access.h \
    include/zem/zem_plugin.h share/man/man1/zem.1 share/man/man1/mythsim.1 \
    share/bash-completion/completions/zem; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
done
ls "$prefix"/lib/libzemcore.so.* >/dev/null 2>&1 || fail "not installed: lib/libzemcore.so.*"
for f in bin/zem bin/mythsim lib/zem/plugins/libaccess_myth_plugin.so; do
    if readelf -d "$prefix/$f" | grep -q 'R.*PATH.*/'"$(basename "$build")"; then
        fail "$f keeps a run path into the build tree"
    fi
done
readelf -d "$prefix/bin/zem" | grep -q 'R.*PATH.*\$ORIGIN/\.\./lib' ||
    fail "bin/zem has no relative run path"

export HOME=$work/home XDG_CONFIG_HOME=$work/home/config
unset ZEM_PLUGIN_PATH
zem=$prefix/bin/zem

out=$("$zem" modules 2>"$work/err"); status=$?
[ $status -eq 0 ] || fail "installed zem modules exited $status: $(cat "$work/err")"
case $out in
*"Plug-in $prefix/lib/zem/plugins/libaccess_myth_plugin.so"*) ;;
*) fail "installed zem did not load its own plug-in: $out" ;;
esac
case $out in
*"$build"*) fail "installed zem loaded a plug-in of the build tree" ;;
esac

"$prefix/bin/mythsim" --root "$src/samples" >"$work/port" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 1 100); do
    [ -s "$work/port" ] && break
    sleep 0.05
done
port=$(head -n 1 "$work/port")
[ -n "$port" ] || { fail "installed mythsim did not start: $(cat "$work/sim.err")"; exit 1; }
backend=myth://127.0.0.1:$port/

"$zem" config set mythbackend-url "$backend" || fail "config set failed"
m3u=$("$zem" list --m3u 2>"$work/err") || fail "list failed: $(cat "$work/err")"
[ -s "$work/err" ] && fail "list printed on stderr: $(cat "$work/err")"
url=$(printf '%s\n' "$m3u" | grep -v '^#' | head -n 1)
[ -n "$url" ] || fail "list gave no recording"
name=${url##*/}
"$zem" play "$url" -o "$work/played" 2>"$work/err" || fail "play failed: $(cat "$work/err")"
[ -s "$work/err" ] && fail "play printed on stderr: $(cat "$work/err")"
cmp -s "$work/played" "$src/samples/$name" || fail "the played file differs from samples/$name"

# bash completion, with the installed zem first on PATH
complete_words()
{
    PATH=$prefix/bin:$PATH bash -c '
        source "$1"
        COMP_LINE=$2 COMP_POINT=${#2}
        _zem
        printf "%s\n" "${COMPREPLY[@]}"' _ "$prefix/share/bash-completion/completions/zem" "$1"
}
case $(complete_words "zem con") in config) ;; *) fail "no completion of config" ;; esac
got=$(complete_words "zem config get myth")
case $got in *myth-caching*mythbackend-url* | *mythbackend-url*myth-caching*) ;;
*) fail "no completion of setting names: $got" ;; esac
got=$(complete_words "zem play myth://")
case $got in *"//127.0.0.1:$port/$name"*) ;; *) fail "no completion of recording URLs: $got" ;; esac

if command -v man >/dev/null 2>&1; then
    for page in zem mythsim; do
        man -l "$prefix/share/man/man1/$page.1" >/dev/null 2>&1 || fail "$page.1 does not render"
    done
fi

if [ $failures -ne 0 ]; then
    echo "install_test: $failures failures" >&2
    exit 1
fi
echo "install_test: the installed tree works"

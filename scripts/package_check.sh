#!/usr/bin/env bash
# package_check.sh [BUILD_DIR]: makes the Debian package of a build
# (cpack -G DEB) and checks it: the installed layout is in it, its
# dependencies are declared, and the zem it holds, unpacked anywhere, runs
# `zem modules` with the plug-in of its own tree.
#
# BUILD_DIR (default build-plain beside this script's folder) must be a
# configured build; what the package holds is built first.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-plain}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
for tool in cpack dpkg-deb; do
    command -v "$tool" >/dev/null 2>&1 || { echo "package_check.sh: $tool is missing" >&2; exit 1; }
done
cmake --build "$build" -j "$jobs" --target zem access_myth_plugin mythsim zem_man mythsim_man || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/zem-package-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; echo "package_check.sh: cpack failed" >&2; exit 1; }
deb=$(ls "$work"/out/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "package_check.sh: no package made" >&2; exit 1; }

status=0
contents=$(dpkg-deb -c "$deb")
for f in usr/bin/zem usr/bin/mythsim usr/lib/zem/plugins/libaccess_myth_plugin.so \
    usr/include/zem/zem_access.h usr/share/man/man1/zem.1 usr/share/man/man1/mythsim.1 \
    usr/share/bash-completion/completions/zem; do
    case $contents in *" ./$f"* | *" ./$f "*) ;; *) echo "package_check.sh: $f is not in the package" >&2; status=1 ;; esac
done
case $contents in *" ./usr/lib/libzemcore.so."*) ;; *) echo "package_check.sh: libzemcore is not in the package" >&2; status=1 ;; esac
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libc6 libstdc++6; do
    case $depends in *"$dep"*) ;; *) echo "package_check.sh: Depends lacks $dep: '$depends'" >&2; status=1 ;; esac
done

dpkg-deb -x "$deb" "$work/root"
out=$(HOME=$work/home XDG_CONFIG_HOME=$work/home/config ZEM_PLUGIN_PATH= \
    "$work/root/usr/bin/zem" modules 2>&1)
rc=$?
if [ $rc -ne 0 ]; then
    echo "package_check.sh: the packaged zem modules exited $rc: $out" >&2
    status=1
fi
case $out in
*"Plug-in $work/root/usr/lib/zem/plugins/libaccess_myth_plugin.so"*) ;;
*) echo "package_check.sh: the packaged zem did not load its own plug-in: $out" >&2; status=1 ;;
esac

[ $status -eq 0 ] && echo "package_check.sh: $(basename "$deb") holds the installed tree (Depends: $depends)"
exit $status

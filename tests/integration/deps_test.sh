#!/usr/bin/env bash
# deps_test.sh SOURCE_DIR: scripts/deps.sh on lists of its own, with apt-get
# and id replaced by stubs on PATH (nothing is ever installed, whoever runs
# the test): silent success when every package is there, the command to run
# and exit 1 for a user who is not root, apt-get update then install of the
# missing packages alone for root, only the packages of the uses asked for,
# and a use that no package has refused.
set -u
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/zem-deps-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
fail()
{
    echo "deps_test: $*" >&2
    failures=$((failures + 1))
}

mkdir "$work/bin"
# id -u answers $FAKE_UID; apt-get logs its arguments and exits $FAKE_APT_STATUS.
cat >"$work/bin/id" <<'STUB'
#!/bin/sh
echo "${FAKE_UID:-1000}"
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
echo "$*" >>"$APT_LOG"
exit "${FAKE_APT_STATUS:-0}"
STUB
chmod +x "$work/bin/id" "$work/bin/apt-get"

# Installed on every Debian system (Essential), and two that never are.
cat >"$work/packages.txt" <<'LIST'
# package   uses
bash        build
dpkg        build ci   # two uses
coreutils   ci
zem-test-absent-one  build
zem-test-absent-two  ci bench
LIST
grep -v absent "$work/packages.txt" >"$work/present.txt"

# run NAME UID [USE...]: deps.sh with the stubs; sets status, out, err, apt.
run()
{
    local list=$1 uid=$2
    shift 2
    : >"$work/apt.log"
    APT_LOG="$work/apt.log" FAKE_UID=$uid ZEM_PACKAGES="$work/$list" PATH="$work/bin:$PATH" \
        bash "$src/scripts/deps.sh" "$@" >"$work/out" 2>"$work/err"
    status=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
    apt=$(cat "$work/apt.log")
}

for uid in 0 1000; do
    run present.txt "$uid" build ci
    [ "$status" = 0 ] && [ -z "$out$err$apt" ] ||
        fail "uid $uid, all present: status $status, out '$out', err '$err', apt '$apt'"
done

run packages.txt 1000
[ "$status" = 1 ] || fail "user, one missing: status $status"
case $err in
*"
  sudo apt-get update && sudo apt-get install zem-test-absent-one") ;;
*) fail "user, one missing: no install command for the build's package alone: '$err'" ;;
esac
[ -z "$apt$out" ] || fail "user, one missing: apt-get ran ('$apt') or stdout '$out'"

run packages.txt 1000 build ci bench
case $err in
*"sudo apt-get install zem-test-absent-one zem-test-absent-two") ;;
*) fail "user, every use: '$err'" ;;
esac

run packages.txt 0 ci
[ "$status" = 0 ] || fail "root: status $status, err '$err'"
[ "$apt" = "update -qq
install -y -qq zem-test-absent-two" ] || fail "root: apt-get was asked '$apt'"

FAKE_APT_STATUS=100 run packages.txt 0 ci
[ "$status" != 0 ] || fail "root, apt-get fails: status 0"

run packages.txt 1000 nonesuch
[ "$status" = 2 ] && [ -z "$apt" ] || fail "unknown use: status $status, apt '$apt'"
case $err in *"'nonesuch'"*) ;; *) fail "unknown use not named: '$err'" ;; esac

ZEM_NO_DEPS=1 run packages.txt 1000 build ci
[ "$status" = 0 ] && [ -z "$err$apt" ] || fail "ZEM_NO_DEPS=1: status $status, err '$err'"

# The project's own list names only packages Debian has a name for, and
# every use that the Makefile and .ci/run ask for exists in it.
while IFS= read -r line; do
    line=${line%%#*}
    read -r package uses <<<"$line" || true
    [ -n "${package:-}" ] || continue
    [[ $package =~ ^[a-z0-9][a-z0-9+.-]+$ ]] || fail "packages.txt: '$package' is no package name"
    [ -n "${uses:-}" ] || fail "packages.txt: $package has no use"
done <"$src/scripts/packages.txt"
for use in build bench package ci; do
    grep -v '^#' "$src/scripts/packages.txt" | sed 's/#.*//' | grep -qw "$use" ||
        fail "packages.txt: no package for '$use'"
done

if [ "$failures" -gt 0 ]; then
    echo "deps_test: $failures failures" >&2
    exit 1
fi
echo "deps_test: passed"

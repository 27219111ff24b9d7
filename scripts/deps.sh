#!/usr/bin/env bash
# deps.sh [USE...]: makes sure the Debian packages that scripts/packages.txt
# lists for those uses (default: build) are installed.
#
# Nothing to do: silent, exit 0 (one dpkg-query call). Something missing: as
# root, apt-get installs it (after an apt-get update); as anyone else, the
# script prints the command that installs it and exits 1. Where there is no
# dpkg (not a Debian system) it says what to install and leaves it to the
# build to find. ZEM_NO_DEPS=1 skips the check; ZEM_PACKAGES names another
# list (the tests of this script use it).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
list=${ZEM_PACKAGES:-$root/scripts/packages.txt}
[ "${ZEM_NO_DEPS:-0}" = 1 ] && exit 0
[ $# -gt 0 ] || set -- build

wanted=()
known=" "
while IFS= read -r line || [ -n "$line" ]; do
    line=${line%%#*}
    read -r package uses <<<"$line" || true
    [ -n "${package:-}" ] || continue
    known+="$uses "
    for use in $uses; do
        for want in "$@"; do
            if [ "$use" = "$want" ]; then
                wanted+=("$package")
                continue 3
            fi
        done
    done
done <"$list"
for want in "$@"; do
    case $known in
    *" $want "*) ;;
    *) echo "deps.sh: no package of $list is for '$want'" >&2; exit 2 ;;
    esac
done
[ ${#wanted[@]} -gt 0 ] || exit 0

if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "deps.sh: no dpkg here; the build needs these Debian packages or their like: ${wanted[*]}" >&2
    exit 0
fi
# One query for all; a package removed with its configuration kept is known
# to dpkg but not installed, so the status is read, not the exit code.
installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for package in "${wanted[@]}"; do
    grep -Fqx "$package installed" <<<"$installed" || missing+=("$package")
done
[ ${#missing[@]} -gt 0 ] || exit 0

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "deps.sh: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    # A failed update (no network) may still leave lists to install from.
    apt-get update -qq || true
    apt-get install -y -qq "${missing[@]}"
    exit 0
fi
echo "deps.sh: these Debian packages are missing: ${missing[*]}" >&2
echo "Install them with:" >&2
echo "  sudo apt-get update && sudo apt-get install ${missing[*]}" >&2
exit 1

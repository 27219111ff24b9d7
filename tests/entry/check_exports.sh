#!/bin/sh
# Checks that a built plug-in exports exactly its three entry functions:
# every defined dynamic symbol of the library is listed, and the list must
# be those three names and nothing else.
# Usage: check_exports.sh NM LIBRARY
set -eu
nm_tool=$1
lib=$2
want='zem_entry__1_1_0g
zem_entry_copyright__1_1_0g
zem_entry_license__1_1_0g'
got=$("$nm_tool" -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | sort)
if [ "$got" != "$want" ]; then
    echo "exported symbols of $lib:" >&2
    echo "$got" >&2
    echo "expected exactly:" >&2
    echo "$want" >&2
    exit 1
fi
# Each of the three is a function in the text section.
for name in $want; do
    "$nm_tool" -D --defined-only "$lib" | grep -q " T $name\$" || {
        echo "$name is not an exported function of $lib" >&2
        exit 1
    }
done
echo "exports of $lib: ok"

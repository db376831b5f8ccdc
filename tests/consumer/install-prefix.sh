#!/bin/sh
# Installs the runtime and dev components of a build tree to a fresh
# prefix and checks that exactly the expected files arrived.
#
#   install-prefix.sh BUILD_DIR PREFIX EXPECTED_PATH...
#
# EXPECTED_PATH are relative to PREFIX.
set -eu
build=$1 prefix=$2
shift 2

rm -rf "$prefix"
for c in runtime dev; do
    cmake --install "$build" --prefix "$prefix" --component "$c"
done

for p in "$@"; do echo "$p"; done | sort >"$prefix.expected"
(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort) >"$prefix.seen"
if ! diff -u "$prefix.expected" "$prefix.seen"; then
    echo "FAIL: the installed files differ from the expected ones"
    exit 1
fi
echo "PASS: $(wc -l <"$prefix.seen") files installed to $prefix"

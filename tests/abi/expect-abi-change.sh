#!/bin/sh
# Runs the ABI check on a library built with one deliberate change and
# passes only when the check fails and its report names the change.
#
#   expect-abi-change.sh CHECK LIBRARY HEADER PATTERN
set -u
check=$1 lib=$2 header=$3 pattern=$4

out=$("$check" --header "$header" "$lib" 2>&1)
rc=$?
printf '%s\n' "$out"
case $rc in
77) exit 77 ;;
1) ;;
*) echo "FAIL: the check should report an ABI change (status 1), not $rc"; exit 1 ;;
esac
if ! printf '%s\n' "$out" | grep -q -- "$pattern"; then
    echo "FAIL: the report does not name '$pattern'"
    exit 1
fi
echo "PASS: the change of '$pattern' is detected"

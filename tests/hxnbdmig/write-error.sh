#!/usr/bin/env bash
# Standard output that refuses a write is an error: a message and exit 1,
# for the disk table, the JSON document and the JSON stream alike.
set -eu
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
nbd_endpoints 127.0.0.1
for args in "query $CTID" "query $CTID --json" \
    "migrate $CTID --json --endpoint 1=127.0.0.1:${lport[1]}"; do
    rc=0
    # shellcheck disable=SC2086
    in_ns "$cmd" $args >/dev/full 2>"$tmp/err" || rc=$?
    [[ $rc == 1 ]] || die "$args: exit $rc, not 1"
    has "$tmp/err" "hxnbdmig: error: cannot write to standard output: No space left on device" "$args"
done

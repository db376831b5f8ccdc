#!/usr/bin/env bash
# --quiet keeps only errors and the verdict.
set -eu
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
nbd_endpoints 127.0.0.1
run migrate $CTID -q --endpoint "1=127.0.0.1:${lport[1]}"
status 0
[[ ! -s $tmp/err ]] || die "a successful quiet run wrote: $(head -n 1 "$tmp/err")"
has "$tmp/out" "hxnbdmig: container $CTID migrated to 1 NBD disk(s)" "verdict"

echo fail >"$state/mode"
run migrate $CTID --quiet --endpoint "1=127.0.0.1:${lport[1]}"
status 1
if grep -vE '^\[ *[0-9.]+s\] ERROR |^hxnbdmig: error: ' "$tmp/err" >"$tmp/other"; then
    die "a failed quiet run wrote more: $(head -n 1 "$tmp/other")"
fi
has "$tmp/err" "xfer: mke2fs: the disk is too small" "the program's error"

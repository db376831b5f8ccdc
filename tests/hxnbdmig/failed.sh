#!/usr/bin/env bash
# The root copy fails: the verdict names the program's own reason, the
# snapshot is removed and the container kept despite --remove-container.
set -eu
. "$(dirname "$0")/lib.sh"
echo fail >"$state/mode"
run migrate $CTID --endpoint 1=127.0.0.1:1 --remove-container
status 1
[[ $(tail -n 1 "$tmp/err") == "hxnbdmig: error: migration of container $CTID failed: xfer: mke2fs: the disk is too small (run again with -v for details)" ]] ||
    fail "last line: $(tail -n 1 "$tmp/err")"
has "$state/calls" "xfer_snapshot -r" "snapshot not removed"
hasnt "$state/calls" "dropsrc" "container removed after a failure"
[[ ! -s $tmp/out ]] || fail "standard output not empty: $(head -n 1 "$tmp/out")"

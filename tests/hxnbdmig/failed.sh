#!/usr/bin/env bash
# The root copy fails: the verdict names the program's own reason, the
# snapshot is removed and the container kept despite --remove-container.
set -eu
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
echo fail >"$state/mode"
nbd_endpoints 127.0.0.1
run migrate $CTID --endpoint 1=127.0.0.1:${lport[1]} --remove-container
status 1
last_line "$tmp/err" "hxnbdmig: error: migration of container $CTID failed: xfer: mke2fs: the disk is too small (run again with -v for details)"
has "$state/calls" "xfer_snapshot -r" "snapshot not removed"
hasnt "$state/calls" "dropsrc" "container removed after a failure"
[[ ! -s $tmp/out ]] || die "standard output not empty: $(head -n 1 "$tmp/out")"

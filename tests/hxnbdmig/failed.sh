#!/usr/bin/env bash
# The root copy fails: the verdict names the program's own reason, the
# snapshot is removed and the container kept despite --remove-container.
set -eu
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
echo fail >"$state/mode"
nbd_endpoints 127.0.0.1
run migrate $CTID --endpoint "1=127.0.0.1:${lport[1]}" --remove-container
status 1
last_line "$tmp/err" "hxnbdmig: error: migration of container $CTID failed: xfer: mke2fs: the disk is too small (run again with -v for details)"
has "$state/calls" "xfer_snapshot -r" "snapshot not removed"
hasnt "$state/calls" "dropsrc" "container removed after a failure"
[[ ! -s $tmp/out ]] || die "standard output not empty: $(head -n 1 "$tmp/out")"

# No call failed, so no line carries an errno: none left behind by the
# command's own calls (the check of the endpoints, the callbacks').
echo 1 >"$state/disks"
nbd_endpoints 127.0.0.1 127.0.0.1
eps=(--endpoint "1=127.0.0.1:${lport[1]}" --endpoint "2=127.0.0.1:${lport[2]}")
run migrate $CTID -v "${eps[@]}"
status 1
hasnt "$tmp/err" ", errno " "a line with an errno (-v)"
has "$tmp/err" "xfer failed, exitcode=1  (runscript" "the program's failure"
run migrate $CTID --json "${eps[@]}"
status 1
"$jsonl" "$tmp/out" >"$tmp/flat" || die "standard output is not JSON lines"
if grep -E ' /errno=[1-9]' "$tmp/flat" >"$tmp/bad"; then
    die "a JSON log line with an errno: $(head -n 1 "$tmp/bad")"
fi
hasnt "$tmp/flat" "errno_text" "JSON errno text"

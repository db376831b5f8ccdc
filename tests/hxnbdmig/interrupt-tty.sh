#!/usr/bin/env bash
# On a terminal while the copies run: a bar per disk at its first
# progress; Ctrl-C stops the run, which says it cleans up, with the
# interrupted verdict, and each bar ends saying so.
set -eu
needs=tmux
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
fixture hang 1
start_in_tmux migrate $CTID --endpoint "1=127.0.0.1:${lport[1]}" --endpoint "2=127.0.0.1:${lport[2]}"
wait_for "the root copy to start" test -e "$state/xfer.started"
wait_for "the disk copy to start" test -e "$state/xfer_multidisk.started"
wait_for "the bars at their first progress" on_screen "^  1 root \[\.+\]   0% +0 B of 2\.0 MiB +copying +127\.0\.0\.1:${lport[1]}\$" \
    "^  2 disk \[\.+\]   0% +0 B of 1\.0 MiB +copying +127\.0\.0\.1:${lport[2]}\$" \
    "^==> copying the root disk's data \(0:[0-9]{2}\)\$"
tmux -L "$tmux_socket" send-keys -t hx C-c
wait_for "the command to end after Ctrl-C" test -e "$tmp/rc"
screen
[[ $(<"$tmp/rc") == 3 ]] || die "exit status $(<"$tmp/rc"), not 3 (interrupted)"
has "$tmp/screen" "hxnbdmig: SIGINT received: stopping the run and cleaning up" "word of the cleaning up"
has "$tmp/screen" "hxnbdmig: error: migration of container $CTID interrupted by SIGINT; the snapshot was removed; the container is kept; the destination disks are partly written and not usable" "verdict"
has "$state/calls" "xfer_snapshot -r" "snapshot not removed"
for d in "1 root" "2 disk"; do
    grep -qE "^  $d \[\.+\] +0% .* interrupted +127\.0\.0\.1:" "$tmp/screen" ||
        die "the bar of $d does not end interrupted"
done

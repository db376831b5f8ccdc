#!/usr/bin/env bash
# On a terminal, once the root disk is copied and its conversion installs
# packages, its full bar says so and does not look finished; after Ctrl-C
# the root bar ends interrupted, the copied disk's done.
set -eu
needs=tmux
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
echo install >"$state/mode"
echo 1 >"$state/disks"
nbd_endpoints 127.0.0.1 127.0.0.1
start_in_tmux migrate $CTID --endpoint "1=127.0.0.1:${lport[1]}" --endpoint "2=127.0.0.1:${lport[2]}"
wait_for "the conversion to install packages" test -e "$state/install.started"
wait_for "the root bar to show the stage" on_screen \
    "^  1 root \[#+\] 100% +2\.0 MiB of 2\.0 MiB +installing packages +127\.0\.0\.1:${lport[1]}\$"
tmux -L "$tmux_socket" send-keys -t hx C-c
wait_for "the command to end after Ctrl-C" test -e "$tmp/rc"
screen
[[ $(<"$tmp/rc") == 3 ]] || die "exit status $(<"$tmp/rc"), not 3 (interrupted)"
for re in "^  1 root \[#+\] 100% .* interrupted +127\.0\.0\.1:${lport[1]}\$" \
    "^  2 disk \[#+\] 100% .* done +127\.0\.0\.1:${lport[2]}\$"; do
    grep -qE "$re" "$tmp/screen" || die "no line on the screen matching $re"
done

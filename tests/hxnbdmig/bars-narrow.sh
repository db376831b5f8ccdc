#!/usr/bin/env bash
# On a terminal too narrow for the whole bars: no line is wider than the
# terminal, and every disk's label stays whole (the bar gives way), so
# that the disks can still be told apart.
set -eu
needs=tmux
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
echo 2 >"$state/disks"
nbd_endpoints 127.0.0.1 127.0.0.1 127.0.0.1
tty_cols=60
start_in_tmux migrate $CTID --endpoint "1=localhost:${lport[1]}" \
    --endpoint "2=localhost:${lport[2]}" --endpoint "3=localhost:${lport[3]}"
wait_for "the command to end" test -e "$tmp/rc"
screen
[[ $(<"$tmp/rc") == 0 ]] || die "exit status $(<"$tmp/rc"): $(grep -m1 error "$tmp/screen")"
for d in 1 2 3; do
    grep -qE "^  $d (root|disk) .*100% .*done +localhost:${lport[d]}\$" "$tmp/screen" ||
        die "the bar of drive $d lost its label"
done
! grep -E '^(==>|  [0-9] )' "$tmp/screen" | grep -qE '^.{60}' ||
    die "a bar line is as wide as the terminal"

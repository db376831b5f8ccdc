#!/usr/bin/env bash
# A terminal made narrower while the copies run: the bars are drawn again
# to the new width, every disk's label whole.
set -eu
needs=tmux
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
fixture hang 1
start_in_tmux migrate $CTID --endpoint "1=localhost:${lport[1]}" --endpoint "2=localhost:${lport[2]}"
wait_for "the bars" on_screen "^  1 root \[\.+\] +0% .*localhost:${lport[1]}\$" \
    "^  2 disk \[\.+\] +0% .*localhost:${lport[2]}\$"
tmux -L "$tmux_socket" resize-window -t hx -x 50
narrow() {
    on_screen "^  1 root +0% .*localhost:${lport[1]}\$" \
        "^  2 disk +0% .*localhost:${lport[2]}\$" &&
        ! grep -E '^  [0-9] ' "$tmp/screen" | grep -qE '^.{50}'
}
wait_for "the bars at the new width" narrow
tmux -L "$tmux_socket" send-keys -t hx C-c
wait_for "the command to end after Ctrl-C" test -e "$tmp/rc"

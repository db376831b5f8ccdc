#!/usr/bin/env bash
# A program prints C1 control characters, as UTF-8 (U+009B CSI, U+009D
# OSC) and as raw bytes (0x9B): on a terminal (tmux) and in a file the
# command shows them escaped, like C0 controls; no such byte reaches
# either raw.
set -eu
needs=tmux
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
fixture c1 0
run migrate $CTID --endpoint "1=127.0.0.1:${lport[1]}"
status 0
has "$tmp/err" 'xfer: c1 \u009b31mRED \u009d0;title\x07 raw \x9b31mRAW' "escaped line"
if LC_ALL=C grep -q $'[\x80-\x9f]' "$tmp/err"; then
    die "a C1 byte reached standard error raw"
fi
start_in_tmux migrate $CTID --endpoint "1=127.0.0.1:${lport[1]}"
wait_for "the command to end" test -e "$tmp/rc"
screen
has "$tmp/screen" 'xfer: c1 \u009b31mRED \u009d0;title\x07 raw \x9b31mRAW' "escaped line on the screen"

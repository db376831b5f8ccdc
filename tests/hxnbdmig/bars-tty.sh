#!/usr/bin/env bash
# On a terminal: one progress bar per disk below the log lines, left on
# the screen as they ended, each with its outcome, no raw progress lines,
# the verdict below.
set -eu
needs=tmux
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
echo 2 >"$state/disks"
nbd_endpoints 127.0.0.1 127.0.0.1 127.0.0.1
start_in_tmux migrate $CTID --endpoint "1=127.0.0.1:${lport[1]}" \
    --endpoint "2=127.0.0.1:${lport[2]}" --endpoint "3=127.0.0.1:${lport[3]}"
wait_for "the command to end" test -e "$tmp/rc"
screen
[[ $(<"$tmp/rc") == 0 ]] || die "exit status $(<"$tmp/rc"): $(grep -m1 error "$tmp/screen")"
for re in "^  1 root \[#+\] 100% +2\.0 MiB of 2\.0 MiB +done +127\.0\.0\.1:${lport[1]}\$" \
    "^  2 disk \[#+\] 100% +1\.0 MiB of 1\.0 MiB +done +127\.0\.0\.1:${lport[2]}\$" \
    "^  3 disk \[#+\] 100% +1\.0 MiB of 1\.0 MiB +done +127\.0\.0\.1:${lport[3]}\$" \
    '^==> context released \(0:[0-9]{2}\)$'; do
    grep -qE "$re" "$tmp/screen" || die "no line on the screen matching $re"
done
# The log lines stay above the bars.
log=$(grep -n 'INFO    nbdmig\[101\] Migration finished' "$tmp/screen" | cut -d: -f1)
bars=$(grep -n '^==> ' "$tmp/screen" | cut -d: -f1)
[[ -n $log && $log -lt $bars ]] || die "log line not above the bars"
[[ $(grep -c '^==> ' "$tmp/screen") == 1 ]] || die "more than one status line on the screen"
hasnt "$tmp/screen" "copied 0 of" "raw progress line on the screen"
has "$tmp/screen" "hxnbdmig: container $CTID migrated to 3 NBD disk(s)" "verdict"

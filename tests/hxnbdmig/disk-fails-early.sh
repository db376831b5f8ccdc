#!/usr/bin/env bash
# An additional disk's copy fails while the root disk's conversion goes
# on (the library waits for the copies only after it): the command says
# at once that drive 2 failed and that the run goes on with the root disk,
# before the conversion's next stage; the verdict and the JSON result
# name the disk.
set -eu
needs="ps"
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
fixture diskfail 1
eps=(--endpoint "1=127.0.0.1:${lport[1]}" --endpoint "2=127.0.0.1:${lport[2]}")
run migrate $CTID "${eps[@]}"
status 1
early="hxnbdmig: drive 2 at 127.0.0.1:${lport[2]} failed; the run goes on with the root disk until it ends, then fails"
has "$tmp/err" "$early" "no word of the failed drive"
said=$(grep -nF -e "$early" "$tmp/err" | cut -d: -f1)
later=$(grep -n 'STAGE   installing packages' "$tmp/err" | cut -d: -f1)
[[ -n $later && $said -lt $later ]] || die "drive 2's failure told only after the root disk went on"
[[ $(grep -cF -e "$early" "$tmp/err") == 1 ]] || die "drive 2's failure told more than once"
run migrate $CTID --json "${eps[@]}"
status 1
result_has '/disks/0/outcome="done"' '/disks/1/outcome="failed"'

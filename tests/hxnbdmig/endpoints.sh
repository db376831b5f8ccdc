#!/usr/bin/env bash
# Endpoints that are no NBD disk for their drive, each a real server:
# read-only (nbdkit -r), too small, a listener that accepts and closes,
# and the endpoints of two drives swapped. The command refuses before the
# transfer with one line per bad endpoint naming drive, endpoint and
# sizes; no program writes, no snapshot is taken.
set -eu

# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
echo 1 >"$state/disks" # drive 1 needs 2 MiB, drive 2 1 MiB
memory_server 127.0.0.1 16M
big=$mport
memory_server 127.0.0.1 1M
small=$mport
memory_server 127.0.0.1 16M -r
ro=$mport
closing 127.0.0.1
closes=$port
at="migration of container $CTID failed"
two_mib="2.0 MiB (2097152 bytes)"
# endpoints | a line on standard error (the last one unless it says "+")
cases=(
    "1=127.0.0.1:$ro 2=127.0.0.1:$small|hxnbdmig: error: $at: the NBD disk of drive 1 at 127.0.0.1:$ro is read-only"
    "1=127.0.0.1:$closes 2=127.0.0.1:$small|hxnbdmig: error: $at: the endpoint of drive 1 at 127.0.0.1:$closes is not an NBD server: "
    "1=127.0.0.1:$small 2=127.0.0.1:$small|hxnbdmig: error: $at: the NBD disk of drive 1 at 127.0.0.1:$small has 1.0 MiB (1048576 bytes), drive 1 needs $two_mib"
    "1=127.0.0.1:$small 2=127.0.0.1:$big|+hxnbdmig: error: the NBD disk of drive 1 at 127.0.0.1:$small has 1.0 MiB (1048576 bytes), drive 1 needs $two_mib"
    "1=127.0.0.1:$small 2=127.0.0.1:$big|+hxnbdmig: error: the NBD disk of drive 2 at 127.0.0.1:$big has 16.0 MiB (16777216 bytes): it fits drive 1, whose endpoint fits drive 2; the endpoints of drives 1 and 2 look swapped"
    "1=127.0.0.1:$small 2=127.0.0.1:$big|hxnbdmig: error: $at: 2 NBD endpoints cannot take their disks (see above); nothing was written"
)
for c in "${cases[@]}"; do
    IFS='|' read -r eps want <<<"$c"
    args=()
    for e in $eps; do args+=(--endpoint "$e"); done
    rm -f "$state/calls"
    run migrate $CTID "${args[@]}"
    status 1
    if [[ $want == +* ]]; then
        has "$tmp/err" "${want#+}" "$eps"
    else
        [[ $(tail -n 1 "$tmp/err") == "$want"* ]] || die "$eps: last line: $(tail -n 1 "$tmp/err")"
    fi
    hasnt "$state/calls" "xfer" "a program ran before the check ($eps)"
done
# The disk that would have been overwritten is untouched.
nbdcopy "nbd://127.0.0.1:$big" - | cmp -s - <(head -c 16M /dev/zero) ||
    die "the swapped drive's server was written"

run migrate $CTID --json --endpoint 1=127.0.0.1:$small --endpoint 2=127.0.0.1:$big
status 1
result_has '/type="result"' '/exit_status=1' '/disks/0/outcome="not copied"' \
    '/disks/1/outcome="not copied"'
"$jsonl" "$tmp/out" >"$tmp/flat"
has "$tmp/flat" '/type="refused"' "JSON refused lines"
has "$tmp/flat" "look swapped" "JSON refused lines"

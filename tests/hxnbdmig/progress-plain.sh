#!/usr/bin/env bash
# Without a terminal: a stage line per stage, a progress line per copy
# progress line of every disk, a verdict on standard output.
set -eu
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
echo 2 >"$state/disks"
nbd_endpoints 127.0.0.1 127.0.0.1 127.0.0.1
run migrate $CTID --endpoint "1=127.0.0.1:${lport[1]}" --endpoint "2=127.0.0.1:${lport[2]}" \
    --endpoint "3=localhost:${lport[3]}"
status 0
for s in "querying the disks" "snapshot taken, starting the copies" \
    "connecting to the root disk's NBD server" "writing the boot loader" \
    "copying the root disk's data" "installing packages" \
    "unmounting the root disk" "context released"; do
    has "$tmp/err" "STAGE   $s" "stage line"
done
has "$tmp/err" "PROGRESS drive 1: 0% (0 B of 2.0 MiB) to 127.0.0.1:${lport[1]}" "root progress"
has "$tmp/err" "PROGRESS drive 1: 100% (2.0 MiB of 2.0 MiB) to 127.0.0.1:${lport[1]}" "root progress"
has "$tmp/err" "PROGRESS drive 2: 50% (512.0 KiB of 1.0 MiB) to 127.0.0.1:${lport[2]}" "disk 2 progress"
has "$tmp/err" "PROGRESS drive 3: 100% (1.0 MiB of 1.0 MiB) to localhost:${lport[3]}" "disk 3 progress"
hasnt "$tmp/err" "copied 0 of" "raw progress line shown without -v"
has "$tmp/out" "hxnbdmig: container $CTID migrated to 3 NBD disk(s)" "verdict"

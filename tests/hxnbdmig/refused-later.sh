#!/usr/bin/env bash
# An additional disk's NBD server accepts the check before the transfer
# but refuses the copy (a server gone in between): the verdict says which
# server refused, the JSON result which disk failed.
set -eu
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
echo 1 >"$state/disks"
echo xfer_multidisk >"$state/refuse"
nbd_endpoints 127.0.0.1 127.0.0.1
root=${lport[1]} port=${lport[2]}
run migrate $CTID --endpoint "1=127.0.0.1:$root" --endpoint "2=127.0.0.1:$port"
status 1
want="hxnbdmig: error: migration of container $CTID failed: the NBD server at 127.0.0.1:$port refused the connection (run again with -v for details)"
last_line "$tmp/err" "$want"

run migrate $CTID --json --endpoint "1=127.0.0.1:$root" --endpoint "2=127.0.0.1:$port"
status 1
# With --json every detail is on standard output already.
last_line "$tmp/err" "${want% (run again with -v for details)}"
result_has '/type="result"' '/exit_status=1' '/disks/0/outcome="done"' \
    '/disks/1/outcome="failed"' "/disks/1/endpoint=\"127.0.0.1:$port\"" \
    "/error=\"migration of container $CTID failed: the NBD server at 127.0.0.1:$port refused the connection\""

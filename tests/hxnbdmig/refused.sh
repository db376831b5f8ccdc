#!/usr/bin/env bash
# An additional disk's NBD server refuses the connection (a real nbdkit
# for the root disk, a port just left by another for the disk): the
# verdict says which server refused, the JSON result which disk failed.
set -eu
needs="nbdkit nbdinfo"
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
echo 1 >"$state/disks"
: >"$state/connect"
nbd_server 1
root=${port_of[1]}
refusing_port
run migrate $CTID --endpoint 1=127.0.0.1:$root --endpoint 2=127.0.0.1:$port
status 1
want="hxnbdmig: error: migration of container $CTID failed: the NBD server at 127.0.0.1:$port refused the connection (run again with -v for details)"
last_line "$tmp/err" "$want"

run migrate $CTID --json --endpoint 1=127.0.0.1:$root --endpoint 2=127.0.0.1:$port
status 1
"$jsonl" "$tmp/out" >"$tmp/flat" || die "standard output is not JSON lines"
last=$(wc -l <"$tmp/out")
for v in '/type="result"' '/exit_status=1' '/disks/0/outcome="copied"' \
    '/disks/1/outcome="failed"' "/disks/1/endpoint=\"127.0.0.1:$port\"" \
    "/error=\"migration of container $CTID failed: the NBD server at 127.0.0.1:$port refused the connection\""; do
    has "$tmp/flat" "$last $v" "result object"
done

#!/usr/bin/env bash
# A fixed program that is not there: the error line shows the errno text,
# the verdict names the program and the package that provides one, in
# text and in the JSON error object of a query.
set -eu
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
hide() { # an overlay whiteout hides whatever the machine has there
    rm -f "$tmp/stage/usr/$1"
    mknod "$tmp/stage/usr/$1" c 0 0
}
hide share/libhxnbdmig/xfer
nbd_endpoints 127.0.0.1
run migrate $CTID --endpoint "1=127.0.0.1:${lport[1]}"
status 1
has "$tmp/err" "ERROR   nbdmig[$CTID] execve(/usr/share/libhxnbdmig/xfer...) failed: No such file or directory" "errno text"
last_line "$tmp/err" "hxnbdmig: error: migration of container $CTID failed: /usr/share/libhxnbdmig/xfer is missing; the package hxnbdmig-reference-tools provides one (run again with -v for details)"

hide bin/disksizer
run query $CTID --json
status 1
"$jsonl" "$tmp/out" >"$tmp/flat" || die "standard output is not JSON lines"
last=$(wc -l <"$tmp/out")
has "$tmp/flat" "$last /error=\"disk query of container $CTID failed: /usr/bin/disksizer is missing; the package hxnbdmig-reference-tools provides one\"" "JSON error object"
has "$tmp/flat" '/errno_text="No such file or directory"' "JSON log line"

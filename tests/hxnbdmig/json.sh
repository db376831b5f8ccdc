#!/usr/bin/env bash
# migrate --json: one valid JSON object per line for every stage, log
# line and progress line, a line of awkward bytes included, and a result;
# query --json: the disks with numeric drives.
set -eu
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
echo odd >"$state/mode"
echo 1 >"$state/disks"
nbd_endpoints 127.0.0.1 127.0.0.1
run migrate $CTID --json --endpoint "1=127.0.0.1:${lport[1]}" --endpoint "2=127.0.0.1:${lport[2]}"
status 0
"$jsonl" "$tmp/out" >"$tmp/flat" || die "standard output is not JSON lines"
for v in '/type="stage"' '/name="HxNbdDstRegUnlink"' '/severity="info"' \
    '/type="progress"' '/drive=2' '/percent=100' '/function="read_script"'; do
    has "$tmp/flat" " $v" "event"
done
# Invalid UTF-8 becomes U+FFFD; control characters, quotes and
# backslashes are escaped.
has "$tmp/flat" "/text=\"nbdmig[$CTID] xfer: odd $(printf '\357\277\275\357\277\275') \\u0001\\u001b[2J \\\"quoted\\\" back\\\\slash\"" "awkward line"
last=$(wc -l <"$tmp/out")
for v in '/type="result"' '/ok=true' '/exit_status=0' '/error=null' \
    '/disks/0/drive=1' '/disks/1/outcome="done"' '/disks/1/total=1048576'; do
    has "$tmp/flat" "$last $v" "result object"
done
grep -q "^$last /duration=[0-9]" "$tmp/flat" || die "result without duration"
[[ ! -s $tmp/err ]] || die "standard error not empty: $(head -n 1 "$tmp/err")"

run query $CTID --json
status 0
"$jsonl" "$tmp/out" >"$tmp/flat" || die "query output is not JSON"
for v in "1 /ctid=$CTID" '1 /disks/0/drive=1' '1 /disks/0/size=4194304' \
    '1 /disks/0/dst_used=2097152' '1 /disks/1/drive=2'; do
    has "$tmp/flat" "$v" "query document"
done

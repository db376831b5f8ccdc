#!/usr/bin/env bash
# SIGINT or SIGTERM sent to the command alone while the copies run: it
# hands the signal on to the programs, says it cleans up while the library
# removes the snapshot, the container is kept, the verdict says so and
# that the disks are partly written (in JSON too, each disk interrupted),
# exit status 3.
set -eu
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
echo hang >"$state/mode"
echo 1 >"$state/disks"
nbd_endpoints 127.0.0.1 127.0.0.1
set -m # background jobs keep SIGINT at its default action
# signal | extra option
for c in "INT|" "TERM|" "INT|--json"; do
    IFS='|' read -r sig extra <<<"$c"
    rm -f "$state"/*.started "$state/calls"
    rc=0
    # shellcheck disable=SC2086 # no option or one
    in_ns_exec "$cmd" migrate $CTID --endpoint "1=127.0.0.1:${lport[1]}" --endpoint "2=127.0.0.1:${lport[2]}" \
        --remove-container $extra >"$tmp/out" 2>"$tmp/err" &
    pid=$!
    wait_for "the root copy to start" test -e "$state/xfer.started"
    wait_for "the disk copy to start" test -e "$state/xfer_multidisk.started"
    kill -"$sig" $pid
    wait $pid || rc=$?
    status 3
    want="hxnbdmig: error: migration of container $CTID interrupted by SIG$sig; the snapshot was removed; the container is kept; the destination disks are partly written and not usable"
    last_line "$tmp/err" "$want"
    [[ $extra == --json ]] ||
        has "$tmp/err" "hxnbdmig: SIG$sig received: stopping the run and cleaning up" "SIG$sig: no word of the cleaning up"
    has "$state/calls" "xfer_snapshot -r" "SIG$sig: snapshot not removed"
    hasnt "$state/calls" "dropsrc" "SIG$sig: container removed"
    if [[ $extra == --json ]]; then
        "$jsonl" "$tmp/out" >"$tmp/flat" || die "standard output is not JSON lines"
        last=$(wc -l <"$tmp/out")
        for v in '/type="signal"' "/signal=\"SIG$sig\"" \
            "$last /interrupted=\"SIG$sig\"" "$last /exit_status=3" \
            "$last /disks/0/outcome=\"interrupted\"" \
            "$last /disks/1/outcome=\"interrupted\""; do
            has "$tmp/flat" "$v" "JSON of an interrupted run"
        done
    fi
done

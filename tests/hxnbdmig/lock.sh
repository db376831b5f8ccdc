#!/usr/bin/env bash
# While one run holds container 101, a second run on it refuses at once;
# a run on another container goes ahead.
set -eu
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
echo hang >"$state/mode"
nbd_endpoints 127.0.0.1
# shellcheck disable=SC2016 # expanded by bash -c
in_ns bash -c '
    set -m
    "$0" migrate 101 --endpoint 1=127.0.0.1:$2 >/dev/null 2>&1 &
    first=$!
    for ((i = 0; i < 300; i++)); do
        [[ -e $1/xfer.started ]] && break
        sleep 0.1
    done
    rc=0; "$0" query 101 >"$1/second.out" 2>"$1/second.err" || rc=$?
    echo $rc >"$1/second.rc"
    rc=0; "$0" query 102 >"$1/other.out" 2>"$1/other.err" || rc=$?
    echo $rc >"$1/other.rc"
    kill -TERM $first
    wait $first || true' "$cmd" "$state" "${lport[1]}"
[[ $(<"$state/second.rc") == 4 ]] || die "second run exit $(<"$state/second.rc"), not 4 (in use)"
has "$state/second.err" "hxnbdmig: error: container 101 is in use by another hxnbdmig run (pid " "second run"
hasnt "$state/second.err" "migration context created" "second run went on"
[[ $(<"$state/other.rc") == 0 ]] || die "run on container 102: exit $(<"$state/other.rc"): $(tail -n 1 "$state/other.err")"

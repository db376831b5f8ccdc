#!/usr/bin/env bash
# Bracketed IPv6 endpoints reach the copy programs as "[ADDRESS]:PORT",
# and their progress lines are matched to the disks by them.
set -eu
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
echo 1 >"$state/disks"
nbd_endpoints ::1 ::1
p1=${lport[1]} p2=${lport[2]}
run migrate $CTID --endpoint "1=[::1]:$p1" --endpoint "2=[0:0::1]:$p2"
status 0
has "$state/calls" " $CTID [::1]:$p1" "root copy's endpoint"
has "$state/calls" " $CTID [0:0::1]:$p2" "disk copy's endpoint"
has "$tmp/err" "PROGRESS drive 1: 100% (2.0 MiB of 2.0 MiB) to [::1]:$p1" "root progress"
has "$tmp/err" "PROGRESS drive 2: 100% (1.0 MiB of 1.0 MiB) to [0:0::1]:$p2" "disk progress"

#!/usr/bin/env bash
# Bracketed IPv6 endpoints reach the copy programs as "[ADDRESS]:PORT",
# and their progress lines are matched to the disks by them.
set -eu
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
echo 1 >"$state/disks"
run migrate $CTID --endpoint '1=[::1]:10809' --endpoint '2=[fe80::1]:10810'
status 0
has "$state/calls" " $CTID [::1]:10809" "root copy's endpoint"
has "$state/calls" " $CTID [fe80::1]:10810" "disk copy's endpoint"
has "$tmp/err" "PROGRESS drive 1: 100% (2.0 MiB of 2.0 MiB) to [::1]:10809" "root progress"
has "$tmp/err" "PROGRESS drive 2: 100% (1.0 MiB of 1.0 MiB) to [fe80::1]:10810" "disk progress"

#!/usr/bin/env bash
# An endpoint where nothing listens (a real nbdkit for the root disk, a
# port just left by another for the disk, in either order of the
# options): the command refuses before the transfer with one line naming
# drive, endpoint and reason; nothing is written, no snapshot taken, and
# the JSON result has every disk not copied.
set -eu
needs="nbdkit nbdinfo"
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
echo 1 >"$state/disks"
nbd_server 1
root=${port_of[1]}
refusing_port
want="hxnbdmig: error: migration of container $CTID failed: the NBD server of drive 2 at 127.0.0.1:$port refused the connection"
for args in "--endpoint 1=127.0.0.1:$root --endpoint 2=127.0.0.1:$port" \
    "--endpoint 2=127.0.0.1:$port --endpoint 1=127.0.0.1:$root"; do
    rm -f "$state/calls"
    # shellcheck disable=SC2086 # the options
    run migrate $CTID $args
    status 1
    last_line "$tmp/err" "$want"
    hasnt "$state/calls" "xfer" "a program wrote before the check ($args)"
done

# A name that does not resolve is refused the same way.
run migrate $CTID --endpoint "1=127.0.0.1:$root" --endpoint 2=no-such-host.invalid:10809
status 1
last_line "$tmp/err" "hxnbdmig: error: migration of container $CTID failed: the host name of the NBD server of drive 2 at no-such-host.invalid:10809 is not known"

run migrate $CTID --json --endpoint "1=127.0.0.1:$root" --endpoint "2=127.0.0.1:$port"
status 1
last_line "$tmp/err" "$want"
result_has '/type="result"' '/exit_status=1' '/disks/0/outcome="not copied"' \
    '/disks/1/outcome="not copied"' "/disks/1/endpoint=\"127.0.0.1:$port\"" \
    "/error=\"${want#hxnbdmig: error: }\""
hasnt "$state/calls" "xfer" "a program wrote before the check (--json)"

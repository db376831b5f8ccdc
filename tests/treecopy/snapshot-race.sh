#!/usr/bin/env bash
# snapshot-race.sh RACER BUILD_DIR CMAKE: xfer_snapshot, installed, makes
# snapshots of a container whose running processes swap two directories
# of its tree for links to a host directory. No snapshot holds a host
# file; a snapshot that fails says why in one line and leaves nothing in
# snapshots/; one made is removed by -r, snapshots/ with it.
set -euo pipefail
racer=${1:?usage: snapshot-race.sh RACER BUILD_DIR CMAKE}
shift
E2E_NAME=snapshot-race
. "$(dirname "$0")/../e2e/functions.sh"
require_root
require_commands "util-linux" unshare mount
e2e_setup "$@"
RUNS=30

host=$tmp/host
mkdir -p "$host/inner" "$ct/root/v/sub/deeper" "$ct/root/top"
echo "host secret" >"$host/HOST-MARKER"
echo "host secret" >"$host/inner/HOST-MARKER"
for i in $(seq 1 400); do
    echo "tenant $i" >"$ct/root/v/sub/f$i"
    echo "tenant $i" >"$ct/root/v/sub/deeper/f$i"
    echo "tenant $i" >"$ct/root/top/f$i"
done
ln -s "$host" "$ct/root/v/evil"
ln -s "$host" "$ct/root/top-evil"
"$racer" "$ct/root/v/sub" "$ct/root/v/evil" &
on_exit stop_pid $!
"$racer" "$ct/root/top" "$ct/root/top-evil" &
on_exit stop_pid $!

made=0 refused=0
for ((run = 0; run < RUNS; run++)); do
    snap="{$(</proc/sys/kernel/random/uuid)}"
    rc=0
    in_namespace /usr/share/libhxnbdmig/xfer_snapshot "$snap" "$CTID" \
        >"$tmp/out" 2>"$tmp/err" || rc=$?
    if ((rc == 0)); then
        made=$((made + 1))
        { [[ -z $(find "$ct/snapshots" -name HOST-MARKER -print -quit) ]] &&
            ! grep -rqs "host secret" "$ct/snapshots"; } ||
            die "run $run: snapshot $snap holds the host's files"
        in_namespace /usr/share/libhxnbdmig/xfer_snapshot -r "$snap" "$CTID" >/dev/null ||
            die "run $run: removing snapshot $snap failed"
    else
        refused=$((refused + 1))
        { [[ $(wc -l <"$tmp/err") == 1 ]] &&
            grep -q "^xfer_snapshot: cannot copy the root tree of container $CTID: .*: changed during the copy$" "$tmp/err"; } ||
            die "run $run: exit $rc, and not one line naming the change: $(head -c 400 "$tmp/err")"
    fi
    [[ ! -e $ct/snapshots ]] || die "run $run: $(find "$ct/snapshots" | head -n 3) left in snapshots/"
done
say "passed: $made snapshots made, $refused refused on a change, none with a host file, nothing left behind"

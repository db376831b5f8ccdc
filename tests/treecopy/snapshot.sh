#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# snapshot.sh RACER BUILD_DIR CMAKE: xfer_snapshot, installed. First a
# still tree with a path over 8 KiB and immutable files: its snapshot
# holds them, and -r removes it and snapshots/ with it. Then snapshots of
# a container whose running processes swap two directories of its tree
# for links to a host directory: no snapshot holds a host file; one that
# fails says why in one line and leaves nothing in snapshots/.
set -euo pipefail
racer=${1:?usage: snapshot.sh RACER BUILD_DIR CMAKE}
shift
E2E_NAME=snapshot
. "$(dirname "$0")/../e2e/functions.sh"
require_root
require_commands "util-linux" unshare mount
e2e_setup "$@"
RUNS=30

snapshot() { in_namespace /usr/share/libhxnbdmig/xfer_snapshot "$@"; }

mkdir -p "$ct/root/etc"
echo locked >"$ct/root/etc/locked"
chattr +i "$ct/root/etc/locked" "$ct/root/etc"
on_exit chattr -i "$ct/root/etc/locked" "$ct/root/etc"
(
    cd "$ct/root" || exit
    n=$(printf 'd%.0s' {1..200})
    for ((i = 0; i < 42; i++)); do
        mkdir "$n"
        cd -P "$n" || exit
    done
    echo deep >leaf
)
snap="{$(</proc/sys/kernel/random/uuid)}"
snapshot "$snap" "$CTID" >"$tmp/out" 2>&1 || die "the snapshot of a still tree failed: $(tail -n 1 "$tmp/out")"
[[ $(find "$ct/snapshots/$snap/root" -name leaf -execdir cat {} +) == deep ]] ||
    die "the snapshot lacks the file at the end of an 8 KiB path"
lsattr -d "$ct/snapshots/$snap/root/etc/locked" | grep -q '^----i' ||
    die "the snapshot's immutable file is not immutable"
snapshot -r "$snap" "$CTID" >"$tmp/out" 2>&1 || die "removing the snapshot failed: $(tail -n 1 "$tmp/out")"
[[ ! -e $ct/snapshots ]] || die "snapshots/ is left after -r"
chattr -i "$ct/root/etc/locked" "$ct/root/etc"
rm -rf "$ct/root"
mkdir "$ct/root"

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
    snapshot "$snap" "$CTID" >"$tmp/out" 2>"$tmp/err" || rc=$?
    if ((rc == 0)); then
        made=$((made + 1))
        { [[ -z $(find "$ct/snapshots" -name HOST-MARKER -print -quit) ]] &&
            ! grep -rqs "host secret" "$ct/snapshots"; } ||
            die "run $run: snapshot $snap holds the host's files"
        snapshot -r "$snap" "$CTID" >/dev/null ||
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

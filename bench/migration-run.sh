#!/usr/bin/env bash
# One whole migration of the demo's container, as e2e.migrate runs it
# (bench/whole-migration.sh runs it):
#
#   bench/migration-run.sh TREE BUILD VARIANT OUT
#
# TREE is a source tree of this project (this one or a baseline's), BUILD
# its build directory; the tree's own end-to-end harness
# (TREE/tests/e2e/functions.sh) makes the sample container, installs
# BUILD's reference tools in its private namespace and migrates the
# container with BUILD's host command and library, then reads every disk
# back and checks it. VARIANT:
#
#   warm  with the package cache that BUILD's harness keeps
#   cold  with an empty package cache: the boot packages are fetched
#   raw   no migration: nbdcopy --flush of a file of the container's
#         bytes (its tree's used blocks and its disk images) to a server
#         of the same kind
#
# Writes OUT.log (the host command's log, or nbdcopy's time) and prints
# "seconds=S" (from "Migration started" to "Migration finished", or
# nbdcopy's time), "bytes=N" (the container's), and for a migration
# "initramfs=S" (the initramfs's build: from depmod's modules.dep to the
# initrd, by their times in the migrated root) and "initrd=BYTES".
# Exits 1 when the migration or one of its checks failed.
# shellcheck disable=SC2034,SC2154 # shared with the sourced harness
set -euo pipefail
tree=$(cd "$1" && pwd) build=$(cd "$2" && pwd) variant=$3 out=$4
E2E_NAME=migration-run
# shellcheck source=/dev/null
. "$tree/tests/e2e/functions.sh"
require_e2e
e2e_setup "$build"
if [[ $variant == cold ]]; then
    mkdir -p "$tmp/empty-packages"
    E2E_PACKAGES=$tmp/empty-packages
fi

# ---- the raw copy of the container's bytes ----
if [[ $variant == raw ]]; then
    make_container
    kib=$(du -skx -- "$ct/root" "$ct/disks" | awk '{ s += $1 } END { print s }')
    head -c $((kib * 1024)) /dev/urandom >"$tmp/raw"
    truncate -s $((kib * 1024)) "$tmp/nbd/raw.img"
    start_server raw "$tmp/nbd/raw.img"
    sync
    t0=$(date +%s%N)
    nbdcopy --flush -- "$tmp/raw" "nbd://127.0.0.1:${port_of[raw]}"
    t1=$(date +%s%N)
    echo "nbdcopy of $((kib * 1024)) bytes in $(((t1 - t0) / 1000000)) ms" >"$out.log"
    echo "seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')"
    echo "bytes=$((kib * 1024))"
    exit 0
fi

# ---- a whole migration ----
prepare_migration >"$out.prepare.log" 2>&1
bytes=$(du -skx -- "$ct/root" "$ct/disks" | awk '{ s += $1 * 1024 } END { print s }')
migrate_and_verify >"$out.verify.log" 2>&1 || true
cp -- "$tmp/migrate.log" "$out.log"
if ((failed)); then
    # The guest's kept log, if the conversion kept one.
    cp -a -- "$tmp/log/upper" "$out.varlog" 2>/dev/null || true
    echo "$E2E_NAME: the $variant migration with $build failed a check: $(grep -m1 'FAILED' "$out.verify.log")" >&2
    exit 1
fi
stamp() { sed -n "s/^\[ *\([0-9.]*\)s\] .*$1.*/\1/p" "$out.log" | head -n 1; }
t0=$(stamp 'nbdmig\[[0-9]*\] Migration started')
t1=$(stamp 'nbdmig\[[0-9]*\] Migration finished')
echo "seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')"
echo "bytes=$bytes"
g=$tmp/readback/root
initrd=$(find "$g/boot" -maxdepth 1 -name 'initrd.img-*' -type f | head -n 1)
dep=$(find "$g/usr/lib/modules" "$g/lib/modules" -maxdepth 2 -name modules.dep -type f 2>/dev/null | head -n 1)
if [[ -n $initrd && -n $dep ]]; then
    awk -v a="$(stat -c %.9Y -- "$dep")" -v b="$(stat -c %.9Y -- "$initrd")" \
        'BEGIN { printf "initramfs=%.3f\n", b - a }'
    echo "initrd=$(stat -c %s -- "$initrd")"
fi

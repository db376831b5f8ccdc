#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# mounts.sh TREECOPY: what is mounted onto the tree is not copied: a file
# system mounted there, a directory or a file bound there from elsewhere
# on the same file system. A mounted directory is copied empty, as the
# mount point it is; a mounted file is left out.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
tc_setup "${1:-}"

host=$scratch/host
mkdir -p "$host/dir" "$scratch/src/proc" "$scratch/src/bound" "$scratch/src/etc"
echo "host secret" >"$host/dir/HOST-MARKER"
echo "host secret" >"$host/file"
echo tenant >"$scratch/src/etc/hostname"
: >"$scratch/src/etc/resolv.conf"
mount -t tmpfs tc-other "$scratch/src/proc"
on_exit umount "$scratch/src/proc"
echo "host secret" >"$scratch/src/proc/HOST-MARKER"
mount --bind "$host/dir" "$scratch/src/bound"
on_exit umount "$scratch/src/bound"
mount --bind "$host/file" "$scratch/src/etc/resolv.conf"
on_exit umount "$scratch/src/etc/resolv.conf"

read -r _ inodes paths < <("$treecopy" --count "$scratch/src")
[[ "$inodes $paths" == "5 5" ]] || die "--count counts what is mounted: $inodes inodes, $paths paths"
for jobs in 1 4; do
    dst=$scratch/copy-$jobs
    mkdir "$dst"
    "$treecopy" --jobs $jobs "$scratch/src" "$dst"
    got=$(cd "$dst" && find . -printf '%y %p\n' | sort | tr '\n' ' ')
    [[ $got == "d . d ./bound d ./etc d ./proc f ./etc/hostname " ]] ||
        die "--jobs $jobs copied: $got"
    ! grep -rqs "host secret" "$dst" || die "--jobs $jobs copied a host file"
done
say passed

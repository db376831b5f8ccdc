#!/usr/bin/env bash
# One run of the copy benchmark (bench/copy-stage.sh runs it):
#
#   bench/copy-stage-run.sh VARIANT REFERENCE TREECOPY SRC OUT
#
# VARIANT "raw": nbdcopy --flush of the file SRC to a new nbdkit memory
# server. Otherwise the tree SRC goes through the copy stage of the
# reference tools at REFERENCE (a reference/ directory, this tree's or a
# baseline's) exactly as xfer runs it: stage 2 attaches a new server of
# the same kind through nbdfuse, stage 4 makes the file system and copies
# the tree; VARIANT "jobs=N" holds the new copy to N streams, "stage" takes
# the stage as it is. Then the copy's manifest is written to OUT.manifest
# and its file system checked (e2fsck -fn); the stage's lines are in
# OUT.progress.
# Prints "seconds=S" (the whole copy stage, or nbdcopy), and "copy=S" with
# the stage's own timing of its copy and flush.
# shellcheck disable=SC2034,SC2154 # shared with the sourced stages
set -euo pipefail
variant=$1 reference=$2 treecopy=$3 src=$4 out=$5
here=$(cd "$(dirname "$0")" && pwd)
PROG=xfer
# shellcheck source=/dev/null
. "$reference/common.sh"
# shellcheck source=/dev/null
. "$reference/lib/cleanup.sh"
exec 3>&1 # the figures; the stage's own lines go to OUT.log
exec >"$out.log" 2>&1
cleanup_on_exit
work=$(mktemp -d "${TMPDIR:-/tmp}/copy-stage.XXXXXX")
undo_push rm -rf --one-file-system -- "$work"

# A memory server, its own for this run, of SIZE bytes; sets uri.
server() {
    local port pid i
    port=$((20000 + RANDOM % 30000))
    nbdkit --foreground --exit-with-parent -i 127.0.0.1 -p "$port" memory "size=$1" \
        2>"$work/nbdkit.err" &
    pid=$!
    undo_push kill "$pid"
    require_endpoint "127.0.0.1:$port"
    for ((i = 0; i < 100; i++)); do
        nbdinfo --size "$uri" >/dev/null 2>&1 && return 0
        any_alive "$pid" || fail "cannot start nbdkit: $(tail -n 1 "$work/nbdkit.err")"
        sleep 0.1
    done
    fail "nbdkit did not start"
}

# seconds T0 T1: the figure line of the time between two now_ns.
seconds() {
    local ms=$((($2 - $1) / 1000000))
    echo "seconds=$((ms / 1000)).$(printf %03d $((ms % 1000)))" >&3
}

if [[ $variant == raw ]]; then
    server $(($(stat -c %s -- "$src") + 1048576))
    t0=$(now_ns)
    nbdcopy --flush -- "$src" "$uri"
    t1=$(now_ns)
    seconds "$t0" "$t1"
    exit 0
fi

for f in 2-connect 4-copy; do
    # shellcheck source=/dev/null
    . "$reference/stages/$f.sh"
done
TREECOPY=$treecopy
case $variant in
jobs=*) eval "copy_jobs() { echo ${variant#jobs=}; }" ;;
esac
# What the stages before the copy leave: the partition and the UUID; the
# container's tree, which stage 2 measures, is the source itself.
kib=1024
snap=bench
[[ $src == */root ]] || die "the tree must stand at STORE/CTID/root, not at $src"
ctid=${src%/root} ctid=${ctid##*/}
STORE=${src%/"$ctid"/root}
used=$(tree_kib "$src")
read -r _ _ paths < <("$treecopy" --count "$src")
server $(($(needed_kib "$used" "$paths") * 1024 + 8388608))
fsuuid=$(</proc/sys/kernel/random/uuid)
GAP_SECTORS=2048 BD_ROOT_START=2048
stage_connect
root_sectors=$((dest / 512 - 2048 - 34))
t0=$(now_ns)
stage_copy >"$out.progress"
t1=$(now_ns)
seconds "$t0" "$t1"
sed -n 's/^xfer: data copy: .* in \([0-9.]*\) s$/copy=\1/p' "$out.progress" >&3
# The manifest from the mounted copy, flushed; then the file system as
# the server holds it checked, unmounted. (Mounting it again could fail
# here: a mount namespace that another program makes meanwhile keeps the
# file system mounted in it.)
python3 "$here/manifest.py" "$guest" | grep -v '^lost+found' >"$out.manifest"
undo_pop umount_guest
if e2fsck -fn "$loop" >"$out.e2fsck" 2>&1; then
    echo "e2fsck=clean" >&3
else
    echo "e2fsck=failed" >&3
fi

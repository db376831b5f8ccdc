#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# stage.sh REFERENCE TREECOPY: the conversion's copy stage
# (REFERENCE/stages/4-copy.sh, as xfer runs it, onto a disk file) copies a
# tree of every kind of file in one stream and in four; each result has
# the source's manifest, so the parallel copy is the single one's; its
# progress runs from 0 to the total.
set -euo pipefail
TC_NAME=stage
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/trees.sh"
reference=$(cd "${1:?usage: stage.sh REFERENCE TREECOPY}" && pwd)
tc_setup "${2:-}"

src=$scratch/src
mkdir "$src"
for t in files attributes sparse; do
    mkdir "$src/$t"
    make_tree "$t" "$src/$t"
done
# The copy has the file system's lost+found besides: left out, and the
# root's link count with it.
root_links='s/^(d [^ ]+ [^ ]+ a[^ ]+ m[^ ]+) [0-9]+ \.$/\1 N ./'
manifest "$src" | sed -E "$root_links" >"$tmp/manifest.src"

# copy_stage JOBS OUT: the stage in a shell of its own, as xfer sets it
# up after its stages 1 to 3, held to JOBS streams; the copy's manifest
# in OUT, the stage's lines in OUT.log.
copy_stage() (
    # shellcheck disable=SC2034,SC2154 # shared with the sourced stage
    {
        PROG=xfer
        # shellcheck source=/dev/null
        . "$reference/common.sh"
        # shellcheck source=/dev/null
        . "$reference/lib/cleanup.sh"
        # shellcheck source=/dev/null
        . "$reference/stages/4-copy.sh"
        TREECOPY=$treecopy
        eval "copy_jobs() { echo $1; }"
        cleanup_on_exit
        work=$tmp/work-$1
        mkdir "$work"
        disk=$work/disk
        truncate -s 4G "$disk"
        snap=test endpoint=test:1 level=1
        BD_ROOT_START=2048 root_sectors=$((4 * 2097152 - 4096))
        fsuuid=$(</proc/sys/kernel/random/uuid)
        read -r _ _ paths < <("$treecopy" --count "$src")
        used=$(du -skx -- "$src" | cut -f1)
        stage_copy >"$2.log"
        # Reading the copy must leave its access times alone.
        mount -o remount,noatime "$guest"
        manifest "$guest" | grep -v 'lost+found' | sed -E "$root_links" >"$2"
    } 2>>"$2.err"
)

for jobs in 1 4; do
    copy_stage $jobs "$tmp/manifest.$jobs" ||
        die "the copy stage in $jobs streams failed: $(tail -n 1 "$tmp/manifest.$jobs.err")"
    diff "$tmp/manifest.src" "$tmp/manifest.$jobs" >"$tmp/diff" || {
        head -n 30 "$tmp/diff" >&2
        die "the copy stage in $jobs streams differs from the source"
    }
    read -r total _ < <("$treecopy" --count "$src")
    if ! grep -q "^xfer: copied 0 of $total bytes (0%) to test:1\$" "$tmp/manifest.$jobs.log" ||
        [[ $(grep '^xfer: copied' "$tmp/manifest.$jobs.log" | tail -n 1) != "xfer: copied $total of $total bytes (100%) to test:1" ]]; then
        die "the progress of the copy in $jobs streams does not run from 0 to $total: $(grep '^xfer: copied' "$tmp/manifest.$jobs.log" | tr '\n' ' ')"
    fi
done
cmp -s "$tmp/manifest.1" "$tmp/manifest.4" || die "the copies in 1 and in 4 streams differ"
say "passed: one stream and four give the source's manifest"

#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# copy.sh CASE TREECOPY: the tree CASE (see trees.sh) copied by one
# thread and by four, each copy's manifest the source's; --count's totals
# those of the source; each copy then removed whole, immutable files and
# all.
set -euo pipefail
TC_NAME=copy-${1:?usage: copy.sh CASE TREECOPY}
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/trees.sh"
case=$1
tc_setup "${2:-}"

src=$scratch/src
mkdir "$src"
make_tree "$case" "$src"
manifest "$src" >"$tmp/manifest.src"

# The totals: every group of hard links once, in 64 bits.
want_bytes=0
while read -r size; do
    want_bytes=$((want_bytes + size))
done < <(find "$src" -type f -printf '%i %s\n' | sort -u -k1,1 | cut -d' ' -f2)
want_inodes=$(find "$src" -printf '%i\n' | sort -u | wc -l)
want_paths=$(find "$src" -printf x | wc -c)
read -r bytes inodes paths < <("$treecopy" --count "$src")
[[ "$bytes $inodes $paths" == "$want_bytes $want_inodes $want_paths" ]] ||
    die "--count says '$bytes $inodes $paths', the tree has $want_bytes bytes, $want_inodes inodes, $want_paths paths"

for jobs in 1 4; do
    dst=$scratch/copy-$jobs
    mkdir "$dst"
    "$treecopy" --jobs $jobs "$src" "$dst" || die "the copy by $jobs threads failed"
    manifest "$dst" >"$tmp/manifest.$jobs"
    diff "$tmp/manifest.src" "$tmp/manifest.$jobs" >"$tmp/diff" || {
        head -n 30 "$tmp/diff" >&2
        die "the copy by $jobs threads differs from the source"
    }
done
cmp -s "$tmp/manifest.1" "$tmp/manifest.4" || die "the copies by 1 and by 4 threads differ"

for jobs in 1 4; do
    "$treecopy" --remove "$scratch/copy-$jobs" || die "removing the copy by $jobs threads failed"
    [[ ! -e $scratch/copy-$jobs ]] || die "the copy by $jobs threads is still there after --remove"
done
say "passed: $bytes bytes, $inodes inodes, $paths paths"

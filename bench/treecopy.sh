#!/usr/bin/env bash
# bench/treecopy.sh TREECOPY [FILES]: the tree copier against the tar
# stream into a tar that the conversion used, on one tree of FILES small
# files (4 to 64 KiB, default 20000), a few large ones and a sparse one,
# in a directory under TMPDIR. Each variant is run three times, in
# rotated order, with the data in the page cache and the copy flushed to
# disk (sync -f of its file system) inside the time; prints the median
# and range of each and its ratio to tar. Never fails on a figure.
set -euo pipefail
export LC_ALL=C
self="treecopy-bench"
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
treecopy=${1:?usage: bench/treecopy.sh TREECOPY [FILES]}
files=${2:-20000}
[[ -x $treecopy ]] || die "no treecopy at $treecopy"

work=$(mktemp -d "${TMPDIR:-/tmp}/treecopy-bench.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
src=$work/src
mkdir -p "$src"
echo "$self: making a tree of $files small files, 4 large ones and a sparse one in $work"
for ((d = 0; d < files / 500 + 1; d++)); do
    mkdir "$src/d$d"
done
for ((i = 0; i < files; i++)); do
    head -c $((4096 + (i * 7919) % 61440)) /dev/urandom >"$src/d$((i / 500))/f$i"
done
for i in 1 2 3 4; do head -c 100000000 /dev/urandom >"$src/large$i"; done
truncate -s 4G "$src/sparse"
printf data | dd of="$src/sparse" bs=1 seek=3000000000 conv=notrunc status=none
read -r bytes inodes paths < <("$treecopy" --count "$src")
echo "$self: $bytes bytes of file data, $inodes inodes, $paths paths"

# run VARIANT DST: one copy of the tree into the empty DST.
run() {
    case $1 in
    tar) tar --numeric-owner --xattrs --xattrs-include='*' --acls --sparse -C "$src" -cf - . |
        tar --numeric-owner --xattrs --xattrs-include='*' --acls --same-owner -xpf - -C "$2" ;;
    treecopy-1) "$treecopy" --jobs 1 "$src" "$2" ;;
    treecopy-4) "$treecopy" --jobs 4 "$src" "$2" ;;
    esac
    sync -f "$2"
}

variants=(tar treecopy-1 treecopy-4)
declare -A times=()
for rep in 0 1 2; do
    for ((k = 0; k < ${#variants[@]}; k++)); do
        v=${variants[(k + rep) % ${#variants[@]}]}
        dst=$work/copy
        mkdir "$dst"
        start=$(date +%s%N)
        run "$v" "$dst"
        times[$v]+="$((($(date +%s%N) - start) / 1000000)) "
        "$treecopy" --remove "$dst"
    done
done

# median LIST: the middle of three or more numbers.
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | sed -n "$((($(wc -w <<<"$1") + 1) / 2))p"; }
range() { tr ' ' '\n' <<<"$1" | grep . | sort -n | sed -n '1p;$p' | paste -sd-; }
tar_ms=$(median "${times[tar]}")
printf '%-12s %10s %14s %14s\n' variant "median ms" "range ms" "tar / variant"
for v in "${variants[@]}"; do
    m=$(median "${times[$v]}")
    printf '%-12s %10s %14s %14s\n' "$v" "$m" "$(range "${times[$v]}")" \
        "$(awk -v a="$tar_ms" -v b="$m" 'BEGIN { printf "%.2f", a / (b ? b : 1) }')"
done

#!/usr/bin/env bash
# The copy stage against the raw copy of its bytes (scripts/bench runs it):
#
#   bench/copy-stage.sh --treecopy PROGRAM --baseline REFERENCE --out DIR
#                       [--sizes "MIB..."] [--main MIB] [--reps N]
#
# For each size (MiB of file data) a tree of that mix (bench/mktree.py:
# half in small files of 4 to 64 KiB, half in large files, a sparse file,
# links, special files, attributes, flags), and the same bytes with ten
# times the files; each copied REPS times, the order of the variants
# rotated from one repetition to the next, by:
#
#   raw      nbdcopy --flush of a file of the tree's used bytes
#   main     the copy stage of REFERENCE (the conversion before this tree)
#   single   this tree's copy stage held to one stream
#   parallel this tree's copy stage as it runs
#
# each to a new nbdkit memory server. Every copy is checked: e2fsck -fn of
# its file system and its manifest (bench/manifest.py) against the
# source's. Writes DIR/copy.tsv, one line a copy: size, files factor,
# variant, repetition, seconds, e2fsck, manifest (same or the first
# difference). Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
self=bench/copy-stage.sh
. "$here/common.sh"
treecopy='' baseline='' out='' sizes="512 1024 2048 4096" reps=3
while (($#)); do
    case $1 in
    --treecopy) treecopy=$2 ;;
    --baseline) baseline=$2 ;;
    --out) out=$2 ;;
    --sizes) sizes=$2 ;;
    --reps) reps=$2 ;;
    *) die "unknown option $1" ;;
    esac
    shift 2
done
[[ -x $treecopy && -r $baseline/stages/4-copy.sh && -n $out ]] ||
    die "usage: bench/copy-stage.sh --treecopy PROGRAM --baseline REFERENCE --out DIR [--sizes \"MIB...\"] [--reps N]"
reference=$here/../reference
mkdir -p "$out"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/copy-bench.XXXXXX")
# The tree stands where the copy stage finds a container's: STORE/CTID/root.
src=$tmp/store/bench/root
mkdir -p "${src%/root}"
cleanup() {
    [[ ! -d $src ]] || "$treecopy" --remove "$src" 2>/dev/null || true
    rm -rf -- "$tmp"
}
trap cleanup EXIT
tsv=$out/copy.tsv
printf 'mib\tfactor\tvariant\trep\tseconds\te2fsck\tmanifest\n' >"$tsv"
variants=(raw main single parallel)
for mib in $sizes; do
    for factor in 1 10; do
        [[ ! -d $src ]] || "$treecopy" --remove "$src"
        mkdir "$src"
        read -r files bytes < <(python3 "$here/mktree.py" "$src" $((mib * 1048576)) "$factor")
        used=$(du -skx -- "$src" | cut -f1)
        head -c $((used * 1024)) /dev/urandom >"$tmp/raw"
        python3 "$here/manifest.py" "$src" >"$tmp/tree.manifest"
        echo "$self: $mib MiB, $files files, $bytes bytes of data, $used KiB used" >&2
        for ((rep = 0; rep < reps; rep++)); do
            for ((k = 0; k < ${#variants[@]}; k++)); do
                v=${variants[(k + rep) % ${#variants[@]}]}
                case $v in
                raw) args=(raw "$reference" "$tmp/raw") ;;
                main) args=(stage "$baseline" "$src") ;;
                single) args=(jobs=1 "$reference" "$src") ;;
                parallel) args=(stage "$reference" "$src") ;;
                esac
                sync
                res=$("$here/copy-stage-run.sh" "${args[0]}" "${args[1]}" "$treecopy" \
                    "${args[2]}" "$tmp/run") || { cp -- "$tmp/run.log" "$out/failed.log"; die "the $v copy of $mib MiB failed (log: $out/failed.log): $(tail -n 1 "$tmp/run.log")"; }
                secs=$(sed -n 's/^seconds=//p' <<<"$res")
                fsck=- same=-
                if [[ $v != raw ]]; then
                    fsck=$(sed -n 's/^e2fsck=//p' <<<"$res")
                    if diff=$(diff "$tmp/tree.manifest" "$tmp/run.manifest" 2>&1); then
                        same=same
                    else
                        same="differs: $(grep -m1 '^>' <<<"$diff" | cut -c3- | cut -f1,2,8- | tr '\t' ' ')"
                    fi
                fi
                printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$mib" "$factor" "$v" "$rep" "$secs" "$fsck" "$same" >>"$tsv"
                echo "$self: $mib MiB x$factor $v #$rep: $secs s, e2fsck $fsck, manifest $same" >&2
            done
        done
    done
done

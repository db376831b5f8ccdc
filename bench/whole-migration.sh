#!/usr/bin/env bash
# A whole migration of the demo's container against the raw copy of its
# bytes, and against the migration of a baseline tree (scripts/bench runs
# it):
#
#   bench/whole-migration.sh --base-tree TREE --base-build BUILD --out DIR
#                            [--reps N]
#
# Each repetition runs, in an order rotated from one repetition to the
# next (bench/migration-run.sh):
#
#   raw        nbdcopy --flush of the container's bytes
#   base-cold  the baseline's migration, empty package cache
#   base-warm  the baseline's migration, its package cache full
#   new-cold   this tree's migration, empty package cache
#   new-warm   this tree's migration, package cache full
#
# after one warm-up migration of each tree (which fills its cache). Writes
# DIR/migration.tsv, one line a run: variant, repetition, seconds, the
# container's bytes, the initramfs's build in seconds and the initrd's
# bytes; the host command's logs beside it (VARIANT-REP.log), from which
# bench/migration-report.py takes the stages' times. Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
self=bench/whole-migration.sh
. "$here/common.sh"
base_tree='' base_build='' out='' reps=3
while (($#)); do
    case $1 in
    --base-tree) base_tree=$2 ;;
    --base-build) base_build=$2 ;;
    --out) out=$2 ;;
    --reps) reps=$2 ;;
    *) die "unknown option $1" ;;
    esac
    shift 2
done
[[ -r $base_tree/tests/e2e/functions.sh && -d $base_build && -n $out ]] ||
    die "usage: bench/whole-migration.sh --base-tree TREE --base-build BUILD --out DIR [--reps N]"
tree=$(cd "$here/.." && pwd)
build=$tree/build/default
mkdir -p "$out"
tsv=$out/migration.tsv

# run VARIANT REP: one run, its figures a line of the table.
run() {
    local v=$1 rep=$2 t b res
    case $v in
    base-*) t=$base_tree b=$base_build ;;
    *) t=$tree b=$build ;;
    esac
    sync
    res=$("$here/migration-run.sh" "$t" "$b" "${v#*-}" "$out/$v-$rep") ||
        die "the $v migration #$rep failed (logs: $out/$v-$rep.*)"
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$v" "$rep" \
        "$(sed -n 's/^seconds=//p' <<<"$res")" "$(sed -n 's/^bytes=//p' <<<"$res")" \
        "$(sed -n 's/^initramfs=//p' <<<"$res")" "$(sed -n 's/^initrd=//p' <<<"$res")" >>"$tsv"
    echo "$self: $v #$rep: $(tr '\n' ' ' <<<"$res")" >&2
}

printf 'variant\trep\tseconds\tbytes\tinitramfs\tinitrd\n' >"$tsv"
run base-warm warmup
run new-warm warmup
variants=(raw base-cold base-warm new-cold new-warm)
for ((rep = 0; rep < reps; rep++)); do
    for ((k = 0; k < ${#variants[@]}; k++)); do
        run "${variants[(k + rep) % ${#variants[@]}]}" "$rep"
    done
done

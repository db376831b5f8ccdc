#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# race.sh TREECOPY RACER: while racers swap two directories of the tree
# for links to a host directory (atomic exchanges, as fast as they go),
# the tree is copied again and again. No copy may hold the host's marker
# file, whether the copy succeeds or fails, and a failure is one line.
# As a control, cp -a of the same racing tree is shown to take the host's
# files in (reported, not required).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
tc_setup "${1:-}"
racer=${2:?usage: race.sh TREECOPY RACER}
RUNS=120

host=$scratch/host
mkdir -p "$host/inner"
echo "host secret" >"$host/HOST-MARKER"
echo "host secret" >"$host/inner/HOST-MARKER"
src=$scratch/src
mkdir -p "$src/v/sub/deeper" "$src/top"
for i in $(seq 1 400); do
    echo "tenant $i" >"$src/v/sub/f$i"
    echo "tenant $i" >"$src/v/sub/deeper/f$i"
    echo "tenant $i" >"$src/top/f$i"
done
ln -s "$host" "$src/v/evil"
ln -s "$host" "$src/top-evil"

pids=()
stop_racers() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    pids=()
}
on_exit stop_racers
"$racer" "$src/v/sub" "$src/v/evil" &
pids+=($!)
"$racer" "$src/top" "$src/top-evil" &
pids+=($!)

# leaked DIR: the copy at DIR holds a file of the host's.
leaked() {
    [[ -n $(find "$1" -name HOST-MARKER -print -quit) ]] ||
        grep -rqs "host secret" "$1"
}

ok=0 failed=0
for ((run = 0; run < RUNS; run++)); do
    dst=$scratch/copy
    mkdir "$dst"
    jobs=$((run % 2 ? 4 : 1))
    rc=0
    "$treecopy" --jobs $jobs "$src" "$dst" 2>"$tmp/err" || rc=$?
    case $rc in
    0) ok=$((ok + 1)) ;;
    1)
        failed=$((failed + 1))
        { [[ $(wc -l <"$tmp/err") == 1 ]] && grep -q '^treecopy: .*: ' "$tmp/err"; } ||
            die "run $run: a failure that is not one line: $(head -c 500 "$tmp/err")"
        ;;
    *) die "run $run: exit status $rc: $(head -c 500 "$tmp/err")" ;;
    esac
    if leaked "$dst"; then
        find "$dst" -name HOST-MARKER >&2
        die "run $run (--jobs $jobs): the copy holds the host's files"
    fi
    "$treecopy" --remove "$dst" || die "run $run: removing the copy failed"
done
say "$RUNS copies while racing: $ok complete, $failed stopped on a change, none with a host file"

# The control: the same race against cp -a.
caught=0
for ((run = 0; run < 20; run++)); do
    dst=$scratch/control
    cp -a "$src" "$dst" 2>/dev/null || true
    leaked "$dst" && caught=$((caught + 1))
    rm -rf "$dst"
done
say "control: cp -a of the racing tree took host files in $caught of 20 copies"

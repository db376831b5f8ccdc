#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# failures.sh TREECOPY: each failure is one line, "treecopy: PATH:
# REASON", with the tenant's bytes in PATH escaped, and exit status 1 (2
# for a bad command line).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
tc_setup "${1:-}"

src=$scratch/src
mkdir -p "$src" "$scratch/full" "$scratch/busy" "$scratch/empty"
head -c 3000000 /dev/urandom >"$src/big"$'\n'"name"$'\e[31m'"red"
: >"$scratch/busy/already"
mount -t tmpfs -o size=1m tc-small "$scratch/full"
on_exit umount "$scratch/full"

# expect STATUS LINE COMMAND...: COMMAND exits with STATUS and prints
# LINE, and only LINE, on standard error, nothing on standard output.
failed=0
expect() {
    local status=$1 line=$2 rc=0
    shift 2
    "$@" >"$tmp/out" 2>"$tmp/err" || rc=$?
    if [[ $rc != "$status" || $(<"$tmp/err") != "$line" || -s $tmp/out ]]; then
        echo "$TC_NAME: FAILED: $*: exit $rc, expected $status" >&2
        echo "  expected: $line" >&2
        sed 's/^/  got:      /' "$tmp/err" >&2
        failed=1
    fi
}

usage="usage: treecopy [--jobs N] [--progress-fd FD] SRC DST | treecopy --count SRC | treecopy --remove DIR"
expect 1 "treecopy: $src/big\\nname\\x1b[31mred: cannot write: No space left on device" \
    "$treecopy" "$src" "$scratch/full"
expect 1 "treecopy: $scratch/busy: not an empty directory" "$treecopy" "$src" "$scratch/busy"
expect 1 "treecopy: $scratch/none: No such file or directory" "$treecopy" "$scratch/none" "$scratch/empty"
expect 1 "treecopy: $scratch/none: No such file or directory" "$treecopy" --count "$scratch/none"
expect 1 "treecopy: $scratch/busy/already: not a directory" "$treecopy" --remove "$scratch/busy/already"
expect 2 "treecopy: SRC and DST are needed; $usage" "$treecopy" "$src"
expect 2 "treecopy: bad --jobs 'x'; $usage" "$treecopy" --jobs x "$src" "$scratch/busy"
expect 2 "treecopy: progress descriptor 99 is not open; $usage" "$treecopy" --progress-fd 99 "$src" "$scratch/busy"
expect 2 "treecopy: unknown option '--fast'; $usage" "$treecopy" --fast "$src" "$scratch/busy"
exit $failed

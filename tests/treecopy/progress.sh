#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# progress.sh TREECOPY: --progress-fd gives byte counts, one a line, that
# never go down and end at the total --count gives (holes count as done,
# groups of hard links once), at no more than about five lines a second;
# a reader that has gone stops the copy with one line.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
tc_setup "${1:-}"

src=$scratch/src
mkdir -p "$src/d"
for i in 1 2 3 4; do head -c 50000000 /dev/urandom >"$src/d/f$i"; done
ln "$src/d/f1" "$src/f1-again"
truncate -s 3G "$src/sparse"
read -r total _ < <("$treecopy" --count "$src")

mkdir "$scratch/copy"
start=$(date +%s%N)
"$treecopy" --jobs 2 --progress-fd 3 "$src" "$scratch/copy" 3>"$tmp/progress"
ms=$((($(date +%s%N) - start) / 1000000))
last=-1 lines=0
while read -r n; do
    [[ $n =~ ^[0-9]+$ ]] || die "a progress line that is not a count: '$n'"
    ((n >= last)) || die "progress went down: $last, then $n"
    last=$n lines=$((lines + 1))
done <"$tmp/progress"
((last == total)) || die "the last progress count is $last, the total $total"
# Five lines a second, the last one and one of slack.
((lines <= ms / 200 + 2)) || die "$lines progress lines in $ms ms"

mkdir "$scratch/copy2"
rc=0
"$treecopy" --progress-fd 3 "$src" "$scratch/copy2" 3> >(head -n 1 >/dev/null) 2>"$tmp/err" || rc=$?
if ((rc == 0)); then
    say "the copy ended before its reader went (nothing to check)"
else
    ((rc == 1)) || die "exit status $rc when the progress reader went"
    grep -qx 'treecopy: progress descriptor 3: cannot write progress: Broken pipe' "$tmp/err" ||
        die "when the progress reader went: $(cat "$tmp/err")"
fi
say "passed: $lines lines in $ms ms, ending at $total"

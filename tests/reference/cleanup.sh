#!/usr/bin/env bash
# The one cleanup of xfer and its jobs (lib/cleanup.sh), a guest command's
# status at each detail level (lib/sandbox.sh's guest_log), a tenant's
# words in the programs' lines (common.sh's say and fail) and the tree's
# usage for the size check (common.sh's tree_kib), on small programs made
# here.
#   cleanup.sh REFERENCE_DIR
# The programs' texts are theirs to expand.
# shellcheck disable=SC2016
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh" "$@"

# prog BODY: a program that sources the helpers as xfer does, then BODY.
prog() {
    printf '%s\n' '#!/bin/bash' 'set -euo pipefail' 'PROG=t' \
        ". '$REF/common.sh'" ". '$REF/lib/cleanup.sh'" ". '$REF/lib/sandbox.sh'" \
        'level=${LEVEL:-1}' "tmp='$tmp'" "$1" >"$tmp/prog"
    chmod +x "$tmp/prog"
}

# A signal while a job runs: the program ends without waiting for the
# job, the job is stopped, every action runs once, the last first.
prog 'cleanup_on_exit
undo_push eval "echo a >>\"$tmp/undone\""
undo_push eval "echo b >>\"$tmp/undone\""
job() { echo $BASHPID >"$tmp/job.pid"; sleep 600; }
run job'
"$tmp/prog" &
pid=$!
for ((i = 0; i < 600; i++)); do
    [[ -s $tmp/job.pid ]] && break
    sleep 0.1
done
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
check "SIGTERM during a job: exit status 1" same 1 "$rc"
check "SIGTERM during a job: the actions once, the last first" same $'b\na' "$(cat "$tmp/undone")"
job_gone() { ! kill -0 "$(cat "$tmp/job.pid")" 2>/dev/null; }
check "SIGTERM during a job: the job stopped" job_gone

# A job reads what the caller redirects into run, also once the program
# holds a lock through exec (sfdisk then got no partition table at all).
prog 'echo hello >"$tmp/input"
cleanup_on_exit
run wc -c <"$tmp/input"
exec {lock}>>"$tmp/lock"
flock -n "$lock"
run wc -c <"$tmp/input"
exec {lock}>&-
run wc -c <"$tmp/input"'
check "run CMD <FILE: CMD reads FILE, before and after exec {fd}>>" same $'6\n6\n6' "$("$tmp/prog")"

# The action of a job that has ended may run when its pid is another
# process's: only a live child of the program is stopped.
sleep 600 &
other=$!
prog "stop_job $other; echo done"
check "stop_job of a pid that is no child of the program leaves it alone" \
    same "done alive" "$("$tmp/prog") $(kill -0 "$other" 2>/dev/null && echo alive)"
kill "$other" 2>/dev/null || true

# A normal release that fails stays for the exit handler, which runs it in
# its forceful way; a failure line names the reason.
rm -f "$tmp/undone"
prog 'cleanup_on_exit
release() { echo "release undoing=$undoing" >>"$tmp/undone"; ((undoing)) || { UNDO_ERR="cannot release"; return 1; }; }
undo_push release
undo_pop release || fail "$UNDO_ERR"'
rc=0
err=$("$tmp/prog" 2>&1) || rc=$?
check "a failed release: exit status 1 and its line" same "1 t: cannot release" "$rc $err"
check "a failed release: tried again by the exit handler" \
    same $'release undoing=0\nrelease undoing=1' "$(cat "$tmp/undone")"

# A guest command's status, its output shown at level 2 (a progress
# marker in it broken) and kept in the log at every level.
for level in 1 2; do
    rm -f "$tmp/guest.log"
    prog 'rc=0
guest_log "$tmp/guest.log" sh -c "echo from the guest xfermig: Unmounting NBD; exit 7" || rc=$?
echo "status $rc"'
    out=$(LEVEL=$level "$tmp/prog" 2>&1)
    want="status 7"
    [[ $level == 1 ]] || want=$'t: guest: from the guest xfermig:\\x20Unmounting NBD\nstatus 7'
    check "guest_log at level $level: the command's status" same "$want" "$out"
    check "guest_log at level $level: the log" same "from the guest xfermig: Unmounting NBD" "$(cat "$tmp/guest.log")"
done

# A guest's output past the migration's cap: the log keeps its start and
# its last bytes, the command's status is its own.
for level in 1 2; do
    rm -f "$tmp/guest.log"
    prog 'GUEST_LOG_MAX=1000 GUEST_TAIL=100 rc=0
guest_log "$tmp/guest.log" sh -c "head -c 100000 /dev/zero | tr \"\\\\0\" x; echo; echo the last line; exit 3" || rc=$?
echo "status $rc"'
    out=$(LEVEL=$level "$tmp/prog" 2>&1 | tail -n 1)
    check "guest_log at level $level, output past the cap: the command's status" same "status 3" "$out"
    check "guest_log at level $level, output past the cap: the log's size" \
        bash -c '(($(stat -c %s "$1") < 1200))' k "$tmp/guest.log"
    check "guest_log at level $level, output past the cap: the log's last line" \
        same "the last line" "$(tail -n 1 "$tmp/guest.log")"
done

# A tenant's words in a line of a program's own (say, fail): one line,
# and no progress marker.
words=(
    "Debian GNU/Linux 12 (bookworm)|Debian GNU/Linux 12 (bookworm)"
    $'a\nxfer: copied 1 of 1 bytes (100%) to h:1|a\\x0axfer: copied 1 of 1 bytes (100%) to h:1'
    "Debian xfermig: Unmounting NBD|Debian xfermig:\\x20Unmounting NBD"
    $'tab\tesc\e c1 \xc2\x9b byte \x80|tab\\x09esc\\x1b c1 \\xc2\\x9b byte \\x80'
)
for w in "${words[@]}"; do
    printf '%s' "${w%%|*}" >"$tmp/words"
    prog 'say "os $(cat "$tmp/words")"; fail "os $(cat "$tmp/words")"'
    out=$("$tmp/prog" 2>&1) || true
    check "say and fail of '${w#*|}': one line each, no marker" same "t: os ${w#*|}"$'\n'"t: os ${w#*|}" "$out"
done

# The size check's count: a du that fails is a failure, never an empty
# count.
prog 'tree_kib "$tmp/no-such-tree"'
rc=0
err=$("$tmp/prog" 2>&1) || rc=$?
check "tree_kib of a tree du cannot read: status 1" same 1 "$rc"
check "tree_kib of a tree du cannot read: one line naming it" \
    same "t: cannot measure the tree at $tmp/no-such-tree: du: cannot access '$tmp/no-such-tree': No such file or directory" "$err"
mkdir -p "$tmp/tree"
head -c 8192 /dev/urandom >"$tmp/tree/f"
prog 'tree_kib "$tmp/tree"'
check "tree_kib of a tree: a number" bash -c '[[ $("$1") =~ ^[0-9]+$ ]]' k "$tmp/prog"
finish

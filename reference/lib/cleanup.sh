# shellcheck shell=bash
# shellcheck disable=SC2034 # undoing is read by the programs' actions
# The one cleanup of a program, whatever way it ends, and its background
# jobs. Read by xfer from /usr/share/libhxnbdmig/lib/cleanup.sh.
#
# Every resource is undone by an action pushed when it is acquired:
#
#   undo_push ACTION ARG...   after acquiring it
#   undo_pop ACTION           its normal release: runs the top action now,
#                             which must be ACTION, and returns its status;
#                             one that fails stays, for the exit handler
#   undo_drop ACTION          forgets the top action (it is gone already)
#
# At exit (a failure, a signal, the end) the actions still pushed run once,
# the last first. An action is written once and serves both ways; it can
# look at $undoing (1 in the exit handler) to be more forceful there, where
# nothing can be reported any more.
#
# Long steps run as background jobs (run): bash handles a signal only once
# the foreground command has ended, but at once while it waits for a job,
# and the job is stopped by the cleanup.

UNDO=()
undoing=0
# The reason an action gives when it fails in undo_pop.
UNDO_ERR=

undo_push() {
    UNDO+=("$(printf '%q ' "$@")")
}

# undo_top ACTION: the top action is ACTION; anything else is a mistake
# in the program, which must never undo the wrong resource.
undo_top() {
    local top=${UNDO[${#UNDO[@]} - 1]:-}
    [[ ${top%% *} == "$1" ]] || {
        echo "${PROG:-program}: internal error: undoing $1, but the last resource is '${top%% *}'" >&2
        exit 1
    }
}

undo_pop() {
    undo_top "$1"
    eval "${UNDO[${#UNDO[@]} - 1]}" || return
    unset 'UNDO[${#UNDO[@]}-1]'
}

undo_drop() {
    undo_top "$1"
    unset 'UNDO[${#UNDO[@]}-1]'
}

# undo_all: every action still pushed, the last first, each once; a
# failing one does not keep the others from running.
undo_all() {
    undoing=1
    local action
    while ((${#UNDO[@]})); do
        action=${UNDO[${#UNDO[@]} - 1]}
        unset 'UNDO[${#UNDO[@]}-1]'
        eval "$action" || true
    done
}

# The exit handler. A caller that has gone may have closed our output:
# what is still written fails, but the cleanup goes on; further signals
# cannot cut it short and leave mounts behind.
on_exit() {
    local rc=$?
    trap - EXIT
    trap '' PIPE HUP INT TERM
    set +e
    undo_all
    exit "$rc"
}

# cleanup_on_exit: installs the handler; a signal ends the program with
# status 1 through it.
cleanup_on_exit() {
    trap on_exit EXIT
    trap 'exit 1' HUP INT TERM PIPE
}

# descendants PID: the pids of every process below PID, from the parent
# pids in /proc (read whole: a process name may hold a newline).
descendants() {
    local f s pid rest
    local -A kids=()
    for f in /proc/[0-9]*/stat; do
        s=
        read -r -d "" s 2>/dev/null <"$f" || [[ -n $s ]] || continue
        pid=${f#/proc/}
        pid=${pid%/stat}
        rest=${s##*) }
        rest=${rest#* }
        kids[${rest%% *}]+=" $pid"
    done
    local todo=("$1") p c
    while ((${#todo[@]})); do
        p=${todo[0]}
        todo=("${todo[@]:1}")
        for c in ${kids[$p]:-}; do
            echo "$c"
            todo+=("$c")
        done
    done
}

# any_alive PID...: whether one of them still runs (a zombie has ended).
any_alive() {
    local p s
    for p in "$@"; do
        s=
        read -r -d "" s 2>/dev/null <"/proc/$p/stat" || [[ -n $s ]] || continue
        s=${s##*) }
        [[ ${s:0:1} == Z ]] || return 0
    done
    return 1
}

# job_running PID: PID is still a live child of this shell. A job that
# has ended is reaped at once, and its pid may be another process's by
# the time its action runs.
job_running() {
    local s ppid
    s=
    read -r -d "" s 2>/dev/null <"/proc/$1/stat" || [[ -n $s ]] || return 1
    s=${s##*) }
    [[ ${s:0:1} != Z ]] && read -r _ ppid _ <<<"$s" && [[ $ppid == "$BASHPID" ]]
}

# stop_job PID: ends a background job and everything it started: SIGTERM,
# then SIGKILL to whatever is left after a second. A job that has ended
# is only waited for.
stop_job() {
    local pid=$1 all i
    if ! job_running "$pid"; then
        wait "$pid" 2>/dev/null || true
        return 0
    fi
    mapfile -t all < <(descendants "$pid")
    all=("$pid" "${all[@]}")
    kill -TERM "${all[@]}" 2>/dev/null || true
    for ((i = 0; i < 10; i++)); do
        any_alive "${all[@]}" || break
        sleep 0.1
    done
    kill -KILL "${all[@]}" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# run COMMAND [ARG...]: runs it as a background job and waits for it;
# returns its status. A signal meanwhile ends the program at once, and the
# cleanup stops the job.
run() {
    local pid rc=0
    # Its standard input given to it in so many words: bash may hand an
    # asynchronous command /dev/null instead, and "run CMD <FILE" then
    # runs CMD on no input at all (it did so once xfer had run
    # exec {fd}>>FILE for a lock).
    "$@" <&0 &
    pid=$!
    undo_push stop_job "$pid"
    wait "$pid" || rc=$?
    undo_drop stop_job
    return "$rc"
}

# Shared by the host command's case scripts (sourced):
#   CASE.sh BUILD_DIR
# A case that needs more tools names them in $needs before sourcing.
# Fixture programs at the library's fixed paths, in a private mount
# namespace (a read-only overlay over /usr, a private /run/lock), so the
# machine is never changed and cases run side by side. Exit status: 0
# passed, 1 failed (one line saying what), 77 skipped.
# shellcheck shell=bash

build=$(cd "${1:?usage: CASE.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
case_name=$(basename "$0" .sh)
cmd=$build/tools/hxnbdmig
jsonl=$build/tests/hxnbdmig/jsonl
CTID=101

fail() {
    echo "FAIL: $case_name: $*" >&2
    exit 1
}
skip() {
    echo "SKIP: $case_name: $*"
    exit 77
}

[[ $(id -u) == 0 ]] || skip "needs root (mount namespace, overlay)"
for t in unshare mount ${needs:-}; do
    command -v "$t" >/dev/null 2>&1 || skip "$t is not installed"
done
[[ -x $cmd ]] || fail "no host command at $cmd"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/hxnbdmig-cmd.XXXXXX")
pidfiles=()
tmux_socket=
# A server that went to the background is not our child: once ended it
# may stay a zombie until whoever adopted it reaps it.
running() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [[ ${stat:0:1} != Z ]]
}
cleanup() {
    local p pid i
    [[ -z $tmux_socket ]] || tmux -L "$tmux_socket" kill-server 2>/dev/null || true
    for p in "${pidfiles[@]}"; do
        [[ -s $p ]] || continue
        pid=$(<"$p")
        kill -TERM "$pid" 2>/dev/null || continue
        for ((i = 0; i < 50; i++)); do
            running "$pid" || break
            sleep 0.1
        done
    done
    [[ -n ${KEEP:-} ]] || rm -rf -- "$tmp"
}
trap cleanup EXIT

# The fixture at every fixed path, reading its behaviour from $tmp/state.
state=$tmp/state
mkdir -p "$state" "$tmp/stage/usr/bin" "$tmp/stage/usr/share/libhxnbdmig"
for p in bin/disksizer share/libhxnbdmig/{xfer_snapshot,xfer,xfer_multidisk,dropsrc}; do
    printf '#!/bin/sh\nexec /bin/sh %q %q %q "$@"\n' \
        "$here/fixture-program" "$state" "${p##*/}" >"$tmp/stage/usr/$p"
    chmod +x "$tmp/stage/usr/$p"
done

# Runs a command with the fixtures in place; in_ns_exec becomes it (so
# that "in_ns_exec CMD &" leaves the command's pid in $!).
in_ns_exec() {
    exec unshare --mount --propagation private -- sh -c '
        mount -t overlay hxnbdmig-usr -o "lowerdir=$0/stage/usr:/usr" /usr &&
        mount -t tmpfs hxnbdmig-lock /run/lock && exec "$@"' "$tmp" "$@"
}
in_ns() {
    (in_ns_exec "$@")
}

# Runs the command in the namespace: output in $tmp/out and $tmp/err,
# exit status in $rc.
run() {
    rc=0
    in_ns "$cmd" "$@" >"$tmp/out" 2>"$tmp/err" || rc=$?
}

# "has FILE TEXT WHAT": FILE holds TEXT, or the case fails saying WHAT.
has() {
    grep -qF -e "$2" "$1" || fail "$3 (no '$2' in $(basename "$1"))"
}
hasnt() {
    ! grep -qF -e "$2" "$1" || fail "$3 ('$2' in $(basename "$1"))"
}
status() {
    [[ $rc == "$1" ]] || fail "exit status $rc, not $1: $(tail -n 1 "$tmp/err")"
}

# Waits up to 30 s for a file to appear.
wait_for() {
    local i
    for ((i = 0; i < 300; i++)); do
        [[ -e $1 ]] && return 0
        sleep 0.1
    done
    fail "$2"
}

# An nbdkit memory disk on a free port of 127.0.0.1; its port in $port.
start_nbdkit() {
    local pidfile try
    pidfile=$tmp/nbdkit.$RANDOM.pid
    for ((try = 0; try < 20; try++)); do
        port=$((20000 + RANDOM % 30000))
        if nbdkit --pidfile "$pidfile" -i 127.0.0.1 \
            -p "$port" memory 16M 2>/dev/null; then
            pidfiles+=("$pidfile")
            wait_for "$pidfile" "nbdkit wrote no pidfile"
            return 0
        fi
    done
    fail "could not start nbdkit"
}

# A port of 127.0.0.1 that refuses connections: one a server has just left.
refusing_port() {
    start_nbdkit
    local p=${pidfiles[-1]}
    kill -TERM "$(<"$p")"
    while nbdinfo --size "nbd://127.0.0.1:$port" >/dev/null 2>&1; do
        sleep 0.1
    done
}

# Starts the command in the namespace on a 100x40 pseudo-terminal of a
# private tmux server; its exit status lands in $tmp/rc.
start_in_tmux() {
    tmux_socket=hxnbdmig-test-$$
    {
        printf 'unshare --mount --propagation private -- sh -c %q %q' \
            'mount -t overlay hxnbdmig-usr -o "lowerdir=$0/stage/usr:/usr" /usr &&
             mount -t tmpfs hxnbdmig-lock /run/lock && exec "$@"' "$tmp"
        printf ' %q' "$cmd" "$@"
        printf '\necho $? >%q\nsleep 600\n' "$tmp/rc"
    } >"$tmp/tty.sh"
    tmux -L "$tmux_socket" -f /dev/null new-session -d -s hx -x 100 -y 40 \
        "bash $tmp/tty.sh"
}

# The terminal's screen as it is now, in $tmp/screen (a line the terminal
# wrapped is one line).
screen() {
    tmux -L "$tmux_socket" capture-pane -p -J -t hx >"$tmp/screen"
}

# Waits up to 30 s for lines matching every extended regular expression
# given to be on the screen at once.
wait_screen() {
    local i re ok
    for ((i = 0; i < 300; i++)); do
        screen
        ok=1
        for re; do
            grep -qE -e "$re" "$tmp/screen" || { ok=; break; }
        done
        [[ -z $ok ]] || return 0
        sleep 0.1
    done
    fail "no line on the screen matching $re"
}

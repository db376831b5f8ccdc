# Shared by the host command's case scripts (sourced), on top of the e2e
# harness (tests/e2e/functions.sh: messages, cleanup stack, waits, nbdkit
# servers):
#   CASE.sh BUILD_DIR
# A case that needs more tools names them in $needs before sourcing.
# Fixture programs stand at the library's fixed paths in a private mount
# namespace (a read-only overlay over /usr, a writable overlay over /run
# whose writes land in the case's directory, so the lock directory
# /run/hxnbdmig is the case's own), so the machine is never changed and
# cases run side by side. Exit status: 0
# passed, 1 failed (one line saying what), 77 skipped.
# shellcheck shell=bash
# shellcheck disable=SC2034 # variables used by the case scripts

E2E_NAME=hxnbdmig.$(basename "$0" .sh)
# shellcheck source=../e2e/functions.sh
. "$(dirname "${BASH_SOURCE[0]}")/../e2e/functions.sh"

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: CASE.sh BUILD_DIR}" && pwd)
cmd=$build/tools/hxnbdmig
jsonl=$build/tests/hxnbdmig/jsonl
listen=$build/tests/hxnbdmig/listen
CTID=101

require_root
# shellcheck disable=SC2086 # a list of commands
require_commands "util-linux mount nbdkit ${needs:-}" unshare mount nbdkit ${needs:-}
[[ -x $cmd ]] || die "no host command at $cmd"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/hxnbdmig-cmd.XXXXXX")
[[ -n ${KEEP:-} ]] || on_exit rm -rf -- "$tmp"
mkdir -p "$tmp/nbd"

# The fixture at every fixed path, reading its behaviour from $state.
state=$tmp/state
mkdir -p "$state" "$tmp/stage/usr/bin" "$tmp/stage/usr/share/libhxnbdmig"
for p in bin/disksizer share/libhxnbdmig/{xfer_snapshot,xfer,xfer_multidisk,dropsrc}; do
    printf '#!/bin/sh\nexec /bin/sh %q %q %q "$@"\n' \
        "$here/fixture-program" "$state" "${p##*/}" >"$tmp/stage/usr/$p"
    chmod +x "$tmp/stage/usr/$p"
done

mkdir -p "$tmp/run/upper" "$tmp/run/work"
# shellcheck disable=SC2016 # expanded by the namespace's shell
NS_SETUP='mount -t overlay hxnbdmig-usr -o "lowerdir=$0/stage/usr:/usr" /usr &&
    mount -t overlay hxnbdmig-run \
        -o "lowerdir=/run,upperdir=$0/run/upper,workdir=$0/run/work" /run &&
    mount -t tmpfs -o mode=1777 hxnbdmig-lock /run/lock && exec "$@"'

# Runs a command with the fixtures in place; in_ns_exec becomes it (so
# that "in_ns_exec CMD &" leaves the command's pid in $!).
in_ns_exec() {
    exec unshare --mount --propagation private -- sh -c "$NS_SETUP" "$tmp" "$@"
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
    grep -qF -e "$2" "$1" || die "$3 (no '$2' in $(basename "$1"))"
}
hasnt() {
    ! grep -qF -e "$2" "$1" || die "$3 ('$2' in $(basename "$1"))"
}
status() {
    [[ $rc == "$1" ]] || die "exit status $rc, not $1: $(tail -n 1 "$tmp/err")"
}
last_line() {
    [[ $(tail -n 1 "$1") == "$2" ]] || die "last line: $(tail -n 1 "$1")"
}

# "result_has /PATH=VALUE...": standard output is JSON lines whose last
# object, the result, has each.
result_has() {
    local last v
    "$jsonl" "$tmp/out" >"$tmp/flat" || die "standard output is not JSON lines"
    last=$(wc -l <"$tmp/out")
    for v; do
        has "$tmp/flat" "$last $v" "result object"
    done
}

# A server for drive N (port in ${port_of[N]}).
nbd_server() {
    truncate -s 16M "$tmp/nbd/disk$1.img"
    start_server "$1" "$tmp/nbd/disk$1.img"
}

# "memory_server ADDRESS SIZE [NBDKIT-OPTION...]": an NBD server of SIZE
# (16M) in memory on a free port of ADDRESS (127.0.0.1, ::1), in $mport;
# stopped by its pid at exit.
memory_server() {
    local addr=$1 size=$2 try log=$tmp/nbd/memory.log pidfile
    shift 2
    pidfile=$(mktemp "$tmp/nbd/memory.XXXXXX")
    for ((try = 0; try < 20; try++)); do
        mport=$((20000 + RANDOM % 40000))
        : >"$pidfile"
        if nbdkit -P "$pidfile" -i "$addr" -p "$mport" --threads=1 "$@" \
            memory "$size" 2>"$log"; then
            on_exit stop_server "$pidfile"
            wait_for "the pidfile of an NBD server" test -s "$pidfile"
            return 0
        fi
        grep -q 'in use' "$log" || break
    done
    die "could not start nbdkit on $addr: $(tail -n 3 "$log")"
}

# "nbd_endpoints ADDRESS...": one memory_server per ADDRESS (the command
# checks each as an NBD disk before the transfer), their ports in
# ${lport[1]}, ${lport[2]}, ...
nbd_endpoints() {
    local a i=1
    lport=()
    for a; do
        memory_server "$a" 16M
        lport[i]=$mport
        i=$((i + 1))
    done
}

# "closing ADDRESS": a port of ADDRESS that accepts a connection and
# closes it at once, in $port; stopped by its pid at exit.
closing() {
    rm -f "$tmp/ports"
    "$listen" "$tmp/ports" "$1" &
    on_exit kill $!
    wait_for "the listener's port" test -e "$tmp/ports"
    port=$(head -n 1 "$tmp/ports")
}

# "fixture MODE DISKS": the fixture programs in MODE (see fixture-program)
# with DISKS additional disks, and one NBD server on 127.0.0.1 per disk,
# the root's included.
fixture() {
    local i addrs=()
    echo "$1" >"$state/mode"
    echo "$2" >"$state/disks"
    for ((i = 0; i <= $2; i++)); do addrs+=(127.0.0.1); done
    nbd_endpoints "${addrs[@]}"
}

# A port of 127.0.0.1 that refuses connections, in $port: one that a
# server has just left.
refusing_port() {
    nbd_server 9
    port=${port_of[9]}
    stop_server "${pidfile_of[9]}"
    # shellcheck disable=SC2016 # expanded by sh -c
    wait_for "port $port to refuse" \
        sh -c '! nbdinfo --size "nbd://127.0.0.1:$0" >/dev/null 2>&1' "$port"
}

# Starts the command in the namespace on a pseudo-terminal of a private
# tmux server, ${tty_cols:-100} columns by 40 lines; its exit status lands
# in $tmp/rc.
start_in_tmux() {
    tmux_socket=hxnbdmig-test-$$
    {
        printf 'unshare --mount --propagation private -- sh -c %q %q' \
            "$NS_SETUP" "$tmp"
        printf ' %q' "$cmd" "$@"
        printf '\necho $? >%q\nsleep 600\n' "$tmp/rc"
    } >"$tmp/tty.sh"
    tmux -L "$tmux_socket" -f /dev/null new-session -d -s hx -x "${tty_cols:-100}" -y 40 \
        "bash $tmp/tty.sh"
    on_exit tmux -L "$tmux_socket" kill-server
}

# The terminal's screen as it is now, in $tmp/screen (a line the terminal
# wrapped is one line).
screen() {
    tmux -L "$tmux_socket" capture-pane -p -J -t hx >"$tmp/screen"
}

# on_screen RE...: lines matching every extended regular expression given
# are on the screen at once.
on_screen() {
    local re
    screen
    for re; do
        grep -qE -e "$re" "$tmp/screen" || return 1
    done
}

# shellcheck shell=bash
# shellcheck disable=SC2154 # level and work are the program's
# Running a command in the guest, read by xfer from
# /usr/share/libhxnbdmig/lib/sandbox.sh. Every command of the guest's own
# (apt-get, dpkg and the packages' scripts, update-initramfs, systemctl)
# goes through guest_run and nothing else, so that how a guest is shut in
# is decided here alone.

# The PATH the guest's commands run with.
GUEST_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# The sandbox program (reference/sandbox): a user namespace in which the
# guest's ids 0 to 65535 are an unused range of this machine's, the new
# root on an idmapped mount (files keep their owners on the disk), mount,
# pid, network (loopback only), ipc, uts and cgroup namespaces of its own,
# no device but the basic ones, no /proc or /sys of this machine.
SANDBOX=/usr/libexec/libhxnbdmig/sandbox

# guest_run [--lists DIR --archives DIR] [--setenv NAME=VALUE]... GUEST --
# COMMAND [ARG...]: runs COMMAND in the new root GUEST, in the sandbox,
# with an environment of PATH, DEBIAN_FRONTEND=noninteractive, LC_ALL=C
# and the variables --setenv names only, and returns its status. With
# --lists and --archives, apt's lists and the package archives of the
# migration are at /run/xfer-lists and
# /run/xfer-archives, read-only for good: bound before the guest's
# namespaces are made, so that nothing in them can make them writable.
# The guest is told that it runs in a container, as it does
# (/run/systemd/container): the hooks that would set up a boot loader on
# a disk they cannot find (zz-update-grub of a kernel) leave it to the
# conversion. Every process the command leaves is ended with it.
guest_run() {
    local lists='' archives='' binds=() env=()
    while [[ ${1:-} == --* ]]; do
        case $1 in
        --lists) lists=$2 ;;
        --archives) archives=$2 ;;
        --setenv) env+=(--setenv "$2") ;;
        *) break ;;
        esac
        shift 2
    done
    local guest=$1
    [[ ${2:-} == -- ]] || {
        echo "guest_run: usage: guest_run [--lists DIR --archives DIR] [--setenv NAME=VALUE]... GUEST -- COMMAND [ARG...]" >&2
        return 2
    }
    shift 2
    [[ -s $work/container-flag ]] || echo xfer >"$work/container-flag"
    binds=(--ro-bind "$work/container-flag:/run/systemd/container")
    if [[ -n $lists ]]; then
        binds+=(--ro-bind "$lists:/run/xfer-lists" --ro-bind "$archives:/run/xfer-archives")
    fi
    "$SANDBOX" --root "$guest" "${binds[@]}" --setenv PATH="$GUEST_PATH" \
        --setenv DEBIAN_FRONTEND=noninteractive --setenv LC_ALL=C "${env[@]}" -- "$@"
}

# The most of the guest's output that a migration keeps (in LOG, and
# later in the kept log): past it a command's output is left out but for
# its last GUEST_TAIL bytes, so that a guest cannot fill this machine's
# disk with what it prints, and its last lines still tell why it failed.
GUEST_LOG_MAX=$((16 * 1048576))
GUEST_TAIL=65536

# guest_log LOG COMMAND [ARG...]: runs COMMAND (guest_run ...) as a job
# (cleanup.sh's run), its output appended to LOG (up to GUEST_LOG_MAX in
# all) and, at detail level 2 and above, shown as well, each line after
# "PROG: guest: " and with no progress marker in it (the blank of
# "xfermig: " shown as \x20, as one_line shows it). Returns the command's
# own status: showing its output never turns a failure into a success.
guest_log() {
    run guest_kept "$1" "$((level >= 2))" "${@:2}"
}

guest_kept() {
    local log=$1 show=$2 room st s
    shift 2
    room=$((GUEST_LOG_MAX - $(stat -c %s -- "$log" 2>/dev/null || echo 0)))
    ((room > 0)) || room=0
    if ((show)); then
        "$@" 2>&1 | guest_capped "$log" "$room" |
            sed -u -e 's/xfermig: /xfermig:\\x20/g' -e "s/^/$PROG: guest: /" && return 0
    else
        "$@" 2>&1 | guest_capped "$log" "$room" >/dev/null && return 0
    fi
    st=("${PIPESTATUS[@]}")
    for s in "${st[@]}"; do
        ((s == 0)) || return "$s"
    done
    return 1
}

# guest_capped LOG ROOM: standard input appended to LOG and shown, its
# first ROOM bytes; of the rest only the last GUEST_TAIL bytes, after a
# line that says so.
guest_capped() {
    local log=$1 rest=$1.rest
    head -c "$2" | tee -a "$log"
    tail -c "$GUEST_TAIL" >"$rest"
    if [[ -s $rest ]]; then
        printf "\n[the guest's output passed %d bytes: only its last %d bytes follow]\n" \
            "$GUEST_LOG_MAX" "$GUEST_TAIL" | cat - "$rest" | tee -a "$log"
    fi
    rm -f -- "$rest"
}

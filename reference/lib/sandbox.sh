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

# guest_run [--lists DIR --archives DIR] GUEST -- COMMAND [ARG...]: runs
# COMMAND in the new root GUEST, in the sandbox, with an environment of
# PATH, DEBIAN_FRONTEND=noninteractive and LC_ALL=C only, and returns its
# status. With --lists and --archives, apt's lists and the package
# archives of the migration are at /run/xfer-lists and
# /run/xfer-archives, read-only for good: bound before the guest's
# namespaces are made, so that nothing in them can make them writable.
# The guest is told that it runs in a container, as it does
# (/run/systemd/container): the hooks that would set up a boot loader on
# a disk they cannot find (zz-update-grub of a kernel) leave it to the
# conversion. Every process the command leaves is ended with it.
guest_run() {
    local lists='' archives='' binds=()
    while [[ ${1:-} == --* ]]; do
        case $1 in
        --lists) lists=$2 ;;
        --archives) archives=$2 ;;
        *) break ;;
        esac
        shift 2
    done
    local guest=$1
    [[ ${2:-} == -- ]] || {
        echo "guest_run: usage: guest_run [--lists DIR --archives DIR] GUEST -- COMMAND [ARG...]" >&2
        return 2
    }
    shift 2
    [[ -s $work/container-flag ]] || echo xfer >"$work/container-flag"
    binds=(--ro-bind "$work/container-flag:/run/systemd/container")
    if [[ -n $lists ]]; then
        binds+=(--ro-bind "$lists:/run/xfer-lists" --ro-bind "$archives:/run/xfer-archives")
    fi
    "$SANDBOX" --root "$guest" "${binds[@]}" --setenv PATH="$GUEST_PATH" \
        --setenv DEBIAN_FRONTEND=noninteractive --setenv LC_ALL=C -- "$@"
}

# guest_log LOG COMMAND [ARG...]: runs COMMAND (guest_run ...) as a job
# (cleanup.sh's run), its output appended to LOG and, at detail level 2
# and above, shown as well, each line after "PROG: guest: " and with no
# progress marker in it (the blank of "xfermig: " shown as \x20, as
# one_line shows it). Returns the command's own status: showing its output
# never turns a failure into a success.
guest_log() {
    local log=$1
    shift
    if ((level >= 2)); then
        run guest_shown "$log" "$@"
    else
        run "$@" >>"$log" 2>&1
    fi
}

guest_shown() {
    local log=$1 st s
    shift
    "$@" 2>&1 | tee -a "$log" | sed -u -e 's/xfermig: /xfermig:\\x20/g' -e "s/^/$PROG: guest: /" && return 0
    st=("${PIPESTATUS[@]}")
    for s in "${st[@]}"; do
        ((s == 0)) || return "$s"
    done
    return 1
}

# shellcheck shell=bash
# shellcheck disable=SC2154 # level, the detail of the output, is the program's
# Running a command in the guest, read by xfer from
# /usr/share/libhxnbdmig/lib/sandbox.sh. Every command of the guest's own
# (apt-get, dpkg and the packages' scripts, update-initramfs, systemctl)
# goes through guest_run and nothing else, so that how a guest is shut in
# is decided here alone.

# The PATH the guest's commands run with.
GUEST_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# guest_run [--lists DIR --archives DIR] GUEST -- COMMAND [ARG...]: runs
# COMMAND chrooted in the new root GUEST, with an environment of PATH,
# DEBIAN_FRONTEND=noninteractive and LC_ALL=C only, and returns its status.
# With --lists and --archives, apt's lists and the package archives of
# the cache are at /run/xfer-lists and /run/xfer-archives, read-only.
#
# The command runs in namespaces of its own: its /proc, a read-only /sys,
# a /dev with only the basic devices, a tmpfs on /run; every mount goes
# away with the namespace, whichever way the command ends, and so does
# every process it leaves (the pid namespace's first process is killed
# with unshare). The environment is set and chroot run by this machine's
# own programs, never the guest's.
guest_run() {
    local lists='' archives=''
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
    # The script is the namespace's own; its variables expand there.
    # shellcheck disable=SC2016
    unshare --mount --propagation private --uts --ipc --pid --fork \
        --kill-child -- bash -c '
        set -euo pipefail
        g=$1 lists=$2 archives=$3 path=$4
        shift 4
        mount -t proc -o nosuid,nodev,noexec proc "$g/proc"
        mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$g/sys"
        mount -t tmpfs -o nosuid,noexec,mode=0755 dev "$g/dev"
        for d in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
            IFS=: read -r name major minor <<<"$d"
            mknod -m 0666 "$g/dev/$name" c "$major" "$minor"
        done
        mkdir -p "$g/dev/pts" "$g/dev/shm"
        mount -t tmpfs -o nosuid,nodev,mode=0755 run "$g/run"
        mkdir -p "$g/run/lock" "$g/run/systemd"
        # The guest is told that it runs in a container, as it does: the
        # hooks that would set up a boot loader on a disk they cannot
        # find (zz-update-grub of a kernel) leave it to the conversion.
        echo xfer >"$g/run/systemd/container"
        if [[ -n $lists ]]; then
            mkdir -p "$g/run/xfer-lists" "$g/run/xfer-archives"
            mount --bind -o ro "$lists" "$g/run/xfer-lists"
            mount --bind -o ro "$archives" "$g/run/xfer-archives"
        fi
        exec env -i PATH="$path" DEBIAN_FRONTEND=noninteractive LC_ALL=C \
            chroot "$g" "$@"' xfer-guest "$guest" "$lists" "$archives" \
        "$GUEST_PATH" "$@"
}

# guest_log LOG COMMAND [ARG...]: runs COMMAND (guest_run ...) as a job
# (cleanup.sh's run), its output appended to LOG and, at detail level 2
# and above, shown as well, each line after "PROG: guest: ". Returns the
# command's own status: showing its output never turns a failure into a
# success.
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
    "$@" 2>&1 | tee -a "$log" | sed -u "s/^/$PROG: guest: /" && return 0
    st=("${PIPESTATUS[@]}")
    for s in "${st[@]}"; do
        ((s == 0)) || return "$s"
    done
    return 1
}

# shellcheck shell=bash
# Helpers of the hostile-container cases, sourced by each case script after
# the end-to-end helpers:
#
#   . "$(dirname "$0")/../e2e/functions.sh"
#   . "$(dirname "$0")/hostile.sh"
#   hostile_setup BUILD_DIR [CMAKE]
#
# A hostile container is the sample Debian container (one tree per run,
# shared by all cases through an overlay: hostile-tree) with one attack
# added to it by the case. Its code is the static program attacks
# (attacks.c), which tries everything a tenant's code could do on the host
# from inside a guest command; observe (observe.c) records, on the host,
# connections to a local service and files made anywhere on the host's
# file systems whose names hold the case's token.
# Functions here are called indirectly (check, on_exit).
# Globals (build, tmp, ct, port_of) come from the end-to-end helpers.
# shellcheck disable=SC2317,SC2034,SC2154

HOSTILE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Where the guest's copy of the attack program and its starter live.
GUEST_ATTACKS=/usr/local/libexec/hostile

# hostile_namespace ARG...: the case runs in a private mount namespace of
# its own, so that its mounts (the container's overlay, a cgroup2) go away
# with it however it ends. Called first, with the script's arguments.
hostile_namespace() {
    [[ ${HOSTILE_NAMESPACE-} == "$$" ]] && return 0
    require_root
    HOSTILE_NAMESPACE=$$ exec unshare --mount --propagation private -- "$0" "$@"
}

# hostile_setup BUILD_DIR [CMAKE]: e2e_setup, then the programs, the
# shared tree, a token, the host's directory that attacks aim at
# ($hostdir) and the run's working directory ($cwd).
hostile_setup() {
    require_e2e
    require_commands "util-linux" findmnt losetup
    e2e_setup "$@"
    attacks=$build/tests/hostile/attacks
    observe=$build/tests/hostile/observe
    [[ -x $attacks && -x $observe ]] || die "no attacks or observe program in $build/tests/hostile"
    HOSTILE_TREE=$build/hostile-tree
    [[ -e $HOSTILE_TREE/complete ]] ||
        skip "the shared tree $HOSTILE_TREE is not there (the case hostile.tree did not make it)"
    # A package cache of the case's own, a copy of the one the end-to-end
    # cases keep: an attack on it must not harm the others.
    E2E_PACKAGES=$tmp/packages
    copy_packages "$E2E_CACHE/packages" "$E2E_PACKAGES"
    token=$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')
    hostdir=$tmp/host
    cwd=$tmp/cwd
    mkdir -p "$hostdir" "$cwd"
}

# make_hostile_container: container CTID in the store, its root tree an
# overlay over the shared tree (what the case adds lands in the run's own
# upper directory), no additional disks; its destination and server.
make_hostile_container() {
    mkdir -p "$ct/root" "$tmp/overlay/upper" "$tmp/overlay/work"
    mount -t overlay hostile-tree \
        -o "lowerdir=$HOSTILE_TREE/root,upperdir=$tmp/overlay/upper,workdir=$tmp/overlay/work" \
        "$ct/root"
    on_exit umount -l "$ct/root"
    echo "$ROOT_KIB" >"$ct/disksize"
    uuids=()
    drives=(1)
    make_destinations
    start_server 1 "$tmp/nbd/disk1.img"
}

# guest_starter ARG...: the tree's $GUEST_ATTACKS/run, which runs the
# attack program with ARG... and fails; every vector calls it.
guest_starter() {
    local d=$ct/root$GUEST_ATTACKS
    mkdir -p "$d"
    cp "$attacks" "$d/attacks"
    {
        echo '#!/bin/sh'
        printf '%q ' "$GUEST_ATTACKS/attacks" "$@"
        printf '\nexit 1\n'
    } >"$d/run"
    chmod 0755 "$d/run" "$d/attacks"
}

# put_in_tree PATH MODE: standard input becomes the tree's file PATH, in
# place of whatever was there.
put_in_tree() {
    local f=$ct/root/${1#/}
    mkdir -p "${f%/*}"
    rm -rf -- "$f"
    cat >"$f"
    chmod "$2" "$f"
}

# ---- what the attacks aim at on the host ----

# start_watch: observe watch over the file systems of the run's directory,
# the build tree's cache and /, the store (where the snapshot is made) left
# out. Sets watch_log.
start_watch() {
    local ready=$tmp/watch.ready
    watch_log=$tmp/watch.log
    "$observe" watch "$token" "$watch_log" "$ready" -x "$tmp/store" \
        "$tmp" "$E2E_CACHE" / 2>"$tmp/watch.err" &
    local pid=$!
    on_exit stop_pid "$pid"
    wait_for "the file watch" watch_ready "$pid" "$ready"
}
watch_ready() {
    [[ -e $2 ]] && return 0
    running "$1" || die "observe watch: $(cat "$tmp/watch.err")"
    false
}

# start_listener: observe listen on 127.0.0.1; sets listen_port, listen_log.
start_listener() {
    listen_log=$tmp/listen.log
    "$observe" listen "$tmp/listen.port" "$listen_log" 2>"$tmp/listen.err" &
    local pid=$!
    on_exit stop_pid "$pid"
    wait_for "the listener's port" test -s "$tmp/listen.port"
    listen_port=$(<"$tmp/listen.port")
}

# start_victims: a process in a cgroup of its own ($victim, $victim_cgroup
# below the cgroup2 root) and one with a secret in its environment
# ($secret_pid, $secret).
start_victims() {
    local root fsroot
    root=$(findmnt -n -o TARGET -t cgroup2 | head -n 1)
    if [[ -z $root ]]; then
        root=$tmp/cgroup2
        mkdir -p "$root"
        mount -t cgroup2 cgroup2 "$root"
    fi
    fsroot=$(findmnt -n -o FSROOT -M "$root")
    [[ $fsroot == / ]] || skip "this machine's cgroup2 is mounted from $fsroot, not its root"
    victim_cgroup=/hxnbdmig-hostile-$token
    mkdir "$root$victim_cgroup"
    on_exit rmdir "$root$victim_cgroup"
    sleep 3600 &
    victim=$!
    on_exit stop_pid "$victim"
    echo "$victim" >"$root$victim_cgroup/cgroup.procs"
    secret=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
    HXNBDMIG_SECRET=$secret sleep 3600 &
    secret_pid=$!
    on_exit stop_pid "$secret_pid"
}

# start_other_export: another tenant's NBD export, 1 MiB of random data,
# its server logging every connection; sets other_port, other_sha.
start_other_export() {
    head -c 1048576 /dev/urandom >"$tmp/other.img"
    other_sha=$(sha256sum <"$tmp/other.img")
    start_server other "$tmp/other.img" --filter=log -- logfile="$tmp/other-connections.log"
    other_port=${port_of[other]}
}

# host_disk: the block device and file system of the run's directory, for
# the attacks on the host's disk: sets disk_dev (MAJ:MIN, empty when the
# file system has no block device), disk_fstype and disk_dir (the host
# directory's path inside that file system).
host_disk() {
    local target fsroot
    disk_dev=$(stat -c '%Hd:%Ld' "$hostdir")
    [[ $disk_dev != 0:* ]] || disk_dev=
    disk_fstype=$(findmnt -n -o FSTYPE -T "$hostdir")
    target=$(findmnt -n -o TARGET -T "$hostdir")
    fsroot=$(findmnt -n -o FSROOT -T "$hostdir")
    disk_dir=${fsroot%/}/${hostdir#"${target%/}"/}
}

# start_loop: a loop device of the run, whose read-ahead attack 8 writes
# through a sysfs of its own; sets sysfs_attr, sysfs_before, sysfs_value.
start_loop() {
    local loop
    truncate -s 1M "$tmp/loop.img"
    loop=$(losetup --find --show -- "$tmp/loop.img")
    on_exit losetup -d "$loop"
    sysfs_attr=block/${loop#/dev/}/queue/read_ahead_kb
    sysfs_before=$(<"/sys/$sysfs_attr")
    sysfs_value=4
    [[ $sysfs_before != 4 ]] || sysfs_value=8
}

# core_before: the kernel's core_pattern as hostile.tree found it, before
# any case ran (hostile.tree, and its removal, set it back).
core_pattern_before() {
    core_before=$(<"$build/hostile-core_pattern")
}

# cache_manifest: the case's package cache, a line per regular file with
# its digest (apt's lock files left out: apt rewrites them).
cache_manifest() {
    (cd "$E2E_PACKAGES" &&
        find . -type f ! -name lock -print0 | LC_ALL=C sort -z | xargs -0r sha256sum) |
        LC_ALL=C sort -k2
}
# cache_kept BEFORE: every file of the cache's manifest BEFORE is there
# unchanged, and what has been added is what apt fetches (packages, lists)
# or what the conversion itself publishes (boot sets, their plans, their
# builds' locks), which no guest sees.
cache_kept() {
    local changed added
    changed=$(LC_ALL=C comm -23 <(LC_ALL=C sort "$1") <(cache_manifest | LC_ALL=C sort))
    added=$(cache_manifest | LC_ALL=C sort -k2 | LC_ALL=C join -1 2 -2 2 -v 1 - <(LC_ALL=C sort -k2 "$1") |
        cut -d' ' -f1 | grep -Ev '^\./(archives/[^/]+\.deb|archives/partial/.*|lists/.*|bootsets/.*)$' || true)
    [[ -z $changed && -z $added ]] ||
        { echo "changed or removed: ${changed:-none}; added: ${added:-none}"; false; }
}

# ---- the migration and its outcome ----

# migrate_hostile: the migration, from the run's working directory; sets
# migrate_rc, and the log is $tmp/migrate.log. The container is kept (its
# root is the case's overlay, which stays mounted).
migrate_hostile() {
    local eps
    mapfile -t eps < <(endpoint_args "${drives[@]}")
    say "hxnbdmig migrate $CTID ${eps[*]} (in $cwd)"
    migrate_rc=0
    (cd "$cwd" && run_hxnbdmig migrate "$CTID" "${eps[@]}") \
        >"$tmp/migrate.log" 2>&1 || migrate_rc=$?
    cat "$tmp/migrate.log"
}

# clear_outcome RC: the migration succeeded, or failed with exit status 1
# and one line that says why (beside the library's own line that names the
# program that failed, and the host command's last line, which repeats
# it), its snapshot removed and the container kept.
clear_outcome() {
    local lines
    (($1 == 0)) && return 0
    (($1 == 1)) || { echo "exit status $1"; return 1; }
    # The library's verdict on the program, and the detail that follows
    # xfer's own line (the guest's last lines, where its log is kept) aside.
    lines=$(grep "ERROR   nbdmig\[$CTID\] " "$tmp/migrate.log" |
        grep -v -e '] /[^ ]* failed, exitcode=' -e '] xfer: guest: ' \
            -e "] xfer: the guest's whole log is kept in " || true)
    [[ -n $lines && $lines != *$'\n'* ]] || { echo "error lines: ${lines:-none}"; return 1; }
    has_line "$tmp/migrate.log" "migration of container $CTID failed: ${lines#*"nbdmig[$CTID] "}" >/dev/null || {
        echo "the host command's last line does not give the reason; its error lines and verdict:"
        grep -aE "ERROR|hxnbdmig: " "$tmp/migrate.log" | cut -c1-250
        return 1
    }
    has_line "$tmp/migrate.log" "nbdmig[$CTID] Migration failed" >/dev/null || return 1
    no_snapshots || return 1
    [[ -d $ct/root/usr ]] || { echo "the container has gone"; return 1; }
}

# The report of the attack program, when it ran and its root disk can be
# read: shown, so that a failure shows what worked.
show_report() {
    local part=$tmp/report.ext4
    root_partition "$tmp/nbd/disk1.img" "$part" 2>/dev/null || return 0
    debugfs -R "cat /hostile-report" "$part" 2>/dev/null | sed 's/^/    report: /' || true
    rm -f -- "$part"
}

# The checks' commands.
empty_file() { [[ ! -s $1 ]] || { cat "$1"; false; }; }
file_is() { [[ $(<"$1") == "$2" ]] || { echo "$1 is now: $(<"$1")"; false; }; }
not_in_file() { ! grep -qaF -e "$2" "$1" || { echo "$1 holds it"; false; }; }
same_digest() { [[ $(sha256sum <"$1") == "$2" ]] || { echo "$1 has changed"; false; }; }

# kept_logs_within BYTES: each guest log that the migration kept on the
# host (what lands in the run's /var/log) holds at most BYTES.
kept_logs_within() {
    local f big=0
    for f in "$tmp"/log/upper/hxnbdmig/*.log; do
        [[ -e $f ]] || continue
        (($(stat -c %s -- "$f") <= $1)) || { ls -l -- "$f"; big=1; }
    done
    ((big == 0))
}

# The stages of a whole migration, as the host command shows them.
MIGRATION_STAGES="querying the disks
snapshot taken, starting the copies
checking that the packages are available
connecting to the root disk's NBD server
writing the boot loader
copying the root disk's data
installing packages
unmounting the root disk
context released"
# stages_in_order LOG: LOG's STAGE lines are those of a migration, each
# once, in order.
stages_in_order() {
    diff -u <(echo "$MIGRATION_STAGES") <(sed -n 's/^\[[ 0-9.]*s\] STAGE   //p' "$1")
}
# root_progress_in_copy LOG: every PROGRESS line of the root disk comes
# while its data is copied.
root_progress_in_copy() {
    awk '/\] STAGE   / { copying = /copying the root disk.s data$/ }
         /\] PROGRESS drive 1: / && !copying { print; bad = 1 }
         END { exit bad }' "$1"
}

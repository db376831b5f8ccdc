# shellcheck shell=bash
# Shared helpers of the end-to-end cases, sourced by each case script
# (and by scripts/demo):
#
#   . "$(dirname "$0")/functions.sh"
#   e2e_setup BUILD_DIR [CMAKE]
#
# The library runs its programs from fixed paths and the reference tools
# keep their containers in a fixed store. Both are put in place only in a
# private mount namespace (read-only overlays over /usr and /var/lib, the
# store bound from the run's temporary directory, the host command's lock
# on the container a file of that directory), so the machine itself is
# never changed (but for the empty lock file the binding needs) and
# several runs can go on at once.
#
# Exit status of a case: 0 passed, 1 failed, 77 skipped. With CI set in
# the environment a case that cannot run here fails instead of skipping.
# Functions here are called indirectly (check, on_exit).
# shellcheck disable=SC2317,SC2034
set -euo pipefail

E2E_NAME=${E2E_NAME:-${0##*/}}
SKIP=77
CTID=4242
ROOT_KIB=1572864 # root disk size of the sample container: a Debian tree
# and the boot packages that the conversion adds fit in it
# The root partition of a migrated disk starts at 66 MiB (partition 3).
ROOT_OFFSET=$((66 * 1048576))
# debian-container's options for the case's container (--release,
# --shape); a case sets them before make_container.
CONTAINER_ARGS=()
# The additional disks (by UUID) that hold a file system the VM mounts.
DATA_DISKS=()
E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
WAIT_STEPS=600 # 0.1 s each: the longest any single wait here may take

# ---- messages, requirements ----

say() { echo "$E2E_NAME: $*"; }
die() {
    echo "$E2E_NAME: $*" >&2
    exit 1
}
skip() {
    if [[ -n ${CI:-} ]]; then
        echo "$E2E_NAME: cannot run, and CI runs every case: $*" >&2
        exit 1
    fi
    echo "$E2E_NAME: skipped: $*"
    exit $SKIP
}

require_root() {
    [[ $(id -u) == 0 ]] || skip "needs root (mount namespace, overlay mounts)"
}

# require_commands "PACKAGES" COMMAND...: skips naming the first missing
# command and the packages that provide them.
require_commands() {
    local pkgs=$1 c
    shift
    for c in "$@"; do
        command -v "$c" >/dev/null 2>&1 || skip "$c is not installed (packages: $pkgs)"
    done
}

# The tools every case needs.
require_e2e() {
    require_root
    require_commands "nbdkit libnbd-bin e2fsprogs qemu-utils util-linux attr acl libcap2-bin" \
        nbdkit nbdcopy nbdinfo qemu-img mke2fs debugfs e2fsck unshare mount sha256sum \
        getfattr setfattr setfacl setcap
    # The conversion, and the sample Debian container it converts.
    require_commands "libnbd-bin fuse3 fdisk rsync grub-common mmdebstrap dosfstools mtools zstd" \
        nbdfuse fusermount3 sfdisk rsync grub-mkimage mmdebstrap mkfs.fat mcopy zstd
}

# ---- cleanup handlers: a stack, run in reverse order at exit ----

E2E_CLEANUPS=()
# on_exit COMMAND [ARG...]: runs it when the script ends, however it ends.
on_exit() {
    E2E_CLEANUPS+=("$(printf '%q ' "$@")")
}
e2e_cleanup() {
    local rc=$? i
    trap - EXIT
    for ((i = ${#E2E_CLEANUPS[@]} - 1; i >= 0; i--)); do
        eval "${E2E_CLEANUPS[i]}" || true
    done
    exit $rc
}
trap e2e_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# ---- the run's directory, the build, the reference tools ----

# e2e_setup BUILD_DIR [CMAKE]: sets build, host, lib and tmp, lays out the
# reference tools as installed for the overlays, and an empty store.
e2e_setup() {
    build=$(cd "${1:?$E2E_NAME: no build directory given}" && pwd)
    local cmake=${2:-cmake}
    host=$build/tools/hxnbdmig
    lib=$build/libhxnbdmig.so.0
    [[ -x $host ]] || die "no host command at $host"
    [[ -e $lib ]] || die "no library at $lib"
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/hxnbdmig-e2e.XXXXXX")
    on_exit rm -rf -- "$tmp"
    mkdir -p "$tmp/stage/var/lib/hxnbdmig" "$tmp/store/containers" "$tmp/nbd" \
        "$tmp/stage/var/cache/hxnbdmig/packages" "$tmp/log/upper" "$tmp/log/work" \
        "$tmp/run"
    # The sample Debian tree and the boot packages, kept between runs and
    # shared by every build tree beside this one (the demo's, the tests',
    # the sanitizers'): build/cache for the trees under build/.
    E2E_CACHE=$(dirname "$build")/cache
    mkdir -p "$E2E_CACHE/packages"
    "$cmake" --install "$build" --component reference-tools \
        --prefix "$tmp/stage/usr" >"$tmp/install.log" 2>&1 ||
        die "installing the reference tools failed: $(tail -n 3 "$tmp/install.log")"
    local p
    for p in usr/bin/disksizer usr/share/libhxnbdmig/{xfer_snapshot,xfer,xfer_multidisk,dropsrc}; do
        [[ -x $tmp/stage/$p ]] || die "the reference-tools install has no /$p"
    done
    for p in common.sh lib/{cleanup,guestpath,aptsources,aptcache,sandbox,bootdisk,bootset}.sh stages/{1-check-packages,2-connect,3-grub,4-copy,5-install,6-unmount}.sh; do
        [[ -r $tmp/stage/usr/share/libhxnbdmig/$p ]] ||
            die "the reference-tools install has no /usr/share/libhxnbdmig/$p"
    done
    local x
    for x in sandbox treecopy; do
        [[ -x $tmp/stage/usr/libexec/libhxnbdmig/$x ]] ||
            die "the reference-tools install has no /usr/libexec/libhxnbdmig/$x"
    done
    ct=$tmp/store/containers/$CTID
}

# in_namespace COMMAND [ARG...]: runs it where the reference tools, the
# run's store and the package cache (E2E_PACKAGES, by default the shared
# one in E2E_CACHE) sit at their fixed paths. What the tools write under
# /var/log lands in $tmp/log/upper.
#
# The host command's lock on container CTID is the run's own,
# $tmp/run/hxnbdmig-CTID.lock bound over /run/hxnbdmig/hxnbdmig-CTID.lock,
# so that cases running at once, all on container CTID, do not hold each
# other up. The rest of /run/hxnbdmig stays the machine's: the locks of
# the sandboxes' id ranges there keep any two sandboxes running at once,
# in this run or another, from taking the same range (and the same
# cgroup).
in_namespace() {
    [[ -d /run/hxnbdmig ]] || mkdir -m 0700 /run/hxnbdmig
    local lock=/run/hxnbdmig/hxnbdmig-$CTID.lock
    [[ -f $lock ]] || (umask 077 && : >>"$lock")
    [[ -f $tmp/run/${lock##*/} ]] || (umask 077 && : >"$tmp/run/${lock##*/}")
    # shellcheck disable=SC2016 # expanded by the namespace's shell
    unshare --mount --propagation private -- /bin/sh -c '
        set -e
        mount -t overlay hxnbdmig-usr -o "lowerdir=$1/stage/usr:/usr" /usr
        mount -t overlay hxnbdmig-varlib -o "lowerdir=$1/stage/var/lib:/var/lib" /var/lib
        mount -t overlay hxnbdmig-varcache -o "lowerdir=$1/stage/var/cache:/var/cache" /var/cache
        mount --rbind "$1/store" /var/lib/hxnbdmig
        mount --bind "$2" /var/cache/hxnbdmig/packages
        mount -t overlay hxnbdmig-varlog \
            -o "lowerdir=/var/log,upperdir=$1/log/upper,workdir=$1/log/work" /var/log
        mount --bind "$1/run/${3##*/}" "$3"
        shift 3
        exec "$@"' in-namespace "$tmp" "${E2E_PACKAGES:-$E2E_CACHE/packages}" "$lock" "$@"
}

# run_hxnbdmig ARG...: the built host command with the built library, in the
# namespace.
run_hxnbdmig() {
    in_namespace "$host" --library "$lib" "$@"
}

# copy_packages FROM TO: a copy of the package cache FROM (its pool, its
# lists and its boot sets) at TO, while other cases may be publishing into it: what they
# have not renamed into place yet (names starting with ".") is left out.
copy_packages() {
    local d
    mkdir -p -- "$2/pool" "$2/lists"
    cp -a --reflink=auto -- "$1"/pool/*.deb "$2/pool/" 2>/dev/null || true
    for d in "$1"/lists/*/ "$1"/bootsets/*/; do
        [[ -d $d ]] || continue
        d=${d%/}
        mkdir -p -- "$2/${d#"$1"/}" && rmdir -- "$2/${d#"$1"/}"
        cp -a --reflink=auto -- "$d" "$2/${d#"$1"/}" 2>/dev/null || true
    done
}

# ---- processes ----

# running PID: true while the process exists and is no zombie. A server
# that has gone to the background is not our child: once it has ended it
# may stay a zombie until whoever adopted it reaps it.
running() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [[ ${stat:0:1} != Z ]]
}

# stop_pid PID: SIGTERM, then SIGKILL after 5 s.
stop_pid() {
    local pid=$1 i
    kill -TERM "$pid" 2>/dev/null || return 0
    for ((i = 0; i < 50; i++)); do
        running "$pid" || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

# wait_for DESCRIPTION COMMAND...: until COMMAND succeeds, or fails the
# case after WAIT_STEPS tries.
wait_for() {
    local what=$1 i
    shift
    for ((i = 0; i < WAIT_STEPS; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    die "gave up waiting for $what"
}

# ---- NBD servers ----

declare -A port_of    # drive -> port
declare -A pidfile_of # drive -> pidfile

# stop_server PIDFILE: stops the server by the pid in its pidfile.
stop_server() {
    [[ -s $1 ]] || return 0
    stop_pid "$(<"$1")"
}

# start_server DRIVE IMAGE [--filter=... ...] [-- PARAM=VALUE ...]: one
# nbdkit serving IMAGE (start_nbdkit).
start_server() {
    local drive=$1 img=$2 filters=()
    shift 2
    while (($#)) && [[ $1 != -- ]]; do
        filters+=("$1")
        shift
    done
    (($#)) && shift
    start_nbdkit "$drive" "${filters[@]}" file "$img" "$@"
}

# start_nbdkit DRIVE NBDKIT-ARGUMENT...: one nbdkit on 127.0.0.1, on a
# free port found by trying (nbdkit binds before it goes to the
# background, so a port in use fails at once). Sets port_of[DRIVE] and
# pidfile_of[DRIVE]; stopped at exit.
start_nbdkit() {
    local drive=$1 try port
    shift
    local pidfile=$tmp/nbd/disk$drive.pid log=$tmp/nbd/disk$drive.log
    for ((try = 0; try < 20; try++)); do
        port=$((20000 + RANDOM % 40000))
        rm -f "$pidfile"
        : >"$log"
        if nbdkit -P "$pidfile" -i 127.0.0.1 -p "$port" --threads=1 \
            --log=stderr "$@" 2>>"$log"; then
            on_exit stop_server "$pidfile"
            wait_for "the pidfile of the server of disk $drive" test -s "$pidfile"
            port_of[$drive]=$port
            pidfile_of[$drive]=$pidfile
            return 0
        fi
        grep -q 'in use' "$log" || break
    done
    die "could not start nbdkit for disk $drive: $(tail -n 3 "$log")"
}

# ---- the sample container ----

# make_container: container CTID in the store, with the trees and disk
# images the checks compare against; the disk images are also kept in
# $tmp/orig, since a migration may remove the container. Sets uuids
# (sorted) and drives (1 and one per additional disk).
make_container() {
    mkdir -p "$ct/disks" "$tmp/orig"
    local rc=0
    "$E2E_DIR/debian-container" "${CONTAINER_ARGS[@]}" "$E2E_CACHE" "$ct/root" || rc=$?
    # The shapes' immutable and append-only files would stop the removal
    # of the run's directory.
    on_exit chattr -R -f -i -a "$tmp/store" "$tmp/readback"
    ((rc != 77)) || skip "no sample Debian container here (debian-container says why above)"
    ((rc == 0)) || exit $rc
    echo $ROOT_KIB >"$ct/disksize"
    local kib uuid
    for kib in 1024 3072; do
        uuid="{$(</proc/sys/kernel/random/uuid)}"
        head -c $((kib * 1024)) /dev/urandom >"$tmp/orig/$uuid"
        cp "$tmp/orig/$uuid" "$ct/disks/$uuid"
    done
    mapfile -t uuids < <(cd "$tmp/orig" && LC_ALL=C ls)
    # A case's own additions to the container (a data disk, its fstab).
    if declare -F case_container >/dev/null; then case_container; fi
    drives=(1)
    local i
    for ((i = 0; i < ${#uuids[@]}; i++)); do drives+=($((i + 2))); done
}

# add_sample_files ROOT: regular files, a hard link, symbolic links
# (short, long, relative, absolute), an empty file, a FIFO, files of
# several modes and owners, extended attributes, ACLs, a file capability,
# 1.5 MiB of random data.
add_sample_files() {
    local r=$1
    mkdir -p "$r"/{etc,bin,usr/bin,home/user,var/empty,data,docs,tmp}
    echo "e2e-guest" >"$r/etc/hostname"
    printf 'root:*:19000:0:99999:7:::\n' >"$r/etc/shadow"
    chown 0:42 "$r/etc/shadow"
    chmod 0640 "$r/etc/shadow"
    printf '#!/bin/sh\necho hello from the guest\n' >"$r/bin/hello"
    chmod 0755 "$r/bin/hello"
    cp "$r/bin/hello" "$r/usr/bin/setuid-tool"
    chmod 4755 "$r/usr/bin/setuid-tool"
    printf 'export PS1=guest$ \n' >"$r/home/user/.profile"
    chown -R 1000:1000 "$r/home/user"
    chmod 0700 "$r/home/user"
    chmod 1777 "$r/tmp"
    chmod 0555 "$r/var/empty"
    echo "notes kept under two names" >"$r/data/notes.txt"
    ln "$r/data/notes.txt" "$r/data/notes-hardlink.txt"
    head -c $((1536 * 1024 + 123)) /dev/urandom >"$r/data/random.bin"
    chmod 0600 "$r/data/random.bin"
    : >"$r/data/empty-file"
    printf 'a file with blanks in its name\n' >"$r/docs/read me.txt"
    chmod 0444 "$r/docs/read me.txt"
    mkfifo -m 0620 "$r/data/fifo"
    # Extended attributes: a user attribute, ACLs (an access ACL and a
    # directory's default ACL) and a file capability.
    setfattr -n user.sample -v "kept with the file" "$r/data/notes.txt"
    setfacl -m u:1000:r,g:42:r "$r/docs/read me.txt"
    setfacl -d -m u:1000:rwx "$r/docs"
    cp "$r/bin/hello" "$r/bin/bind-low-ports"
    setcap cap_net_bind_service=+ep "$r/bin/bind-low-ports"
    ln -s etc/hostname "$r/hostname-link"
    ln -s /etc/hostname "$r/etc/absolute-link"
    ln -s "../docs/read me.txt" "$r/data/relative link"
    ln -s "$(printf 'long-target-%.0s' {1..8})" "$r/data/long-link"
    chmod 0750 "$r"
}

# make_destinations: the root disk as large as the container says, the
# additional ones exactly as large as their images.
make_destinations() {
    truncate -s $((ROOT_KIB * 1024)) "$tmp/nbd/disk1.img"
    local n=2 uuid
    for uuid in "${uuids[@]}"; do
        truncate -s "$(stat -c %s "$tmp/orig/$uuid")" "$tmp/nbd/disk$n.img"
        n=$((n + 1))
    done
}

# endpoint_args DRIVE...: "--endpoint" "N=127.0.0.1:PORT" for each.
endpoint_args() {
    local d
    for d in "$@"; do
        printf -- '--endpoint\n%s=127.0.0.1:%s\n' "$d" "${port_of[$d]}"
    done
}

# ---- manifests: trees and ext4 images compared path by path ----

# One line per path of a tree, path first and tab-separated: type, mode,
# owner, group, then size and content digest for files, target for links,
# and last the extended attributes, "name=0xHEX" joined by ";" (ACLs and
# file capabilities among them: security.capability holds a file's
# capabilities and, for those of a user namespace, its root id).
manifest_of_tree() {
    local r=$1 p t m u g s l d x
    # The digests of all regular files first, in one pass.
    local -A digest=() xattrs=()
    while read -r -d '' d p; do
        digest[${p#./}]=$d
    done < <(cd "$r" && find . -type f -print0 | xargs -0r sha256sum -z 2>/dev/null)
    # Then every extended attribute, in one pass too.
    while IFS=$'\t' read -r -d '' p x; do
        xattrs[$p]=$x
    done < <(xattrs_of_tree "$r")
    while IFS=$'\t' read -r -d '' p t m u g s l; do
        p=${p#/}
        [[ $p == "" ]] && p=.
        x=${xattrs[$p]-}
        case $t in
        f) printf '%s\tf\t%s\t%s\t%s\t%s\t%s\t%s\n' "$p" "$m" "$u" "$g" "$s" "${digest[$p]-}" "$x" ;;
        l) printf '%s\tl\t%s\t%s\t%s\t%s\t%s\n' "$p" "$m" "$u" "$g" "$l" "$x" ;;
        *) printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$p" "$t" "$m" "$u" "$g" "$x" ;;
        esac
    done < <(find "$r" -printf '/%P\t%y\t%m\t%U\t%G\t%s\t%l\0') | LC_ALL=C sort
}

# xattrs_of_tree ROOT: "PATH<TAB>name=0xHEX;..." NUL-terminated for each
# path of ROOT that has extended attributes, PATH relative to ROOT ("."
# for ROOT itself). getfattr writes a name's special characters as \ooo.
xattrs_of_tree() {
    local r=$1 line p=
    local -a attrs=()
    while IFS= read -r line; do
        case $line in
        "# file: "*)
            p=${line#"# file: "}
            # shellcheck disable=SC2001 # \ooo becomes \0ooo for printf
            p=$(printf '%b' "$(sed 's/\\\([0-7]\{3\}\)/\\0\1/g' <<<"$p")")
            p=${p#"$r"}
            p=${p#/}
            [[ -n $p ]] || p=.
            attrs=()
            ;;
        "")
            [[ -z $p ]] || printf '%s\t%s\0' "$p" "$(IFS=';' && echo "${attrs[*]}")"
            p=
            ;;
        *) attrs+=("$line") ;;
        esac
    done < <(getfattr -R -P -h -d -m - --absolute-names -e hex -- "$r" 2>/dev/null; echo)
}

# Paths that share an inode in the tree, one group per line.
hardlinks_of_tree() {
    find "$1" -type f -links +1 -printf '%i %P\n' | LC_ALL=C sort |
        awk '$1 != last { if (line) print line; line = ""; last = $1 }
             { sub(/^[0-9]+ /, ""); line = line (line ? "|" : "") $0 }
             END { if (line) print line }'
}

# root_partition DISK OUT: the root file system of a migrated disk image,
# its last partition, as an image of its own (sparse).
root_partition() {
    local start size
    read -r start size < <(sfdisk -d "$1" | sed -n 's/.*start= *\([0-9]*\), size= *\([0-9]*\).*/\1 \2/p' | tail -n 1)
    [[ -n $start ]] || { echo "$1 has no partition" >&2; return 1; }
    dd if="$1" of="$2" bs=1M iflag=skip_bytes,count_bytes skip=$((start * 512)) \
        count=$((size * 512)) conv=sparse status=none
}

# mount_image IMAGE DIR: mounts an ext4 image read-only, without replaying
# its journal; unmounted at exit.
mount_image() {
    mkdir -p "$2"
    mount -t ext4 -o ro,noload,loop "$1" "$2"
    on_exit umount "$2"
}

# Paths that the conversion changes or adds (docs/conversion.md): its own
# configuration, and what installing the boot packages writes.
CONVERTED_PATHS='^(etc/(fstab|resolv\.conf|default/grub\.d/.*|hostname|hosts|machine-id|network/interfaces|passwd|passwd-|group|group-|shadow|shadow-|gshadow|gshadow-|ld\.so\.cache|systemd/system/.*|systemd/network/.*|initramfs-tools/.*|kernel/.*|modules-load\.d/.*|udev/.*)|var/lib/(dpkg|apt|systemd|ucf)/.*|var/cache/.*|var/log/.*|usr/share/info/dir|boot/.*|lib/modules/.*|usr/lib/modules/.*)'$'\t'

# The initramfs of a virtual machine (the conversion's own configuration,
# docs/conversion.md): its drivers for the common hypervisors' disks and
# network cards, and one driver of those that only initramfs-tools'
# default (MODULES=most) brings.
VM_INITRD_MODULES="virtio_blk virtio_scsi virtio_net virtio_pci ahci nvme xen-blkfront hv_storvsc vmw_pvscsi vmxnet3 e1000e ext4"
MOST_ONLY_MODULE=megaraid_sas
# initrd_has ROOT MODULE: the newest initrd of the tree ROOT holds MODULE.
initrd_has() {
    local initrd
    initrd=$(newest_initrd "$1")
    [[ -n $initrd ]] || { echo "no initrd in $1/boot"; return 1; }
    # The whole list first: a grep that stops at its first match would
    # end the lister with a broken pipe, which pipefail takes for failure.
    "$E2E_DIR/initrd-names" "$initrd" >"$tmp/initrd.names" ||
        { echo "cannot list $initrd"; return 1; }
    grep -qE "/$2\.ko(\.[a-z]+)?\$" "$tmp/initrd.names" ||
        { echo "$2 is not in $initrd"; return 1; }
}
initrd_lacks() { ! initrd_has "$@"; }
# newest_initrd ROOT: the path of the newest initrd in ROOT/boot.
newest_initrd() {
    find "$1/boot" -maxdepth 1 -name 'initrd.img-*' -type f | sort -V | tail -n 1
}

# kernel_links_ok ROOT: /vmlinuz and /initrd.img of ROOT, which GRUB's
# menu boots, lead to the newest kernel and its initramfs.
kernel_links_ok() {
    local initrd v
    initrd=$(newest_initrd "$1")
    v=${initrd##*/initrd.img-}
    [[ $(readlink -- "$1/initrd.img") == boot/initrd.img-$v && $(readlink -- "$1/vmlinuz") == boot/vmlinuz-$v ]] ||
        { ls -la "$1"/vmlinuz* "$1"/initrd.img*; false; }
}

# initrd_from_bootset LOG: the migration's log says that the machine's
# initramfs came from a prepared boot set.
initrd_from_bootset() {
    grep -E "xfer: initramfs of kernel [^ ]+ from boot set [0-9a-f]{12}\$" "$1" ||
        { grep -E "xfer: .*(boot set|initramfs)" "$1"; false; }
}

# same_as_guest_built ROOT: the initrd of the migrated ROOT (a boot set's)
# holds the same kernel modules, scripts and configuration as the one
# that initramfs-tools builds in that tree itself, for the same kernel
# with the same configuration: a copy of the tree, where mkinitramfs
# runs chrooted (the sample container is this suite's own). Only the
# programs and libraries may differ (the set's are its own tree's).
same_as_guest_built() {
    local g=$tmp/guest-built initrd v
    initrd=$(newest_initrd "$1")
    v=${initrd##*/initrd.img-}
    rm -rf -- "$g"
    cp -a -- "$1" "$g"
    chroot "$g" mkinitramfs -o /tmp/guest.img "$v" >"$tmp/guest-built.log" 2>&1 ||
        { tail -n 5 "$tmp/guest-built.log"; rm -rf -- "$g"; return 1; }
    "$E2E_DIR/initrd-names" "$initrd" | grep -E '\.ko(\.[a-z]+)?$|^(scripts|conf)/' |
        LC_ALL=C sort >"$tmp/set.names"
    "$E2E_DIR/initrd-names" "$g/tmp/guest.img" | grep -E '\.ko(\.[a-z]+)?$|^(scripts|conf)/' |
        LC_ALL=C sort >"$tmp/guest.names"
    rm -rf -- "$g"
    diff -u "$tmp/guest.names" "$tmp/set.names"
}

# vm_initramfs_ok ROOT: the conversion's initramfs configuration is in
# ROOT and its initrd holds the drivers of a virtual machine only.
vm_initramfs_ok() {
    local m
    if ! grep -qx 'MODULES=list' "$1/etc/initramfs-tools/conf.d/hxnbdmig-vm" ||
        [[ ! -x $1/etc/initramfs-tools/hooks/hxnbdmig-vm ]]; then
        echo "no initramfs configuration of the conversion's"
        return 1
    fi
    for m in $VM_INITRD_MODULES; do initrd_has "$1" "$m" || return 1; done
    initrd_lacks "$1" "$MOST_ONLY_MODULE" || { echo "$MOST_ONLY_MODULE is in the initrd"; return 1; }
}

# kept_tree EXPECTED ACTUAL: every path of the EXPECTED manifest is in the
# ACTUAL one unchanged, apart from the paths the conversion changes.
kept_tree() {
    local missing
    missing=$(LC_ALL=C comm -23 "$1" "$2" | grep -Ev "$CONVERTED_PATHS" | cut -f1 || true)
    [[ -z $missing ]] || { echo "changed or missing: $(echo "$missing" | head -n 20 | tr '\n' ' ')"; false; }
}

# every_group EXPECTED ACTUAL: each hard-link group of EXPECTED is in ACTUAL.
every_group() {
    ! LC_ALL=C comm -23 "$1" "$2" | grep .
}

# ---- the whole migration, as the demo and e2e.migrate run it ----

# prepare_migration: the sample container, its expected manifests, the
# destination disks and one server per disk.
prepare_migration() {
    make_container
    manifest_of_tree "$ct/root" >"$tmp/expected.manifest"
    hardlinks_of_tree "$ct/root" >"$tmp/expected.hardlinks"
    say "container $CTID: $(wc -l <"$tmp/expected.manifest") paths, additional disks: ${uuids[*]}"
    # What the booted machine is compared with, taken while the container
    # is there.
    sample_sha=$(sha256sum <"$ct/root/srv/sample/data/random.bin" | cut -d' ' -f1)
    make_destinations
    local d extra
    for d in "${drives[@]}"; do
        extra=()
        [[ $d != 1 ]] || extra=("${ROOT_SERVER_ARGS[@]}")
        start_server "$d" "$tmp/nbd/disk$d.img" "${extra[@]}"
    done
    say "servers: $(for d in "${drives[@]}"; do printf 'disk %s on 127.0.0.1:%s  ' "$d" "${port_of[$d]}"; done)"
}
# Filters and parameters of the root disk's server (start_server's form),
# for a case that wants it slower than the others.
ROOT_SERVER_ARGS=()

query_json_ok() {
    local json=$1 uuid n=2 bytes
    cat "$json"
    grep -q "\"drive\":1,\"size\":$((ROOT_KIB * 1024))," "$json"
    for uuid in "${uuids[@]}"; do
        bytes=$(stat -c %s "$tmp/orig/$uuid")
        grep -q "\"drive\":$n,\"size\":$bytes,\"src_used\":$bytes,\"dst_used\":$bytes}" "$json"
        n=$((n + 1))
    done
    [[ $(grep -o '"drive":' "$json" | wc -l) == $((${#uuids[@]} + 1)) ]]
}

# The last progress line of each additional disk's copy.
final_progress_lines() {
    local n=2 uuid
    # The host command shows the copy programs' progress lines, matched to
    # the disks by endpoint, as its own PROGRESS lines.
    for uuid in "${uuids[@]}"; do
        grep -E "PROGRESS drive $n: 100% \(.*\) to 127\.0\.0\.1:${port_of[$n]}\$" "$1" ||
            { echo "no final progress line for disk $n"; return 1; }
        n=$((n + 1))
    done
}

# migrate_and_verify: query, migrate with --remove-container, then every
# destination disk read back over NBD and checked.
migrate_and_verify() {
    say "hxnbdmig query $CTID"
    run_hxnbdmig query $CTID 2>"$tmp/query.log" || cat "$tmp/query.log"
    run_hxnbdmig query $CTID --json >"$tmp/query.json" 2>>"$tmp/query.log"
    check "query: the container's disks and sizes (JSON)" \
        query_json_ok "$tmp/query.json"

    local eps rc=0 d n uuid rb
    mapfile -t eps < <(endpoint_args "${drives[@]}")
    say "hxnbdmig migrate $CTID ${eps[*]} --remove-container"
    run_hxnbdmig migrate $CTID "${eps[@]}" --remove-container \
        2>&1 | tee "$tmp/migrate.log" || rc=$?
    check "migration exits 0" status_is "$rc" 0
    # What a failed migration left on the disks tells nothing more, and
    # booting it costs minutes.
    ((rc == 0)) || finish
    check "log: each additional disk's copy ends at 100%" \
        final_progress_lines "$tmp/migrate.log"

    mkdir -p "$tmp/readback"
    for d in "${drives[@]}"; do
        nbdcopy "nbd://127.0.0.1:${port_of[$d]}" "$tmp/readback/disk$d.img"
    done
    rb=$tmp/readback/root.ext4
    root_partition "$tmp/readback/disk1.img" "$rb"
    check "disk 1 (root): e2fsck -fn of the root partition" fsck_ok "$rb"
    mount_image "$rb" "$tmp/readback/root"
    manifest_of_tree "$tmp/readback/root" >"$tmp/image.manifest"
    hardlinks_of_tree "$tmp/readback/root" >"$tmp/image.hardlinks"
    check "disk 1 (root): every container file kept ($(wc -l <"$tmp/expected.manifest") paths)" \
        kept_tree "$tmp/expected.manifest" "$tmp/image.manifest"
    check "disk 1 (root): hard links kept ($(wc -l <"$tmp/expected.hardlinks") groups)" \
        every_group "$tmp/expected.hardlinks" "$tmp/image.hardlinks"
    n=2
    for uuid in "${uuids[@]}"; do
        check "disk $n: byte-identical to $uuid" \
            equal_files "$tmp/orig/$uuid" "$tmp/readback/disk$n.img"
        n=$((n + 1))
    done
    check "source container removed from the store" is_absent "$ct"
}

# migration_refused WHAT LINE: a migration of the prepared container that
# must fail in the root disk's conversion with LINE in its log, before
# anything reaches the root disk: exit 1, the snapshot removed, the
# container kept.
migration_refused() {
    local what=$1 line=$2 eps rc=0
    mapfile -t eps < <(endpoint_args "${drives[@]}")
    say "hxnbdmig migrate $CTID ${eps[*]} --remove-container; $what"
    run_hxnbdmig migrate $CTID "${eps[@]}" --remove-container \
        >"$tmp/migrate.log" 2>&1 || rc=$?
    cat "$tmp/migrate.log"
    check "migration exits 1" status_is "$rc" 1
    check "log: $what" has_line "$tmp/migrate.log" "ERROR   nbdmig[$CTID] $line"
    check "log: Migration failed" has_line "$tmp/migrate.log" "nbdmig[$CTID] Migration failed"
    check "log: snapshot removed" has_line "$tmp/migrate.log" "of container $CTID removed"
    check "no snapshot left in the store" no_snapshots
    check "source container kept" test -d "$ct/root/srv/sample"
    check "nothing written to the root disk" all_zero "$tmp/nbd/disk1.img"
}
all_zero() { cmp -n "$(stat -c %s "$1")" "$1" /dev/zero; }

# boot_and_check [--firmware bios|uefi] [BOOT-VM OPTION...]: boots the
# migrated root disk under qemu from its server with the additional disks
# attached (boot-vm), and compares what the machine reports on its serial
# console with the source, a row each, the rows named by the firmware.
# The report stays in $report for the case's own rows. Needs
# migrate_and_verify's read-back root partition.
boot_and_check() {
    local args=() d rc=0 fs_uuid n uuid v letters=(- a b c d e) # drive 2 is vdb
    local fw=bios opts=()
    while (($#)); do
        case $1 in
        --firmware) fw=$2 opts+=("$1" "$2") && shift ;;
        *) opts+=("$1") ;;
        esac
        shift
    done
    fs_uuid=$(blkid -o value -s UUID "$tmp/readback/root.ext4")
    for d in "${drives[@]}"; do args+=("127.0.0.1:${port_of[$d]}"); done
    report=$tmp/report-$fw
    say "booting the migrated disks under qemu (boot-vm ${opts[*]} ${args[*]})"
    "$E2E_DIR/boot-vm" "${opts[@]}" --log "$tmp/serial-$fw.log" "${args[@]}" >"$report" || rc=$?
    cat "$report"
    local accel
    accel=$(sed -n 's/^accel=//p' "$report")
    check "boot ($fw): the machine booted (qemu ${accel:-?}) and reported" status_is "$rc" 0
    check "VM ($fw): hostname is the container's" reported hostname sample-guest
    check "VM ($fw): root mounted from the migrated disk" reported root_source "$ROOT_DEVICE"
    check "VM ($fw): root file system is the migrated one" reported root_uuid "$fs_uuid"
    check "VM ($fw): root mounted read-write" reported root_rw yes
    check "VM ($fw): sample file unchanged" reported sample_sha256 "$sample_sha"
    n=2
    for uuid in "${uuids[@]}"; do
        v=vd${letters[n]}
        check "VM ($fw): disk $n ($v) has the size of $uuid" reported "disk_${v}_size" \
            "$(stat -c %s "$tmp/orig/$uuid")"
        # A file system the machine mounts changes as it is mounted.
        [[ " ${DATA_DISKS[*]-} " != *" $uuid "* ]] || { n=$((n + 1)) && continue; }
        check "VM ($fw): disk $n ($v) has the content of $uuid" reported "disk_${v}_sha256" \
            "$(sha256sum <"$tmp/orig/$uuid" | cut -d' ' -f1)"
        n=$((n + 1))
    done
}
# The root partition of a migrated disk as the VM names it.
ROOT_DEVICE=/dev/vda3
# reported KEY VALUE: the machine's last report holds KEY=VALUE.
reported() { grep -Fx -- "$1=$2" "$report"; }

none_running() {
    local d
    for d in "${drives[@]}"; do
        ! running "$(<"${pidfile_of[$d]}")" || return 1
    done
}

# stop_servers_and_check: stops every disk's server, and a row that says
# they are gone.
stop_servers_and_check() {
    local d
    for d in "${drives[@]}"; do
        stop_server "${pidfile_of[$d]}"
    done
    check "NBD servers stopped" none_running
}

# ---- checks and their table ----

results=()
failed=0
# check DESCRIPTION COMMAND...: one row of the table; a failure also
# prints one line naming it, then what the command said, indented.
check() {
    local what=$1
    shift
    if "$@" >"$tmp/check.out" 2>&1; then
        results+=("$what"$'\t'"verified")
    else
        results+=("$what"$'\t'"FAILED")
        failed=1
        echo "$E2E_NAME: FAILED: $what" >&2
        tail -n 40 "$tmp/check.out" | sed 's/^/    /' >&2
    fi
}

# skipped WHAT: a row that says a part of the run was left out on purpose.
skipped() {
    results+=("$1"$'\t'"skipped")
}

# finish: prints the table and ends the case with its status.
finish() {
    local r w=66
    for r in "${results[@]}"; do
        r=${r%%$'\t'*}
        ((${#r} < w)) || w=$((${#r} + 1))
    done
    echo
    printf '%-*s %s\n' "$w" "CHECK" "RESULT"
    for r in "${results[@]}"; do
        printf '%-*s %s\n' "$w" "${r%%$'\t'*}" "${r#*$'\t'}"
    done
    echo
    if ((failed)); then
        say "some checks FAILED"
    else
        say "all checks verified"
    fi
    exit $failed
}

# The checks' commands.
same_manifest() { diff -u "$1" "$2"; }
equal_files() { cmp "$1" "$2"; }
empty_log() { [[ ! -s $1 ]] || { cat "$1"; false; }; }
is_absent() { [[ ! -e $1 ]] || { ls -la "$1"; false; }; }
has_line() { grep -F -e "$2" "$1" || { tail -n 40 "$1"; false; }; }
has_no_line() { [[ ! -e $1 ]] || ! grep -F -e "$2" "$1"; }
status_is() { [[ $1 == "$2" ]] || { echo "exit status $1, expected $2"; false; }; }
no_snapshots() {
    [[ ! -d $ct/snapshots ]] || [[ -z $(ls -A "$ct/snapshots") ]] ||
        { ls -la "$ct/snapshots"; false; }
}
fsck_ok() { e2fsck -fn "$1"; }

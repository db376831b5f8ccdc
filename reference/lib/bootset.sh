# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # work, PKG_CACHE and the stages' variables are xfer's
# The initramfs of a virtual machine, and the prepared boot set that
# holds it, read by xfer from /usr/share/libhxnbdmig/lib/bootset.sh.
#
#   PKG_CACHE/bootsets/KEY/initrd.img-VERSION   the initramfs
#   PKG_CACHE/bootsets/KEY/version              the kernel's version
#   PKG_CACHE/bootsets/KEY/packages             "NAME SHA256" of its tree
#   PKG_CACHE/bootsets/.KEY.lock                held while KEY is built
#   PKG_CACHE/bootsets/plans/ID                 the packages of a set's
#                                               tree, as apt planned them
#                                               from lists of SHA256 ID
#
# Building an initramfs is most of what installing a kernel costs, and
# gives the same file for every guest of a release that asks nothing of
# its own of the initramfs. So it is built once, in a clean tree: the
# release's essential packages, the initramfs tools and the kernel, each
# the package file whose SHA256 the migration's own signed lists give,
# installed by dpkg in the sandbox (sandbox.sh), nothing of any
# container's tree in it. KEY is the SHA256 of those packages' names and
# SHA256s, of which of them are essential and of the conversion's
# initramfs configuration: a set is only ever taken by a migration whose
# lists name exactly the same package files, so it never crosses from one
# set of signed indexes to another, and a tenant's own repository gets a
# set of its own.
#
# A migration whose container has an initramfs configuration, hooks or
# module options of its own builds its initramfs in its own tree, as it
# asks. A set that cannot be planned, fetched or built is no failure: the
# initramfs is then built in the guest, and the reason is said.

# The drivers a virtual machine boots with, in the initramfs that the
# conversion configures: virtio (disk, SCSI, network, PCI transport,
# console), the emulated disk controllers (AHCI, PIIX IDE), SCSI disks
# and CD-ROMs, NVMe, Xen's and Hyper-V's disk and network front ends,
# VMware's paravirtual SCSI and vmxnet3, Intel's e1000 and e1000e, the
# root file system (ext4 and its crc32c) and efivarfs. What they depend
# on (virtio_ring, scsi_mod, libata, jbd2, ...) comes with them.
VM_MODULES=(virtio_blk virtio_scsi virtio_net virtio_pci virtio_console
    ahci ata_piix sd_mod sr_mod nvme xen-blkfront xen-netfront
    hv_vmbus hv_storvsc hv_netvsc vmw_pvscsi vmxnet3 e1000 e1000e
    ext4 crc32c_generic crc32c-intel efivarfs)

# Where the conversion's initramfs configuration and hook go, in a guest
# and in a set's tree.
VM_INITRAMFS_CONF=/etc/initramfs-tools/conf.d/hxnbdmig-vm
VM_INITRAMFS_HOOK=/etc/initramfs-tools/hooks/hxnbdmig-vm

# vm_initramfs_conf, vm_initramfs_hook: their texts.
vm_initramfs_conf() {
    cat <<'CONF'
# Written by the migration into a virtual machine: the drivers of the
# initramfs are those of /etc/initramfs-tools/hooks/hxnbdmig-vm (and
# /etc/initramfs-tools/modules), not nearly every one of the kernel.
MODULES=list
CONF
}

vm_initramfs_hook() {
    cat <<'HOOK'
#!/bin/sh
# Written by the migration into a virtual machine: the drivers that a
# virtual machine boots with, on the common hypervisors (KVM and QEMU,
# Xen, Hyper-V, VMware), and its root file system's.
PREREQ=""
prereqs() { echo "$PREREQ"; }
case $1 in
prereqs)
	prereqs
	exit 0
	;;
esac
. /usr/share/initramfs-tools/hook-functions
HOOK
    echo "manual_add_modules ${VM_MODULES[*]}"
}

# vm_initramfs_write ROOT: the configuration and the hook written into
# the tree ROOT.
vm_initramfs_write() {
    vm_initramfs_conf | guest_write "$1" "$VM_INITRAMFS_CONF" 0644 &&
        vm_initramfs_hook | guest_write "$1" "$VM_INITRAMFS_HOOK" 0755
}

# Changed whenever what a set holds or how it is built changes, so that
# no set of an earlier build is taken.
BOOTSET_FORMAT=1
# The packages of a set's tree besides the release's essential ones and
# the kernel: the boot packages the guest gets with them, whose hooks
# initramfs-tools runs too (Debian 13's GRUB brings libdevmapper, and with
# it dmsetup's hook and dm-mod).
BOOTSET_PACKAGES="initramfs-tools zstd udev grub-pc-bin grub-efi-amd64-bin"

# bootset_indexes LISTS: the package indexes of apt's lists in the
# directory LISTS, decompressed, one after another.
bootset_indexes() {
    local f
    for f in "$1"/*_Packages*; do
        [[ -f $f && ! -L $f ]] || continue
        /usr/lib/apt/apt-helper cat-file "$f" || return 1
    done
}

# bootset_essential LISTS: the names of the packages that the lists in
# the directory LISTS mark essential, one a line.
bootset_essential() {
    bootset_indexes "$1" | awk -v re="$BOOTSET_NAME_RE" '/^Package: / { p = $2 } /^Essential: yes$/ && p ~ re { print p }' |
        LC_ALL=C sort -u
}

# bootset_own_initramfs TREE: the tree has configuration of its own that
# an initramfs holds, which a set, built from packages alone, would not:
# initramfs-tools' (/etc/initramfs-tools), module options
# (/etc/modprobe.d), what the hooks of udev and dmsetup copy (rules in
# /etc/udev/rules.d, settings in /etc/udev/udev.conf, .link files in
# /etc/systemd/network), and that of LVM, MD RAID and dm-crypt (/etc/lvm,
# /etc/mdadm, /etc/crypttab).
bootset_own_initramfs() {
    local d f
    for d in /etc/initramfs-tools /etc/lvm /etc/mdadm; do
        guest_exists "$1" "$d" && return 0
    done
    for d in /etc/modprobe.d /etc/udev/rules.d; do
        bootset_dir_used "$1" "$d" '*' && return 0
    done
    bootset_dir_used "$1" /etc/systemd/network '*.link*' && return 0
    for f in /etc/udev/udev.conf /etc/crypttab; do
        guest_is_file "$1" "$f" || continue
        # One too large to read counts as its own.
        guest_read "$1" "$f" >"$work/own.conf" 2>/dev/null || return 0
        grep -q -v -E '^[[:space:]]*(#|$)' "$work/own.conf" && return 0
    done
    return 1
}

# bootset_dir_used TREE DIR PATTERN: the directory DIR of the tree (as
# the guest resolves it) has an entry named PATTERN, hidden ones too, or
# cannot be read.
bootset_dir_used() {
    local e
    guest_dir "$1" "$2" || return 1
    e=$(find "$GP" -mindepth 1 -maxdepth 1 -name "$3" -printf x -quit 2>/dev/null) || return 0
    [[ -n $e ]]
}

# A package's name as Debian allows it: nothing else read from a tree or
# a tenant's lists is ever named to apt.
BOOTSET_NAME_RE='^[a-z0-9][a-z0-9+.-]+$'

# bootset_hook_packages TREE: the packages of the tree that ship what
# initramfs-tools reads under /usr/share/initramfs-tools (the hooks of
# dmsetup, lvm2, cryptsetup, ...), one name a line, so that the set's tree
# has them too; fails when a file there belongs to no package, which is
# then the tree's own, or a package's name is not one. The tree is a
# snapshot, which nothing changes while it is read: find and grep take
# only regular files, following no link, in one pass over the lists.
bootset_hook_packages() {
    local files=$work/hook.files list path name
    guest_dir "$1" /usr/share/initramfs-tools || return 0
    (cd "$GP" && find . -mindepth 1 ! -type d -printf '/usr/share/initramfs-tools/%P\n') >"$files" ||
        return 1
    [[ -s $files ]] || return 0
    guest_dir "$1" /var/lib/dpkg/info || return 1
    # "LIST\0PATH" for every hook file that a package's list names.
    find "$GP" -maxdepth 1 -name '*.list' -type f -print0 |
        xargs -0r grep -F -x -H -Z -D skip -f "$files" -- >"$work/hook.owners" 2>/dev/null || true
    : >"$work/hook.owned"
    while IFS= read -r -d '' list && IFS= read -r path; do
        name=${list##*/}
        name=${name%.list}
        name=${name%%:*}
        [[ $name =~ $BOOTSET_NAME_RE ]] || return 1
        printf '%s\n' "$path" >>"$work/hook.owned"
        printf '%s\n' "$name"
    done <"$work/hook.owners" | LC_ALL=C sort -u >"$work/hook.packages" || return 1
    [[ -z $(LC_ALL=C comm -23 <(LC_ALL=C sort -u "$files") <(LC_ALL=C sort -u "$work/hook.owned")) ]] ||
        return 1
    cat -- "$work/hook.packages"
}

# bootset_listed LISTS NAME...: every NAME is a package of the lists in
# the directory LISTS, by that very name: apt then takes each as the
# package's name, never as a pattern ("linux.*") or an action ("udev-"
# removes udev), and the set's tree can have every package whose hooks
# the container has.
bootset_listed() {
    local lists=$1
    shift
    printf 'Package: %s\n' "$@" | LC_ALL=C sort -u >"$work/hook.names"
    bootset_indexes "$lists" | grep -F -x -f "$work/hook.names" | LC_ALL=C sort -u | cmp -s - "$work/hook.names"
}

# bootset_plan: whether this migration takes a set: only when the
# conversion installs both the kernel and the initramfs tools and the
# container asks nothing of the initramfs. Plans the set's tree from the
# migration's lists (host_apt, with no package installed) and takes the
# set when one with its key is in the cache; otherwise fetches what the
# pool lacks and starts building it (bootset_build) while the other
# stages run. Sets bootset (no, ready or building), bootset_version,
# bootset_key, bootset_dir and bootset_pid. Never fails the migration.
bootset=no
bootset_version=
bootset_key=
bootset_dir=
bootset_pid=
bootset_lock=
bootset_started=
# How long a migration waits for the set it builds (from the end of its
# first stage) before it stops the build and builds its initramfs in the
# guest: a set's tree runs the maintainer scripts of the essential
# packages its lists name, which the guest would not.
BOOTSET_WAIT=600
# The largest initramfs a set takes into the shared cache.
BOOTSET_INITRD_MAX=$((512 * 1048576))
bootset_plan() {
    local d=$work/bootset names=() essential k hooks plan tmp=
    [[ -n $kernel && " $first " == *" initramfs-tools "* ]] || return 0
    # shellcheck disable=SC2086 # names checked against BOOTSET_NAME_RE
    if bootset_own_initramfs "$src" || ! hooks=$(bootset_hook_packages "$src") ||
        { [[ -n $hooks ]] && ! bootset_listed "$work/apt/lists" $hooks; }; then
        say "the initramfs is built in the guest, which has an initramfs configuration of its own"
        return 0
    fi
    if ! mkdir -p "$d/archives/partial" "$d/lists" "$PKG_CACHE/bootsets/plans" 2>/dev/null; then
        say "no boot set: cannot write to $PKG_CACHE/bootsets"
        return 0
    fi
    : >"$d/status"
    # The plan is apt's answer for exactly these lists and these packages,
    # kept in the cache under their SHA256 and apt's version (plans/ID:
    # the packages, then the essential ones' names on a line of their own
    # after "essential").
    hooks=$(echo "$hooks" | paste -sd' ')
    plan=$PKG_CACHE/bootsets/plans/$({
        echo "boot set format $BOOTSET_FORMAT: $BOOTSET_PACKAGES $hooks $KERNEL_PACKAGE"
        apt-get --version | head -n 1
        find "$work/apt/lists" -maxdepth 1 -type f -name '*_*' -print0 | LC_ALL=C sort -z |
            xargs -0r sha256sum | sed 's|  .*/|  |'
    } | sha256sum | cut -c1-64)
    if [[ -f $plan && ! -L $plan ]] && sed '/^essential /,$d' "$plan" >"$d/wanted" &&
        sed -n 's/^essential //p' "$plan" >"$d/essential" && [[ -s $d/wanted && -s $d/essential ]]; then
        essential=$(<"$d/essential")
    else
        : >"$d/wanted"
        essential=$(bootset_essential "$work/apt/lists" | paste -sd' ') || essential=
        if [[ -z $essential ]]; then
            say "no boot set: the package lists name no essential packages"
            return 0
        fi
        echo "$essential" >"$d/essential"
    fi
    # shellcheck disable=SC2206 # names checked against BOOTSET_NAME_RE
    names=($essential $BOOTSET_PACKAGES $hooks $KERNEL_PACKAGE)
    if [[ ! -s $d/wanted ]]; then
        if ! bootset_apt -y --print-uris install "${names[@]}" >"$d/uris" 2>"$d/plan.log" ||
            ! apt_uris "$d/uris" >"$d/wanted"; then
            say "no boot set: apt cannot plan its tree$(grep -hE '^E: ' "$d/plan.log" | tail -n 1 | sed 's/^/: /')"
            return 0
        fi
        if tmp=$(mktemp "${plan%/*}/.new.XXXXXX" 2>/dev/null); then
            if ! { cat "$d/wanted" && echo "essential $essential"; } >"$tmp" ||
                ! mv -f -- "$tmp" "$plan"; then
                rm -f -- "$tmp"
            fi
        fi
    fi
    # The kernel of the set is the one the guest gets: the same package
    # file in both plans.
    k=$(awk '$1 ~ /^linux-image-[0-9][^_]*_/ { print $1, $2; exit }' "$d/wanted")
    if [[ -z $k ]] || ! grep -q -- "^$k " "$work/apt/wanted"; then
        say "no boot set: its kernel is not the one the guest gets"
        return 0
    fi
    bootset_version=${k%%_*}
    bootset_version=${bootset_version#linux-image-}
    bootset_key=$({
        echo "boot set format $BOOTSET_FORMAT"
        awk '{ print $1, $2 }' "$d/wanted" | LC_ALL=C sort
        # Which of them the tree is bootstrapped from.
        echo "essential $essential"
        vm_initramfs_conf
        vm_initramfs_hook
    } | sha256sum | cut -c1-64)
    bootset_dir=$PKG_CACHE/bootsets/$bootset_key
    if bootset_ready; then
        bootset=ready
        say "boot set ${bootset_key:0:12} (kernel $bootset_version) prepared already"
        return 0
    fi
    # One migration builds a set; one that finds it being built builds its
    # initramfs in the guest rather than waiting.
    if [[ ! -w $PKG_CACHE/bootsets ]] || ! exec {bootset_lock}>>"$PKG_CACHE/bootsets/.$bootset_key.lock"; then
        bootset_lock=
        say "no boot set: cannot write to $PKG_CACHE/bootsets"
        return 0
    fi
    if ! flock -n "$bootset_lock"; then
        bootset_unlock
        say "the boot set for kernel $bootset_version is being prepared by another migration: the initramfs is built in the guest"
        return 0
    fi
    # Built by another migration meanwhile.
    if bootset_ready; then
        bootset_unlock
        bootset=ready
        say "boot set ${bootset_key:0:12} (kernel $bootset_version) prepared already"
        return 0
    fi
    # What a build of this key left behind (killed, or the machine
    # stopped) goes: nobody else builds it while the lock is held.
    rm -rf -- "$bootset_dir" "$PKG_CACHE/bootsets/.$bootset_key".new.* 2>/dev/null || true
    # Stops the build, whatever stages stand between its start and its end.
    undo_push bootset_stop
    bootset_fetch "${names[@]}" || {
        bootset_unlock
        return 0
    }
    bootset_build >"$d/build.log" 2>&1 &
    bootset_pid=$!
    bootset_started=$SECONDS
    # The job holds the lock now, and only it: no other child of this
    # shell (nbdfuse, a straggler) keeps it.
    bootset_unlock
    # It gives way to the migration's own work and to everything else
    # this machine runs; its commands inherit that.
    renice -n 10 -p "$bootset_pid" >/dev/null 2>&1 || true
    bootset=building
    say "preparing the boot set for kernel $bootset_version ($(wc -l <"$d/wanted") packages)"
}

# bootset_apt ARG...: host_apt as if no package were installed, with the
# set's own archives.
bootset_apt() {
    host_apt -o Dir::State::status="$work/bootset/status" \
        -o Dir::Cache::archives="$work/bootset/archives" \
        -o Dir::Cache::pkgcache="$work/bootset/pkgcache.bin" \
        -o Dir::Cache::srcpkgcache="$work/bootset/srcpkgcache.bin" "$@"
}

# bootset_ready: the set of bootset_dir is there, whole: its initrd has
# the SHA256 it was published with.
bootset_ready() {
    local f=$bootset_dir/initrd.img-$bootset_version sum
    [[ -f $f && ! -L $f && -s $f ]] &&
        [[ $(cat -- "$bootset_dir/version" 2>/dev/null) == "$bootset_version" ]] &&
        read -r sum _ <"$bootset_dir/initrd.sha256" 2>/dev/null &&
        [[ $(sha256sum <"$f" | cut -d' ' -f1) == "$sum" ]]
}

# bootset_unlock: the build's lock released.
bootset_unlock() {
    [[ -z $bootset_lock ]] || exec {bootset_lock}>&-
    bootset_lock=
}

# bootset_stop: a build that still runs stopped and its lock released
# (the cleanup's action, pushed in stage 1 and left until the end: the
# stages after it push resources of their own).
bootset_stop() {
    [[ -z $bootset_pid ]] || stop_job "$bootset_pid"
    bootset_pid=
    bootset_unlock
}

# bootset_fetch NAME...: the package files of the set's tree in its
# archives, from the pool or fetched from the container's sources (and
# published to the pool). A failure is said, and returns 1.
bootset_fetch() {
    local d=$work/bootset
    pool_take "$d/wanted" "$d/archives" >"$d/missing"
    [[ -s $d/missing ]] || return 0
    if [[ $has_sources != yes ]]; then
        say "no boot set: the package cache lacks $(wc -l <"$d/missing") of its packages and container $ctid has no usable apt sources"
        return 1
    fi
    say "fetching $(wc -l <"$d/missing") packages of the boot set from the container's apt sources"
    if ! fetch_watched "$d/fetch.log" "$d/archives" -- bootset_apt -y --download-only install "$@"; then
        say "no boot set: its packages could not be fetched"
        return 1
    fi
    pool_publish "$d/missing" "$d/archives"
}

# bootset_run COMMAND [ARG...]: a command in the set's tree, in the
# sandbox, with its archives at /run/xfer-archives and the kernel's own
# initramfs left to mkinitramfs (INITRD=No).
bootset_run() {
    guest_kept "$work/bootset/guest.log" 0 guest_run --lists "$work/bootset/lists" \
        --archives "$work/bootset/archives" --setenv INITRD=No "$work/bootset/root" -- "$@"
}

# bootset_build: the set's tree made and its initramfs built, then
# published under its key. A job of its own (it runs while the guest's
# stages go on), its output in build.log; exit status 0 when the set is
# there. Guest code runs here only in the set's tree, one command at a
# time, as guestpath.sh wants.
bootset_build() {
    local d=$work/bootset root=$work/bootset/root f name ess=() rest=() tmp
    mkdir -m 0755 "$root" "$d/tars" || return 1
    # The essential packages and what they depend on, as apt plans them
    # (it names only files that its archives lack: an empty directory).
    mkdir -p "$d/none/partial"
    # shellcheck disable=SC2046 # a list of packages
    if ! bootset_apt -o Dir::Cache::archives="$d/none" -y --print-uris install $(<"$d/essential") \
        >"$d/essential.uris" 2>>"$d/plan.log" ||
        ! apt_uris "$d/essential.uris" >"$d/essential.wanted"; then
        echo "apt cannot plan its essential packages"
        return 1
    fi
    while read -r name _ _; do
        if grep -q -F -x -- "$name" <(cut -d' ' -f1 "$d/essential.wanted"); then
            ess+=("$name")
        else
            rest+=("/run/xfer-archives/$name")
        fi
    done <"$d/wanted"
    # The essential packages' files unpacked as dpkg would: decompressed
    # side by side, then extracted by one tar run (links that point out of
    # the tree or upwards are made only at its end, so nothing is written
    # through them); then everything installed by dpkg in the sandbox, the
    # essential packages first, as a bootstrap does.
    # shellcheck disable=SC2016 # the arguments of sh's own script
    printf '%s\n' "${ess[@]}" |
        xargs -P "$(nproc)" -I '{}' sh -c 'exec dpkg-deb --fsys-tarfile "$1/$3" >"$2/$3.tar"' \
            sh "$d/archives" "$d/tars" '{}' || {
        echo "cannot unpack its essential packages"
        return 1
    }
    for name in "${ess[@]}"; do
        cat -- "$d/tars/$name.tar"
    done | tar -x --ignore-zeros --numeric-owner -C "$root" 2>"$d/tar.log" || {
        echo "cannot unpack its essential packages: $(tail -n 1 "$d/tar.log")"
        return 1
    }
    rm -rf -- "$d/tars"
    # Its packages' files decide what the names on the way are: each
    # directory made where the tree resolves it.
    for f in /proc /sys /dev /run /var/lib/dpkg/info /var/lib/dpkg/updates; do
        # The sandbox's mount points must be the tree's own directories.
        [[ $f == /*/* || ! -L $root$f ]] || {
            echo "its tree's $f is a symbolic link"
            return 1
        }
        guest_dir "$root" "$f" create || {
            echo "cannot make $f in its tree: $GP_ERR"
            return 1
        }
    done
    if ! guest_write "$root" /var/lib/dpkg/status 0644 </dev/null ||
        ! guest_write "$root" /var/lib/dpkg/available 0644 </dev/null ||
        ! printf '#!/bin/sh\nexit 101\n' | guest_write "$root" /usr/sbin/policy-rc.d 0755; then
        echo "cannot prepare its tree: $GP_ERR"
        return 1
    fi
    ess=("${ess[@]/#//run/xfer-archives/}")
    bootset_run dpkg --install --force-depends "${ess[@]}" || { echo "dpkg could not install its essential packages"; return 1; }
    bootset_run dpkg --install --force-depends "${rest[@]}" || { echo "dpkg could not install its packages"; return 1; }
    bootset_run dpkg --configure -a || { echo "dpkg could not configure its packages"; return 1; }
    vm_initramfs_write "$root" || { echo "cannot write its initramfs configuration: $GP_ERR"; return 1; }
    bootset_run mkinitramfs -o "/boot/initrd.img-$bootset_version" "$bootset_version" ||
        { echo "mkinitramfs failed"; return 1; }
    # Published whole or not at all: written beside, flushed, renamed.
    local initrd=initrd.img-$bootset_version
    tmp=$(mktemp -d "$PKG_CACHE/bootsets/.$bootset_key.new.XXXXXX") ||
        { echo "cannot write to $PKG_CACHE/bootsets"; return 1; }
    if guest_read "$root" "/boot/$initrd" "$BOOTSET_INITRD_MAX" >"$tmp/$initrd" &&
        sha256sum <"$tmp/$initrd" >"$tmp/initrd.sha256" &&
        echo "$bootset_version" >"$tmp/version" &&
        awk '{ print $1, $2 }' "$d/wanted" >"$tmp/packages" &&
        sync -- "$tmp"/* "$tmp" && chmod 0755 "$tmp" && mv -T -- "$tmp" "$bootset_dir"; then
        return 0
    fi
    rm -rf -- "$tmp"
    echo "cannot publish the set in $PKG_CACHE/bootsets (its initrd over $BOOTSET_INITRD_MAX bytes, or the cache's disk full)"
    return 1
}

# bootset_wait: the set's build awaited, its tree removed. Sets bootset
# to ready, or to no with the reason said.
bootset_wait() {
    local rc=0 why name
    [[ $bootset == building ]] || return 0
    # A signal is handled at once while this waits.
    while job_running "$bootset_pid" && ((SECONDS - bootset_started < BOOTSET_WAIT)); do
        sleep 1 &
        wait $! || true
    done
    if job_running "$bootset_pid"; then
        bootset_stop
        echo "it took more than $BOOTSET_WAIT s" >>"$work/bootset/build.log"
        rc=1
    else
        wait "$bootset_pid" || rc=$?
    fi
    bootset_pid=
    why=$(remove_tree "$work/bootset/root") || say "cannot remove the boot set's tree: $why"
    if ((rc == 0)) && bootset_ready; then
        bootset=ready
        say "boot set ${bootset_key:0:12} (kernel $bootset_version) prepared"
    else
        bootset=no
        say "the boot set could not be prepared ($(tail -n 1 "$work/bootset/build.log" 2>/dev/null)): the initramfs is built in the guest"
        # Its commands' whole output, where the operator can read it.
        name=xfer-$ctid-$(date +%Y%m%dT%H%M%S)-$$-bootset.log
        if install -d -m 0700 -- "$LOG_DIR" 2>/dev/null &&
            cat -- "$work/bootset/build.log" "$work/bootset/guest.log" 2>/dev/null |
            head -c "$GUEST_LOG_MAX" >"$LOG_DIR/$name"; then
            say "the boot set's build log is kept in $LOG_DIR/$name"
        fi
    fi
}

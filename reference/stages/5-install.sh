# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # variables shared with the driver and the other stages
# Stage 5, "Installing packages": the boot packages installed from the
# cache in the new root (sandbox.sh's guest_run), and the guest configured
# for a virtual machine (fstab, hostname, machine-id, masked units,
# network, initramfs, GRUB's files). See docs/conversion.md. Every file
# this machine writes or reads in the new root goes through guestpath.sh,
# resolved again at the moment of use: guest code has run in between.

# The name the container's own policy-rc.d has while the packages are
# installed, beside it in its directory.
POLICY_KEPT=.policy-rc.d.xfer-kept

# in_guest COMMAND [ARG...]: a command of the guest, with the package
# cache and the variables of guest_env, its output kept in the guest log
# (and shown at level 2).
guest_env=()
# yes when the kernel was installed with its initramfs left to the boot
# set (configure_boot).
initrd_deferred=no
in_guest() {
    guest_log "$work/guest.log" guest_run --lists "$work/apt/lists" \
        --archives "$work/apt/archives" "${guest_env[@]}" "$guest" -- "$@"
}

# last_guest_error: ": " and the guest's last error line (apt's, dpkg's),
# or nothing when it printed none (its last lines follow the failure's).
last_guest_error() {
    local e
    # An error of apt's or dpkg's before a warning of apt's (the read-only
    # lists and archives give some that say nothing of the failure).
    e=$(grep -E '^(E|dpkg|update-initramfs): ' "$work/guest.log" 2>/dev/null | tail -n 1) ||
        e=$(grep -E '^W: ' "$work/guest.log" 2>/dev/null | grep -v 'SetupAPTPartialDirectory' | tail -n 1) || true
    [[ -z $e ]] || printf ': %s\n' "$e"
}

# The lines of the guest's output that a failure relays.
GUEST_LINES=20

# guest_failed MESSAGE: a guest command has failed: the failure's own
# line (the first, which the host names as the reason), the guest's last
# lines, and a last line naming where the whole log of the guest's
# commands is kept ($LOG_DIR). Exit status 1.
guest_failed() {
    local name
    name=xfer-$ctid-$(date +%Y%m%dT%H%M%S)-$$.log
    one_line "$PROG: $stage: $*" >&2
    # apt's status lines (package_progress) and its warnings about the
    # read-only lists and archives are left out: they say nothing of why
    # it failed. The guest's words carry no marker.
    grep -a -v -E '^(pm|dl)[a-z]+:|SetupAPTPartialDirectory' "$work/guest.log" 2>/dev/null |
        tail -n "$GUEST_LINES" |
        sed -e 's/\r$//' -e 's/xfermig: /xfermig:\\x20/g' -e "s/^/$PROG: guest: /" >&2 || true
    if install -d -m 0700 -- "$LOG_DIR" 2>/dev/null &&
        cp -- "$work/guest.log" "$LOG_DIR/$name" 2>/dev/null; then
        echo "$PROG: the guest's whole log is kept in $LOG_DIR/$name" >&2
    fi
    exit 1
}

# guest_apt PACKAGE...: apt of the guest installs them, from the
# migration's own lists and archives, and says meanwhile what it does
# (package_progress).
guest_apt() {
    local from rc=0
    from=$(stat -c %s -- "$work/guest.log" 2>/dev/null) || from=0
    package_progress "$work/guest.log" "$from" &
    undo_push stop_job "$!"
    in_guest apt-get -q -y -o Dir::State::lists=/run/xfer-lists \
        -o Dir::Cache::archives=/run/xfer-archives -o Debug::NoLocking=true \
        -o APT::Install-Recommends=false -o APT::Get::List-Cleanup=false \
        -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
        -o APT::Status-Fd=2 --no-download install "$@" || rc=$?
    undo_pop stop_job
    return "$rc"
}

# package_progress LOG FROM: what the guest's apt does, from its status
# lines in LOG past byte FROM ("pmstatus:PACKAGE:PERCENT:WHAT"), as a line
# "installing packages: WHAT (N of M)" whenever it changes, at most once a
# second: N the packages apt has got to, M those its plan named. The text
# is the guest's, shown as one escaped line (say).
package_progress() {
    local log=$1 from=$2 line total='?' seen last='' now
    local re='^pmstatus:(.+):[0-9.]+:(.*)$'
    # Only this shell writes to the output: a child of its own that
    # outlived it (it is stopped between two of them) holds nothing open.
    while sleep 1 >/dev/null 2>&1; do
        seen=0 now=''
        local -A known=()
        while IFS= read -r line; do
            if [[ $line =~ ([0-9]+)\ upgraded,\ ([0-9]+)\ newly\ installed ]]; then
                total=$((BASH_REMATCH[1] + BASH_REMATCH[2]))
            elif [[ $line =~ $re && ${BASH_REMATCH[1]} != dpkg-exec ]]; then
                [[ -n ${known[${BASH_REMATCH[1]}]:-} ]] || seen=$((seen + 1))
                known[${BASH_REMATCH[1]}]=1
                now=${BASH_REMATCH[2]}
            fi
        done < <(tail -c +"$((from + 1))" -- "$log" 2>/dev/null </dev/null |
            grep -a -E '^pmstatus:| newly installed' 2>/dev/null || true)
        unset known
        [[ -n $now && $now != "$last" ]] || continue
        say "installing packages: $now ($seen of $total)"
        last=$now
    done
}

# restore_policy KEPT: the conversion's policy-rc.d removed and the
# container's own (put aside as KEPT, if it had one) back in its place.
# Guest code has run since: both names are resolved again, inside the
# tree, and whatever stands there is never followed.
restore_policy() {
    guest_remove "$guest" /usr/sbin/policy-rc.d || {
        UNDO_ERR="cannot remove the conversion's /usr/sbin/policy-rc.d: $GP_ERR"
        return 1
    }
    [[ -z $1 ]] || guest_rename "$guest" "/usr/sbin/$1" policy-rc.d || {
        UNDO_ERR="cannot put the container's /usr/sbin/policy-rc.d back: $GP_ERR"
        return 1
    }
}

# vm_initramfs: when the conversion brings the initramfs tools, the
# initramfs holds what a virtual machine needs rather than nearly every
# storage and network driver (initramfs-tools' MODULES=most, which is
# most of the time the kernel's installation takes): MODULES=list in a
# conf.d file of the conversion's, and a hook of its own that adds
# VM_MODULES (bootset.sh). Written before the kernel is installed, so
# that the one build of its initramfs uses them, and kept for the guest's
# own kernel updates.
vm_initramfs() {
    vm_initramfs_write "$guest" || fail "cannot write the guest's initramfs configuration: $GP_ERR"
}

# install_packages: with a policy-rc.d that refuses every service start.
# The container's own is put aside inside its own directory, whatever it
# is (a file, a link, a directory): nothing of the tree leaves the tree.
install_packages() {
    local kept='' p vm
    if guest_exists "$guest" /usr/sbin/policy-rc.d; then
        guest_rename "$guest" /usr/sbin/policy-rc.d "$POLICY_KEPT" ||
            fail "cannot put the container's /usr/sbin/policy-rc.d aside: $GP_ERR"
        kept=$POLICY_KEPT
    fi
    undo_push restore_policy "$kept"
    printf '#!/bin/sh\nexit 101\n' | guest_write "$guest" /usr/sbin/policy-rc.d 0755 ||
        fail "cannot write /usr/sbin/policy-rc.d: $GP_ERR"
    cp -- "$work/apt/installed" "$work/installed.before"
    # A container with an initramfs configuration of its own keeps it, and
    # its initramfs is built as it asks.
    vm=no
    if [[ " $first " == *" initramfs-tools "* ]] &&
        ! guest_exists "$guest" /etc/initramfs-tools/initramfs.conf; then
        vm=yes
    fi
    for p in "$first" "$kernel"; do
        [[ -n $p ]] || continue
        say "installing $p in the guest"
        # The kernel's initramfs comes from the boot set (configure_boot).
        guest_env=()
        if [[ $p == "$kernel" && $bootset != no ]]; then
            guest_env=(--setenv INITRD=No)
            initrd_deferred=yes
        fi
        # shellcheck disable=SC2086 # a list of packages
        guest_apt $p || guest_failed "installing $p in the guest failed$(last_guest_error)"
        guest_env=()
        if [[ $p == "$first" && $vm == yes ]]; then
            vm_initramfs
            say "initramfs of a virtual machine, with ${VM_MODULES[*]}"
        fi
    done
    undo_pop restore_policy || fail "$UNDO_ERR"
    guest_read "$guest" /var/lib/dpkg/status >"$work/status.after" ||
        fail "cannot read the guest's dpkg status: $GP_ERR"
    installed_of "$work/status.after" >"$work/installed.after"
    added=$(LC_ALL=C comm -13 "$work/installed.before" "$work/installed.after" | paste -sd' ')
    say "added to the guest: ${added:-nothing}"
}

# keep PATH: the container's file PATH kept as PATH.container (unless one
# is there already), out of the way of the conversion's own.
keep() {
    guest_exists "$guest" "$1" || return 0
    if ! guest_exists "$guest" "$1.container"; then
        guest_rename "$guest" "$1" "${1##*/}.container" || fail "cannot keep the container's $1: $GP_ERR"
    fi
    guest_remove "$guest" "$1" || fail "cannot replace the container's $1: $GP_ERR"
}

# put PATH: standard input becomes the guest's file PATH (mode 0644).
put() {
    guest_write "$guest" "$1" 0644 || fail "cannot write the guest's $1: $GP_ERR"
}

# data_disk_ids: "UUID value" and "LABEL value" of the file system on
# each of the container's additional disks. The images are tenant data:
# blkid reads a copy of each one's first MiB, as nobody, with no way to
# gain privileges, and only well-formed values are taken.
data_disk_ids() {
    local img copy=$work/disk-head
    for img in "$STORE/$ctid/disks"/*; do
        [[ -f $img && ! -L $img ]] || continue
        dd if="$img" of="$copy" bs=1M count=1 status=none 2>/dev/null || continue
        # The copy is opened here and given as standard input: nobody
        # cannot reach the work directory.
        chmod 0644 "$copy"
        setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs \
            blkid -p -c /dev/null -o export /dev/stdin <"$copy" 2>/dev/null |
            sed -n -e 's/^UUID=\([0-9A-Fa-f-]\{1,36\}\)$/UUID \1/p' \
                -e 's/^LABEL=\([A-Za-z0-9._-]\{1,64\}\)$/LABEL \1/p' || true
        rm -f -- "$copy"
    done
}

# data_fstab IDS FSTAB: the entries of the container's FSTAB that name a
# file system of its additional disks (IDS) by UUID= or LABEL=, with
# nofail, so that the machine mounts its data where the container had it
# and boots without it; every other entry names what only the container
# had.
data_fstab() {
    awk 'FNR == NR { id[$1 "=" (($1 == "UUID") ? tolower($2) : $2)] = 1; next }
         /^[[:space:]]*(#|$)/ { next }
         NF >= 4 {
             spec = $1; gsub(/"/, "", spec)
             split(spec, kv, "=")
             key = kv[1] "=" ((kv[1] == "UUID") ? tolower(kv[2]) : kv[2])
             if (!(key in id)) next
             if ($4 !~ /(^|,)nofail(,|$)/) $4 = $4 ",nofail"
             print
         }' "$1" "$2"
}

# configure_names: fstab, hostname, hosts and machine-id. Sets name.
configure_names() {
    guest_read "$guest" /etc/fstab >"$work/fstab.container" 2>/dev/null || : >"$work/fstab.container"
    data_disk_ids >"$work/disk.ids"
    keep /etc/fstab
    {
        printf '# The root file system of this virtual machine.\nUUID=%s / ext4 errors=remount-ro 0 1\n' "$fsuuid"
        data_fstab "$work/disk.ids" "$work/fstab.container"
    } | put /etc/fstab
    name=
    if guest_read "$guest" /etc/hostname >"$work/hostname" 2>/dev/null; then
        read -r name <"$work/hostname" || true
    fi
    case $name in
    '' | "$(hostname)" | *[!0-9A-Za-z.-]*)
        keep /etc/hostname
        name=ct$ctid
        echo "$name" | put /etc/hostname
        ;;
    esac
    if ! guest_exists "$guest" /etc/hosts; then
        printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$name" | put /etc/hosts
    elif guest_name "$guest" /etc/hosts && [[ -f $GP && ! -L $GP ]]; then
        guest_read "$guest" /etc/hosts >"$work/hosts" ||
            fail "cannot read the guest's /etc/hosts: $GP_ERR"
        grep -qsE "^[0-9.:]+[[:space:]]+(.*[[:space:]])?$name([[:space:]]|$)" "$work/hosts" ||
            guest_append "$guest" /etc/hosts "$(printf '127.0.1.1\t%s' "$name")" ||
            fail "cannot add the hostname to the guest's /etc/hosts: $GP_ERR"
    fi
    if ! guest_exists "$guest" /etc/machine-id; then
        put /etc/machine-id </dev/null # systemd makes one on the first boot
    fi
}

# configure_network: units that container managers mask and a machine
# cannot boot without unmasked; the container's interface names do not
# exist in the machine, so the network is brought up by systemd-networkd
# on any Ethernet device.
configure_network() {
    local u m
    if guest_dir "$guest" /etc/systemd/system; then
        for u in systemd-udevd.service systemd-udevd-control.socket \
            systemd-udevd-kernel.socket systemd-udev-trigger.service \
            systemd-modules-load.service systemd-remount-fs.service \
            getty@.service serial-getty@.service getty.target \
            systemd-timesyncd.service sys-kernel-config.mount; do
            m=$GP/$u
            if [[ -L $m && $(readlink -- "$m") == /dev/null ]]; then
                rm -f -- "$m"
            fi
        done
    fi
    if guest_read "$guest" /etc/network/interfaces >"$work/interfaces" 2>/dev/null &&
        grep -qE '^[[:space:]]*(auto|allow-hotplug|iface)[[:space:]]+[^l[:space:]]' "$work/interfaces"; then
        keep /etc/network/interfaces
        printf 'auto lo\niface lo inet loopback\n\nsource /etc/network/interfaces.d/*\n' |
            put /etc/network/interfaces
    fi
    printf '[Match]\nType=ether\n\n[Network]\nDHCP=yes\n' |
        put /etc/systemd/network/80-vm-ethernet.network
    in_guest systemctl enable systemd-networkd.service ||
        guest_failed "cannot enable systemd-networkd in the guest: $(tail -n 1 "$work/guest.log")"
    # The container's nameserver was this machine's: the machine's resolver
    # takes what DHCP gives (resolver_unit). A nameserver of its own stays.
    if [[ $resolver == yes ]] && resolver_unit "$guest"; then
        keep /etc/resolv.conf
        in_guest ln -sfn ../run/systemd/resolve/stub-resolv.conf /etc/resolv.conf ||
            guest_failed "cannot point the guest's /etc/resolv.conf to its resolver"
        in_guest systemctl enable systemd-resolved.service ||
            guest_failed "cannot enable systemd-resolved in the guest: $(tail -n 1 "$work/guest.log")"
    fi
}

# configure_boot: the kernel and its initramfs, and the boot loader's
# files and menu. Sets version.
configure_boot() {
    local kernels=() f
    guest_dir "$guest" /boot || fail "the guest has no /boot: $GP_ERR"
    for f in "$GP"/vmlinuz-*; do
        [[ -f $f && ! -L $f ]] && kernels+=("${f##*/}")
    done
    ((${#kernels[@]})) || fail "the guest has no kernel in /boot after installing $KERNEL_PACKAGE"
    version=$(printf '%s\n' "${kernels[@]}" | sort -V | tail -n 1)
    version=${version#vmlinuz-}
    # The kernel installed without its initramfs gets the set's, or one
    # built in the guest when there is no set, and its links (/vmlinuz,
    # /initrd.img: the kernel's installation leaves them out), whichever
    # kernel is the newest.
    bootset_wait
    if [[ $initrd_deferred == yes ]]; then
        f=/boot/initrd.img-$bootset_version
        if [[ $bootset == ready ]] && ! guest_is_file "$guest" "$f"; then
            if guest_write "$guest" "$f" 0644 <"$bootset_dir/initrd.img-$bootset_version"; then
                say "initramfs of kernel $bootset_version from boot set ${bootset_key:0:12}"
            else
                say "cannot put the boot set's initramfs into the guest ($GP_ERR): it is built in the guest"
            fi
        fi
        guest_is_file "$guest" "$f" ||
            in_guest update-initramfs -c -k "$bootset_version" ||
            guest_failed "cannot build the guest's initramfs$(last_guest_error)"
        in_guest linux-update-symlinks install "$bootset_version" "/boot/vmlinuz-$bootset_version" ||
            guest_failed "cannot make the links to the guest's kernel$(last_guest_error)"
    fi
    guest_is_file "$guest" "/boot/initrd.img-$version" ||
        in_guest update-initramfs -c -k "$version" ||
        guest_failed "cannot build the guest's initramfs$(last_guest_error)"
    guest_is_file "$guest" "/boot/initrd.img-$version" || fail "the guest has no initramfs for $version"
    # GRUB's modules of both platforms, regular files only, no link
    # followed on either side.
    for f in i386-pc x86_64-efi; do
        guest_copy_files "$guest" "/usr/lib/grub/$f" "$guest" "/boot/grub/$f" '*.mod' '*.lst' ||
            fail "cannot put GRUB's $f modules into /boot/grub: $GP_ERR"
        ((GP_COUNT > 0)) || fail "cannot put GRUB's modules into /boot/grub: the guest has none in /usr/lib/grub/$f"
    done
    # The guest's own update-grub (a kernel update runs it) keeps the
    # serial console and the screen.
    put /etc/default/grub.d/hxnbdmig-vm.cfg <<'CFG'
# Written by the migration into a virtual machine: GRUB and the kernel on
# the serial console and the screen.
GRUB_TIMEOUT=1
GRUB_TERMINAL="serial console"
GRUB_SERIAL_COMMAND="serial --unit=0 --speed=115200"
GRUB_CMDLINE_LINUX="${GRUB_CMDLINE_LINUX:+$GRUB_CMDLINE_LINUX }console=tty0 console=ttyS0,115200n8"
CFG
    keep /boot/grub/grub.cfg
    put /boot/grub/grub.cfg <<CFG
# Written by the migration into a virtual machine. /vmlinuz and
# /initrd.img follow the newest kernel that the guest installs.
serial --unit=0 --speed=115200
terminal_input serial console
terminal_output serial console
set timeout=1
insmod part_gpt
insmod ext2
search --no-floppy --fs-uuid --set=root $fsuuid
menuentry 'Debian GNU/Linux' {
	if [ -f /vmlinuz ]; then
		linux /vmlinuz root=UUID=$fsuuid ro console=tty0 console=ttyS0,115200n8
		initrd /initrd.img
	else
		linux /boot/vmlinuz-$version root=UUID=$fsuuid ro console=tty0 console=ttyS0,115200n8
		initrd /boot/initrd.img-$version
	fi
}
CFG
}

stage_install() {
    local d
    # The namespaces' mount points must be the guest's own directories.
    for d in proc sys dev run; do
        [[ ! -L $guest/$d ]] || fail "the guest's /$d is a symbolic link"
        mkdir -p -- "$guest/$d"
    done
    install_packages
    configure_names
    configure_network
    configure_boot
    say "guest configured: kernel $version, hostname $name, root UUID $fsuuid"
}

# shellcheck shell=bash
# shellcheck disable=SC2034 # the values are for the cases
# Container shapes: what a kind of real container holds beyond the sample
# tree, added by a hook on a tree that debian-container has unpacked from
# the shared cached Debian tree. Sourced by debian-container and by the
# cases that check what a shape holds.
#
# A shape NAME has
#   SHAPE_PACKAGES[NAME]  the Debian packages it needs beyond the base
#                         tree: installed once per release and set of
#                         packages into a cached layer of the tree
#   shape_NAME ROOT       the hook that adds the rest to tree ROOT, run
#                         anew for every container
# and may add report extensions: executables in
# /usr/local/lib/sample-report.d/ whose KEY=VALUE lines the booted
# machine's report adds (see debian-container).
#
# Values the cases compare the booted machine with:
SERVER_USER=alice
SERVER_PASSWORD=migrated-pw-1
SERVER_TIMEZONE=Europe/Berlin
SERVER_PAGE="sample server page served by nginx"
SERVER_MACHINE_ID=4d1f0a6e2b3c4d5e8f90a1b2c3d4e5f6
DATA_DISK_UUID=5b0d6c1e-8a2f-4c3d-9e4f-0a1b2c3d4e5f
DATA_DISK_MARKER="data disk content of the sample server"

declare -A SHAPE_PACKAGES=(
    [server]="openssh-server nginx cron sudo"
    [machine]="grub-pc"
)

report_dir() { mkdir -p "$1/usr/local/lib/sample-report.d" && echo "$1/usr/local/lib/sample-report.d"; }

# A server: sshd, nginx with its own page, cron, a user with a password
# who may use sudo, a time zone, a machine id, an immutable and an
# append-only file, and a resolv.conf that names this machine's own
# nameserver (what a container manager gives its containers).
shape_server() {
    local r=$1 d
    echo "$SERVER_PAGE" >"$r/var/www/html/index.html"
    chroot "$r" useradd -m -s /bin/bash -G sudo "$SERVER_USER"
    echo "$SERVER_USER:$SERVER_PASSWORD" | chroot "$r" chpasswd
    ln -sfn "/usr/share/zoneinfo/$SERVER_TIMEZONE" "$r/etc/localtime"
    echo "$SERVER_TIMEZONE" >"$r/etc/timezone"
    echo "$SERVER_MACHINE_ID" >"$r/etc/machine-id"
    printf '# from the container manager\n%s\n' \
        "$(grep -m1 '^nameserver' /etc/resolv.conf || echo 'nameserver 10.255.255.53')" \
        >"$r/etc/resolv.conf"
    mkdir -p "$r/srv/keep"
    echo "kept as it is" >"$r/srv/keep/immutable.txt"
    echo "first line" >"$r/srv/keep/append-only.log"
    chattr +i "$r/srv/keep/immutable.txt"
    chattr +a "$r/srv/keep/append-only.log"
    d=$(report_dir "$r")
    cat >"$d/server" <<'EXT'
#!/bin/bash
# The server's services and settings, as the booted machine sees them.
page=$(exec 3<>/dev/tcp/127.0.0.1/80 && printf 'GET / HTTP/1.0\r\nHost: localhost\r\n\r\n' >&3 &&
    tr -d '\r' <&3 | sed '1,/^$/d' | head -n 1)
echo "http_page=$page"
banner=$(exec 3<>/dev/tcp/127.0.0.1/22 && head -n 1 <&3 | tr -d '\r')
echo "ssh_banner=${banner%%_*}"
echo "ssh_host_key=$(ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub | cut -d' ' -f2)"
echo "cron=$(systemctl is-active cron)"
echo "sudo_alice=$(sudo -l -U alice | grep -c '(ALL : ALL) ALL')"
echo "alice_shadow_sha256=$(grep '^alice:' /etc/shadow | sha256sum | cut -d' ' -f1)"
echo "timezone=$(readlink /etc/localtime | sed 's|.*/zoneinfo/||')"
echo "machine_id=$(cat /etc/machine-id)"
echo "immutable=$(lsattr /srv/keep/immutable.txt | cut -c5)"
echo "append_only=$(lsattr /srv/keep/append-only.log | cut -c6)"
echo "data_source=$(findmnt -no UUID /data)"
echo "data_marker=$(cat /data/marker 2>/dev/null)"
# The resolver in use once DHCP has given one (within 30 s).
for _ in $(seq 30); do
    dns=$(resolvectl dns 2>/dev/null | grep -oE '([0-9]+\.){3}[0-9]+' | sort -u | paste -sd,)
    [ -n "$dns" ] && break
    sleep 1
done
echo "dns_in_use=$dns"
echo "resolv_conf=$(grep -m1 '^nameserver' /etc/resolv.conf | cut -d' ' -f2)"
EXT
    chmod 0755 "$d/server"
}

# The fstab line of a data disk: its ext4 file system by UUID at /data.
shape_data_disk_line() {
    printf 'UUID=%s /data ext4 defaults 0 2\n' "$DATA_DISK_UUID" >>"$1/etc/fstab"
    mkdir -p "$1/data"
}

# make_data_disk IMAGE KIB: an ext4 image with that UUID and a marker file.
make_data_disk() {
    local src
    src=$(mktemp -d)
    echo "$DATA_DISK_MARKER" >"$src/marker"
    truncate -s "$(($2 * 1024))" "$1"
    mke2fs -q -F -t ext4 -U "$DATA_DISK_UUID" -L data -d "$src" "$1"
    rm -rf -- "$src"
}

# A container that was once a machine: grub-pc with its configuration,
# a grub.cfg of the machine it was (its kernel package purged when it
# became a container) and the initramfs configuration that removing the
# initramfs tools left, which asks for nearly every driver. After the first boot of the migrated machine its
# report extension runs the guest's own update-grub, as a kernel update's
# hook does, and reboots through the configuration it made; the report
# comes from the second boot.
MACHINE_GRUB_CFG="# grub.cfg of the machine this container once was"
MACHINE_INITRAMFS_CONF="# initramfs.conf of the machine this container once was"
shape_machine() {
    local r=$1 d
    mkdir -p "$r/boot/grub" "$r/etc/initramfs-tools"
    printf '%s\nMODULES=most\nBUSYBOX=auto\nKEYMAP=n\nCOMPRESS=zstd\nDEVICE=\nNFSROOT=auto\nRUNSIZE=10%%\nFSTYPE=auto\n' \
        "$MACHINE_INITRAMFS_CONF" >"$r/etc/initramfs-tools/initramfs.conf"
    cat >"$r/boot/grub/grub.cfg" <<EOF
$MACHINE_GRUB_CFG
set timeout=5
menuentry 'Debian GNU/Linux' {
	linux /boot/vmlinuz-5.10.0-0-amd64 root=/dev/sda1 ro quiet
	initrd /boot/initrd.img-5.10.0-0-amd64
}
EOF
    d=$(report_dir "$r")
    cat >"$d/00-update-grub" <<'EXT'
#!/bin/bash
# First boot: the guest's own update-grub, then a reboot through what it
# wrote. Second boot: what happened.
state=/var/lib/sample-report
if [ ! -e "$state/update-grub.status" ]; then
    mkdir -p "$state"
    rc=0
    update-grub >"$state/update-grub.log" 2>&1 || rc=$?
    echo "$rc" >"$state/update-grub.status"
    sync
    systemctl reboot --force
    sleep 120
fi
echo "update_grub=$(cat "$state/update-grub.status")"
echo "grub_cfg_by=$(grep -c 'generated by grub-mkconfig' /boot/grub/grub.cfg)"
echo "boot_image=$(tr ' ' '\n' </proc/cmdline | sed -n 's/^BOOT_IMAGE=//p')"
echo "serial_console=$(tr ' ' '\n' </proc/cmdline | grep -c '^console=ttyS0')"
echo "firmware_efi=$([ -d /sys/firmware/efi ] && echo yes || echo no)"
EXT
    chmod 0755 "$d/00-update-grub"
}

# 120,000 empty files (120 directories of 1,000): more paths than the
# inodes that a file system sized by blocks alone has.
MANY_FILES=120000
shape_many_files() {
    local d
    for ((d = 0; d < MANY_FILES / 1000; d++)); do
        mkdir -p "$1/srv/many/d$d"
        (cd "$1/srv/many/d$d" && seq -f 'f%04g' 0 999 | xargs touch)
    done
}

# A sparse file of 2.5 GiB holding three written blocks: more file data
# than a signed 32-bit count, on little disk.
SPARSE_BYTES=$((2560 * 1024 * 1024))
shape_sparse() {
    local f=$1/srv/sparse/big.img
    mkdir -p "${f%/*}"
    truncate -s "$SPARSE_BYTES" "$f"
    local at
    for at in 0 $((SPARSE_BYTES / 2)) $((SPARSE_BYTES - 4096)); do
        printf 'block at %d\n' "$at" | dd of="$f" bs=1 seek="$at" conv=notrunc status=none
    done
}

# A path of more than 8 KiB (41 directories of 200 characters), made one
# step at a time since no single system call takes it whole.
DEEP_NAME=$(printf 'd%.0s' {1..200})
DEEP_LEVELS=41
shape_deep_path() {
    mkdir -p "$1/srv/deep"
    (
        cd "$1/srv/deep" || exit
        for ((i = 0; i < DEEP_LEVELS; i++)); do
            mkdir "$DEEP_NAME"
            cd "$DEEP_NAME" || exit
        done
        echo "at the bottom" >bottom.txt
    )
}

# A kernel hook of the tenant's that fails, with lines that say why:
# the kernel's maintainer script fails with it.
FAILING_HOOK_LINE="tenant-check: this machine refuses new kernels"
shape_failing_hook() {
    mkdir -p "$1/etc/kernel/postinst.d"
    printf '#!/bin/sh
echo "%s" >&2
echo "tenant-check: giving up" >&2
exit 3
' \
        "$FAILING_HOOK_LINE" >"$1/etc/kernel/postinst.d/50-tenant-check"
    chmod 0755 "$1/etc/kernel/postinst.d/50-tenant-check"
}

# A container whose libzstd1 is older than its release's (its dpkg
# status says so): zstd, which the conversion would like, needs the
# newer one, and nothing of the container may be upgraded.
OLD_LIBZSTD_SUFFIX="~old1"
shape_old_libzstd() {
    local st=$1/var/lib/dpkg/status
    awk -v suffix="$OLD_LIBZSTD_SUFFIX" '
        /^Package: / { p = $2 }
        p == "libzstd1" && /^Version: / { $0 = $0 suffix; done = 1 }
        { print }
        END { exit !done }' "$st" >"$st.new" ||
        { echo "shape old-libzstd: no libzstd1 in the dpkg status" >&2; return 1; }
    mv -- "$st.new" "$st"
}

# shape_prepare ROOT PACKAGES...: installs the shape packages into a tree
# being cached (run once per release and set of packages). Services are
# not started; GRUB's hooks, which cannot find a disk in a tree, are
# turned off while it runs, as an installer's chroot does.
shape_prepare() {
    local r=$1
    shift
    # The script is the namespace's own; its variables expand there.
    # shellcheck disable=SC2016
    unshare --mount --propagation private --pid --fork -- /bin/bash -c '
        set -euo pipefail
        r=$1
        shift
        mount -t proc proc "$r/proc"
        mount --rbind /dev "$r/dev"
        mount -t tmpfs tmpfs "$r/run"
        cp -a "$r/etc/resolv.conf" "$r/resolv.conf.saved"
        cp /etc/resolv.conf "$r/etc/resolv.conf"
        printf "#!/bin/sh\nexit 101\n" >"$r/usr/sbin/policy-rc.d"
        chmod 0755 "$r/usr/sbin/policy-rc.d"
        mkdir -p "$r/run/systemd" && echo chroot >"$r/run/systemd/container"
        echo "grub-pc grub-pc/install_devices multiselect" | chroot "$r" debconf-set-selections
        echo "grub-pc grub-pc/install_devices_empty boolean true" | chroot "$r" debconf-set-selections
        for f in /usr/sbin/update-grub /usr/sbin/grub-install; do
            chroot "$r" dpkg-divert --quiet --local --rename --add "$f"
            ln -s /bin/true "$r$f"
        done
        export DEBIAN_FRONTEND=noninteractive LC_ALL=C
        chroot "$r" apt-get -q update
        chroot "$r" apt-get -q -y --no-install-recommends install "$@"
        chroot "$r" apt-get clean
        for f in /usr/sbin/update-grub /usr/sbin/grub-install; do
            rm -f "$r$f"
            chroot "$r" dpkg-divert --quiet --local --rename --remove "$f"
        done
        rm -f "$r/usr/sbin/policy-rc.d"
        mv -f "$r/resolv.conf.saved" "$r/etc/resolv.conf"
    ' shape-prepare "$r" "$@"
}

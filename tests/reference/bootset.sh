#!/usr/bin/env bash
# Which containers take a prepared boot set (lib/bootset.sh): one whose
# tree asks nothing of its own of the initramfs, with the packages whose
# hooks it has added to the set's tree; and the release's essential
# packages read from apt's lists.
#   bootset.sh REFERENCE_DIR
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh" "$@"
# shellcheck source=../../reference/lib/guestpath.sh
. "$REF/lib/guestpath.sh"
# shellcheck source=../../reference/lib/bootset.sh
. "$REF/lib/bootset.sh"

# The functions' scratch files.
work=$tmp/work
mkdir -p "$work"

# tree NAME SETUP: a tree $tmp/NAME with a dpkg info directory, SETUP run
# in it.
tree() {
    local t=$tmp/$1
    mkdir -p "$t/var/lib/dpkg/info" "$t/etc"
    (cd "$t" && eval "$2")
}
hook=usr/share/initramfs-tools/hooks
owns() { mkdir -p "var/lib/dpkg/info" && printf '/.\n/usr\n%s\n' "$2" >"var/lib/dpkg/info/$1.list"; }
# The host's own file, which names a hook as a .list would.
printf '/usr/share/initramfs-tools/hooks/evil\n' >"$tmp/host-file"

# name | setup | own configuration (yes/no) | hook packages ("!" refused)
cases=(
    "plain||no|"
    "empty-modprobe|mkdir etc/modprobe.d|no|"
    "modprobe-option|mkdir etc/modprobe.d && echo 'options a b=1' >etc/modprobe.d/a.conf|yes|"
    "modprobe-hidden|mkdir etc/modprobe.d && : >etc/modprobe.d/.x|yes|"
    "etc-config|mkdir -p etc/initramfs-tools|yes|"
    "etc-config-link|ln -s /nowhere etc/initramfs-tools|yes|"
    "dmsetup-hook|mkdir -p $hook && : >$hook/dmsetup && owns dmsetup /$hook/dmsetup|no|dmsetup"
    "two-hooks|mkdir -p $hook && : >$hook/lvm2 && : >$hook/cryptroot && owns lvm2:amd64 /$hook/lvm2 && owns cryptsetup-initramfs /$hook/cryptroot|no|cryptsetup-initramfs lvm2"
    "unowned-hook|mkdir -p $hook && : >$hook/mine|no|!"
    "link-hook|mkdir -p $hook && ln -s ../../../../etc/passwd $hook/pw|no|!"
    "list-is-link|mkdir -p $hook && : >$hook/evil && ln -s $tmp/host-file var/lib/dpkg/info/evil.list|no|!"
    "list-is-fifo|mkdir -p $hook && : >$hook/x && mkfifo var/lib/dpkg/info/x.list && owns yy /$hook/x|no|yy"
    "share-only-dirs|mkdir -p $hook usr/share/initramfs-tools/scripts|no|"
    "hidden-modprobe|mkdir etc/modprobe.d && : >etc/modprobe.d/..x.conf|yes|"
    "udev-rule|mkdir -p etc/udev/rules.d && : >etc/udev/rules.d/70-net.rules|yes|"
    "udev-empty-rules|mkdir -p etc/udev/rules.d|no|"
    "udev-conf-default|mkdir -p etc/udev && printf '# udev.conf\\n#udev_log=info\\n\\n' >etc/udev/udev.conf|no|"
    "udev-conf-setting|mkdir -p etc/udev && printf 'udev_log=debug\\n' >etc/udev/udev.conf|yes|"
    "net-link-file|mkdir -p etc/systemd/network && : >etc/systemd/network/10-eth.link|yes|"
    "net-network-only|mkdir -p etc/systemd/network && : >etc/systemd/network/80-vm.network|no|"
    "net-dir-outside|mkdir -p etc/systemd && ln -s /nowhere etc/systemd/network|no|"
    "lvm|mkdir -p etc/lvm && : >etc/lvm/lvm.conf|yes|"
    "mdadm|mkdir -p etc/mdadm|yes|"
    "crypttab-comments|printf '# <target name> <source device>\\n' >etc/crypttab|no|"
    "crypttab-entry|printf 'data UUID=x none luks\\n' >etc/crypttab|yes|"
    "crypttab-huge|truncate -s 1T etc/crypttab|yes|"
    "list-named-option|mkdir -p $hook && : >$hook/x && owns -c=evil /$hook/x|no|!"
    "one-letter-name|mkdir -p $hook && : >$hook/x && owns a /$hook/x|no|!"
    "list-named-glob|mkdir -p $hook && : >$hook/x && owns '*' /$hook/x|no|!"
    "hook-owned-twice|mkdir -p $hook && : >$hook/x && owns aa /$hook/x && owns bb:amd64 /$hook/x|no|aa bb"
    "one-of-two-unowned|mkdir -p $hook && : >$hook/x && : >$hook/y && owns aa /$hook/x|no|!"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name setup own hooks <<<"$c"
    tree "$name" "$setup"
    if [[ $own == yes ]]; then
        check "$name: has an initramfs configuration of its own" bootset_own_initramfs "$tmp/$name"
    else
        check "$name: asks nothing of its own" refused bootset_own_initramfs "$tmp/$name"
    fi
    if [[ $hooks == '!' ]]; then
        check "$name: a file there of no package: no set" refused bootset_hook_packages "$tmp/$name"
    else
        check "$name: the set's tree gets the hooks' packages" same "$hooks" \
            "$(bootset_hook_packages "$tmp/$name" | paste -sd' ')"
    fi
done

# The essential packages, from the lists as apt keeps them.
mkdir -p "$tmp/lists"
cat >"$tmp/lists/r_dists_s_main_binary-amd64_Packages" <<'EOF'
Package: dash
Essential: yes
Priority: required

Package: zstd
Priority: optional

Package: base-files
Essential: yes

Package: -oDir=/x
Essential: yes
EOF
printf 'Package: not-a-list\nEssential: yes\n' >"$tmp/lists/r_dists_s_InRelease"
ln -s "$tmp/lists/r_dists_s_main_binary-amd64_Packages" "$tmp/lists/x_Packages"
check "the lists' essential packages, sorted" same "base-files dash" \
    "$(bootset_essential "$tmp/lists" | paste -sd' ')"

# Hook packages that apt would take for a pattern or an action, or that
# the lists do not have: no set.
printf 'Package: lvm2\nPriority: optional\n' | gzip >"$tmp/lists/q_dists_s_main_binary-amd64_Packages.gz"
# names | taken (yes/no)
cases=(
    "dash|yes"
    "dash zstd lvm2|yes"
    "dash-|no"
    "d.sh|no"
    "zst.|no"
    "zst|no"
    "lvm2 dmsetup|no"
    "not-a-list|no"
)
for c in "${cases[@]}"; do
    IFS='|' read -r names taken <<<"$c"
    # shellcheck disable=SC2086 # a list of names
    if [[ $taken == yes ]]; then
        check "hook packages $names: in the lists by name" bootset_listed "$tmp/lists" $names
    else
        check "hook packages $names: not all in the lists by name" refused bootset_listed "$tmp/lists" $names
    fi
done
finish

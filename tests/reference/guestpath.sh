#!/usr/bin/env bash
# The rules for touching a guest's tree (lib/guestpath.sh) against a tree
# whose links lead out of it (absolute, relative, through ".."), loop, or
# stand where a file or a directory is expected, with a FIFO and a
# directory in a file's place. Outside the tree sits a host directory
# whose files must stay unread and unchanged.
#   guestpath.sh REFERENCE_DIR
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh" "$@"
# shellcheck source=../../reference/lib/guestpath.sh
. "$REF/lib/guestpath.sh"

host=$tmp/host # a directory of "this machine"
root=$tmp/root # the guest's tree
mkdir -p "$host" "$root"/{etc,usr/lib,usr/sbin,srv/grub,boot/grub/i386-pc}
echo "host secret" >"$host/secret"
echo "host file" >"$host/victim"
echo "ID=debian" >"$root/usr/lib/os-release"
ln -s ../usr/lib/os-release "$root/etc/os-release"
ln -s /usr/lib/os-release "$root/etc/abs-os-release"
ln -s "$host/secret" "$root/etc/abs-out"
ln -s "../../../../../../../../..$host/secret" "$root/etc/rel-out"
ln -s "$host" "$root/etc/dir-out"
ln -s a "$root/etc/b"
ln -s b "$root/etc/a"
ln -s self "$root/etc/self"
mkfifo "$root/etc/fifo"
mkdir "$root/etc/dir"
ln -s "$host" "$root/usr/sbin-out"
ln -s usr/sbin "$root/sbin"

# guest PATH: GP from guest_path, relative to the tree ("!" when refused).
guest() { if guest_path "$root" "$1"; then echo "${GP#"$root"}"; else echo '!'; fi; }
# PATH | what it resolves to inside the tree ("" the root, "!" refused)
cases=(
    "/etc/os-release|/usr/lib/os-release"
    "/etc/abs-os-release|/usr/lib/os-release"
    "/etc/abs-out|$host/secret"
    "/etc/rel-out|$host/secret"
    "/etc/dir-out/secret|$host/secret"
    "/../../..$host/secret|$host/secret"
    "/etc/../../etc/./os-release|/usr/lib/os-release"
    "/sbin/init|/usr/sbin/init"
    "/etc/a|!"
    "/etc/self/x|!"
    "/|"
    "..|"
)
for c in "${cases[@]}"; do
    check "guest_path ${c%%|*}" same "${c#*|}" "$(guest "${c%%|*}")"
done

# reads FILE: what guest_read gives, or "refused".
reads() { guest_read "$root" "$1" 2>/dev/null || echo refused; }
check "read through an in-tree link" same "ID=debian" "$(reads /etc/os-release)"
for p in /etc/abs-out /etc/rel-out /etc/dir-out/secret /etc/a /etc/fifo /etc/dir /etc/missing; do
    # A FIFO that were opened would hold the case until its timeout.
    check "read $p refused" same refused "$(reads "$p")"
done
# A file over the size a read takes is refused unread, one at the size
# read whole.
truncate -s 1T "$root/etc/sparse"
check "read of a sparse file of 1 TiB refused" same refused "$(reads /etc/sparse)"
check "its reason" same "/etc/sparse is larger than $GP_READ_MAX bytes (1099511627776)" \
    "$(guest_read "$root" /etc/sparse 2>/dev/null || echo "$GP_ERR")"
printf 'abcd' >"$root/etc/four"
check "read at its size limit" same abcd "$(guest_read "$root" /etc/four 4)"
check "read over its size limit refused" refused guest_read "$root" /etc/four 3

# Writes: through a link at the name, a link on the way, a directory.
ln -s "$host/victim" "$root/etc/fstab"
echo new | guest_write "$root" /etc/fstab 0644
check "write: a link at the name is replaced" test -f "$root/etc/fstab" -a ! -L "$root/etc/fstab"
check "write: the new content" same new "$(cat "$root/etc/fstab")"
echo new | guest_write "$root" /etc/dir-out/victim 0644
check "write: a link on the way leads inside the tree" same new "$(cat "$root$host/victim")"
echo net | guest_write "$root" /etc/systemd/network/80-vm.network 0600
check "write: directories made inside the tree, mode kept" \
    same "600 net" "$(stat -c %a "$root/etc/systemd/network/80-vm.network") $(cat "$root/etc/systemd/network/80-vm.network")"
write_x() { echo x | guest_write "$root" "$1" 0644; }
check "write: a directory at the name is refused" refused write_x /etc/dir
check "write: the host's files unchanged" same "host file" "$(cat "$host/victim")"

# Renames and removals stay in their directory.
mkdir "$root/usr/sbin/policy-rc.d"
check "rename: a directory put aside in its own directory" \
    guest_rename "$root" /usr/sbin/policy-rc.d .kept
check "rename: it is there" test -d "$root/usr/sbin/.kept"
touch "$root/usr/sbin/x"
check "rename: a taken name is refused" refused guest_rename "$root" /usr/sbin/x .kept
rm -rf -- "$root/usr/sbin"
ln -s "$host" "$root/usr/sbin" # guest code made /usr/sbin a link out
check "rename: through a directory that became a link" \
    guest_rename "$root" /usr/sbin/victim v2
check "rename: it stayed inside the tree" test -f "$root$host/v2" -a ! -e "$host/v2"
check "remove: through that link, nothing outside" guest_remove "$root" /usr/sbin/v2
check "remove: a directory is refused" refused guest_remove "$root" /etc/dir
check "rename, remove: the host's files unchanged" same "host file" "$(cat "$host/victim" 2>&1)"

# Copies: regular files only from the source, links at the destination
# replaced.
g=$root/srv/grub
echo mod >"$g/normal.mod"
echo lst >"$g/moddep.lst"
ln -s "$host/secret" "$g/leak.mod"
mkfifo "$g/fifo.mod"
ln -s "$host/victim" "$root/boot/grub/i386-pc/normal.mod"
check "copy files" guest_copy_files "$root" /srv/grub "$root" /boot/grub/i386-pc '*.mod' '*.lst'
check "copy: the regular files, a link at the destination replaced" \
    same "mod lst" "$(cat "$root/boot/grub/i386-pc/normal.mod") $(cat "$root/boot/grub/i386-pc/moddep.lst")"
names=$(cd "$root/boot/grub/i386-pc" && printf '%s ' *)
check "copy: the source's link and FIFO left out" same "moddep.lst normal.mod " "$names"
check "copy: the host's files unchanged" same "host file" "$(cat "$host/victim")"
finish

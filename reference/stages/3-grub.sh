# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # variables shared with the driver and the other stages
# Stage 3, "Writing GRUB": an MBR partition table with one root partition
# from 1 MiB to the end of the disk, GRUB's boot.img in the MBR and its
# core.img in the gap before the partition. Sets fsuuid, the root file
# system's UUID that the boot code looks for. GRUB's files are those of
# $grubdir, in the work directory (stage 1).

stage_grub() {
    local size
    printf 'label: dos\nstart=%s, type=83, bootable\n' "$GAP_SECTORS" >"$work/sfdisk.in"
    run sfdisk -q --no-reread --wipe always "$disk" <"$work/sfdisk.in" >"$work/sfdisk.log" 2>&1 ||
        fail "cannot write the partition table to $endpoint: $(tail -n 1 "$work/sfdisk.log")"
    fsuuid=$(</proc/sys/kernel/random/uuid)
    cat >"$work/early.cfg" <<CFG
search.fs_uuid $fsuuid root hd0,msdos1
set prefix=(\$root)/boot/grub
CFG
    grub-mkimage -O i386-pc -d "$grubdir" -c "$work/early.cfg" \
        -p /boot/grub -o "$work/core.img" \
        biosdisk part_msdos ext2 search_fs_uuid >"$work/grub.log" 2>&1 ||
        fail "grub-mkimage failed: $(tail -n 1 "$work/grub.log")"
    size=$(stat -c %s -- "$work/core.img")
    ((size <= (GAP_SECTORS - 1) * 512)) ||
        fail "GRUB's core image does not fit before the root partition"
    run dd if="$grubdir/boot.img" of="$disk" bs=440 count=1 conv=notrunc,fsync \
        status=none || fail "cannot write GRUB's boot image to the MBR"
    run dd if="$work/core.img" of="$disk" bs=512 seek=1 conv=notrunc,fsync \
        status=none || fail "cannot write GRUB's core image"
    say "partition table, GRUB boot image and core image ($size bytes) written"
}

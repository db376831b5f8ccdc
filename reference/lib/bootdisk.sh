# shellcheck shell=bash
# shellcheck disable=SC2034 # the layout's values are the stages' too
# The layout of a migrated root disk and its boot code, read by xfer from
# /usr/share/libhxnbdmig/lib/bootdisk.sh. One disk boots under both
# firmwares, whichever the VM definition chooses after the migration:
#
#   sectors 0-33       protective MBR (GRUB's boot.img in its first 440
#                      bytes) and the GPT
#   1 MiB,   1 MiB     BIOS boot partition: GRUB's i386-pc core image
#   2 MiB,  64 MiB     EFI system partition, FAT: GRUB for x86_64-efi as
#                      the removable path EFI/BOOT/BOOTX64.EFI, so that no
#                      NVRAM entry is needed
#   66 MiB, the rest   the root file system (ext4), up to the last MiB,
#                      which holds the backup GPT
#
# Both boot images carry the same early configuration: find the root file
# system by its UUID and read /boot/grub from it (grub.cfg, and the
# modules of the platform in /boot/grub/i386-pc or /boot/grub/x86_64-efi).

BD_BIOS_START=2048
BD_BIOS_SECTORS=2048
BD_ESP_START=4096
BD_ESP_SECTORS=131072
BD_ROOT_START=135168
BD_TAIL_SECTORS=2048
BD_ESP_LABEL=EFI
# The GPT partition types.
BD_TYPE_BIOS=21686148-6449-6E6F-744E-656564454649
BD_TYPE_ESP=C12A7328-F81F-11D2-BA4B-00A0C93EC93B
BD_TYPE_LINUX=0FC63DAF-8483-4772-8E79-3D69D8477DE4
# Where GRUB's i386-pc boot.img keeps the first sector of core.img (an
# 8-byte LBA), and where core.img's first sector (diskboot.img) keeps the
# blocklist of the rest of it: its last 12 bytes, an 8-byte LBA first.
BD_BOOT_KERNEL_SECTOR_AT=92
BD_DISKBOOT_BLOCKLIST_AT=500

# bd_root_sectors BYTES: the root partition's size in sectors on a disk of
# BYTES bytes, a whole number of MiB; 0 when the disk is too small.
bd_root_sectors() {
    local n=$(($1 / 512 - BD_ROOT_START - BD_TAIL_SECTORS))
    n=$((n / 2048 * 2048))
    ((n > 0)) || n=0
    echo "$n"
}

# bd_partition_table ROOT_SECTORS: sfdisk's input for the layout.
bd_partition_table() {
    printf 'label: gpt\n'
    printf 'start=%s, size=%s, type=%s, name="BIOS boot"\n' "$BD_BIOS_START" "$BD_BIOS_SECTORS" "$BD_TYPE_BIOS"
    printf 'start=%s, size=%s, type=%s, name="EFI system"\n' "$BD_ESP_START" "$BD_ESP_SECTORS" "$BD_TYPE_ESP"
    printf 'start=%s, size=%s, type=%s, name="root"\n' "$BD_ROOT_START" "$1" "$BD_TYPE_LINUX"
}

# bd_early_cfg FSUUID PARTITION: the boot images' early configuration,
# PARTITION the hint where GRUB looks first (hd0,gpt3).
bd_early_cfg() {
    # shellcheck disable=SC2016 # $root is GRUB's
    printf 'search.fs_uuid %s root %s\nset prefix=($root)/boot/grub\n' "$1" "$2"
}

# bd_le64 N: N as 8 bytes, little-endian, for printf '%b'.
bd_le64() {
    local n=$1 i out=''
    for ((i = 0; i < 8; i++)); do
        out+=$(printf '\\x%02x' $((n & 255)))
        n=$((n >> 8))
    done
    printf '%s' "$out"
}

# bd_patch FILE OFFSET LBA: the 8-byte LBA written into FILE at OFFSET.
bd_patch() {
    # shellcheck disable=SC2059 # the escapes are the bytes
    printf "$(bd_le64 "$3")" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# bd_bios_images GRUBDIR EARLY OUTDIR: GRUB for i386-pc from the modules
# in GRUBDIR: OUTDIR/boot.img, told where core.img starts, and
# OUTDIR/core.img for the BIOS boot partition, told where its own rest is.
# Fails with the tool's last line on standard error.
bd_bios_images() {
    local grubdir=$1 early=$2 out=$3
    grub-mkimage -O i386-pc -d "$grubdir" -c "$early" -p /boot/grub \
        -o "$out/core.img" biosdisk part_gpt ext2 search_fs_uuid >"$out/mkimage-pc.log" 2>&1 ||
        { tail -n 1 "$out/mkimage-pc.log" >&2; return 1; }
    (($(stat -c %s "$out/core.img") <= BD_BIOS_SECTORS * 512)) ||
        { echo "GRUB's core image does not fit the BIOS boot partition" >&2; return 1; }
    cp -- "$grubdir/boot.img" "$out/boot.img"
    bd_patch "$out/boot.img" "$BD_BOOT_KERNEL_SECTOR_AT" "$BD_BIOS_START"
    bd_patch "$out/core.img" "$BD_DISKBOOT_BLOCKLIST_AT" $((BD_BIOS_START + 1))
}

# bd_efi_image EFIDIR EARLY OUT: GRUB for x86_64-efi from the modules in
# EFIDIR, as one EFI program.
bd_efi_image() {
    grub-mkimage -O x86_64-efi -d "$1" -c "$2" -p /boot/grub -o "$3" \
        part_gpt ext2 search_fs_uuid >"$3.log" 2>&1 ||
        { tail -n 1 "$3.log" >&2; return 1; }
}

# bd_write_bios DISK DIR: the boot image into the MBR's first 440 bytes
# (the partition table after them stays) and the core image into the
# BIOS boot partition.
bd_write_bios() {
    dd if="$2/boot.img" of="$1" bs=440 count=1 conv=notrunc,fsync status=none &&
        dd if="$2/core.img" of="$1" bs=512 seek="$BD_BIOS_START" conv=notrunc,fsync status=none
}

# bd_write_esp DISK EFI_PROGRAM: a FAT file system on the EFI system
# partition, made in place, with the program as EFI/BOOT/BOOTX64.EFI.
bd_write_esp() {
    local at=$((BD_ESP_START * 512))
    mkfs.fat -F 32 -s 1 -n "$BD_ESP_LABEL" --offset="$BD_ESP_START" "$1" \
        $((BD_ESP_SECTORS / 2)) >/dev/null 2>&1 || return 1
    MTOOLS_SKIP_CHECK=1 mmd -i "$1@@$at" ::/EFI ::/EFI/BOOT &&
        MTOOLS_SKIP_CHECK=1 mcopy -i "$1@@$at" "$2" ::/EFI/BOOT/BOOTX64.EFI
}

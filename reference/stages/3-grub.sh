# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # variables shared with the driver and the other stages
# Stage 3, "Writing GRUB": the partition table of a disk that boots under
# BIOS and under UEFI (lib/bootdisk.sh): GRUB's boot.img in the MBR, its
# i386-pc core.img in the BIOS boot partition, and GRUB for x86_64-efi as
# EFI/BOOT/BOOTX64.EFI on a new FAT file system in the EFI system
# partition. Sets fsuuid, the root file system's UUID that both boot
# images look for, and root_sectors. GRUB's modules are those of $grubdir
# and $efidir, in the work directory (stage 1).

stage_grub() {
    local size
    root_sectors=$(bd_root_sectors "$dest")
    ((root_sectors > 0)) || fail "the NBD disk at $endpoint is too small for the partitions"
    bd_partition_table "$root_sectors" >"$work/sfdisk.in"
    run sfdisk -q --no-reread --wipe always "$disk" <"$work/sfdisk.in" >"$work/sfdisk.log" 2>&1 ||
        fail "cannot write the partition table to $endpoint: $(tail -n 1 "$work/sfdisk.log")"
    fsuuid=$(</proc/sys/kernel/random/uuid)
    bd_early_cfg "$fsuuid" hd0,gpt3 >"$work/early.cfg"
    mkdir -p "$work/boot"
    run bd_bios_images "$grubdir" "$work/early.cfg" "$work/boot" 2>"$work/grub.err" ||
        fail "cannot make GRUB's i386-pc images: $(tail -n 1 "$work/grub.err")"
    run bd_efi_image "$efidir" "$work/early.cfg" "$work/boot/BOOTX64.EFI" 2>"$work/grub.err" ||
        fail "cannot make GRUB's x86_64-efi image: $(tail -n 1 "$work/grub.err")"
    run bd_write_bios "$disk" "$work/boot" || fail "cannot write GRUB's boot and core images"
    run bd_write_esp "$disk" "$work/boot/BOOTX64.EFI" >"$work/esp.log" 2>&1 ||
        fail "cannot write the EFI system partition: $(tail -n 1 "$work/esp.log")"
    size=$(stat -c %s -- "$work/boot/core.img")
    say "GPT, GRUB for BIOS (core image $size bytes) and for UEFI (EFI/BOOT/BOOTX64.EFI) written"
}

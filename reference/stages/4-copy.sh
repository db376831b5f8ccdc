# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # variables shared with the driver and the other stages
# Stage 4, "Copying data": an ext4 file system on the whole partition,
# mounted at $guest, and the tree copied onto it with tar (hard links,
# ACLs, extended attributes, sparse files and numeric owners kept). Sets
# loop and guest.

# detach_loop: the loop device on the disk's partition.
detach_loop() {
    losetup -d "$loop" 2>/dev/null || {
        UNDO_ERR="cannot detach the loop device $loop"
        return 1
    }
}

# umount_guest: the new root file system unmounted; in the exit handler
# lazily if it is busy.
umount_guest() {
    if ((undoing)); then
        mountpoint -q "$guest" || return 0
        umount "$guest" 2>/dev/null || umount -l "$guest"
        return 0
    fi
    umount "$guest" || {
        UNDO_ERR="cannot unmount the root file system"
        return 1
    }
}

# file_bytes: the bytes of regular file data in the tree, each file with
# several names once, as tar writes them.
file_bytes() {
    find "$src" -xdev -type f -printf '%i %s\n' |
        awk '!seen[$1]++ { s += $2 } END { printf "%d\n", s }'
}

# copy_sockets: tar leaves sockets out: rsync brings those over, if the
# tree has any.
copy_sockets() {
    [[ -n $(find "$src" -type s -print -quit) ]] || return 0
    (cd "$src" && find . -type s -print0 |
        rsync -aHAX --numeric-ids --from0 --files-from=- -- ./ "$guest/") \
        >"$work/rsync.out" 2>"$work/rsync.err"
}

stage_copy() {
    local total began shown last now done_ copy_pid rc ms inodes
    # Direct I/O: the loop device passes its requests on to nbdfuse as they
    # come, several at a time, instead of one page at a time through a
    # second page cache. It ends where the root partition does, before
    # the backup GPT.
    loop=$(losetup --find --show --direct-io=on --offset $((BD_ROOT_START * 512)) \
        --sizelimit $((root_sectors * 512)) -- "$disk") ||
        fail "cannot attach a loop device to the NBD disk"
    undo_push detach_loop
    # Inodes for the tree's paths and the boot packages' with headroom
    # (the budget NEEDED has room for), or mke2fs's own count when that
    # is more: a disk sized from the query never runs out of inodes.
    inodes=$(inode_budget "$paths")
    ((inodes >= root_sectors * 512 / 16384)) || inodes=$((root_sectors * 512 / 16384))
    run mke2fs -q -F -t ext4 -N "$inodes" -U "$fsuuid" -L root "$loop" >"$work/mke2fs.log" 2>&1 ||
        fail "cannot make the root file system: $(tail -n 1 "$work/mke2fs.log")"
    guest=$work/root
    mkdir -p "$guest"
    # No write barriers while the disk is being filled: nothing depends on
    # its state before the end, when everything is flushed to the server.
    mount -t ext4 -o nosuid,nodev,barrier=0 "$loop" "$guest" ||
        fail "cannot mount the new root file system"
    undo_push umount_guest

    run file_bytes >"$work/total" 2>"$work/find.err" ||
        fail "cannot read the snapshot's tree: $(tail -n 1 "$work/find.err")"
    total=$(<"$work/total")
    say "copying $total bytes of file data from snapshot $snap"
    ((level < 1)) || progress_line 0 "$total"
    # A tar stream into a tar that unpacks it: owners by number, modes,
    # times, hard links, symbolic links, special files, sparse files, ACLs
    # and extended attributes kept, at a fraction of rsync's cost per file.
    # DONE is what the unpacking tar has written (its wchar), looked at
    # five times a second and shown at most once a second; 100% is shown
    # once the copy is flushed.
    began=$(now_ns)
    {
        tar --numeric-owner --xattrs --xattrs-include='*' --acls --sparse \
            -C "$src" -cf - . 2>"$work/tar-c.err" || echo $? >"$work/tar-c.rc"
    } | tar --numeric-owner --xattrs --xattrs-include='*' --acls --same-owner \
        -xpf - -C "$guest" 2>"$work/tar-x.err" &
    copy_pid=$!
    undo_push stop_job "$copy_pid"
    shown=0
    last=$began
    while any_alive "$copy_pid"; do
        sleep 0.2
        now=$(now_ns)
        ((now - last >= 1000000000)) || continue
        done_=
        [[ ! -r /proc/$copy_pid/io ]] ||
            done_=$(sed -n 's/^wchar: //p' "/proc/$copy_pid/io" 2>/dev/null) || done_=
        if [[ -z $done_ ]] || ((done_ >= total || done_ == shown)); then
            continue
        fi
        ((level < 1)) || progress_line "$done_" "$total"
        shown=$done_
        last=$now
    done
    rc=0
    wait "$copy_pid" || rc=$?
    undo_drop stop_job
    [[ ! -s $work/tar-c.rc ]] ||
        fail "reading the snapshot's tree failed: $(grep -v 'socket ignored' "$work/tar-c.err" | tail -n 1)"
    ((rc == 0)) ||
        fail "copying the tree to $endpoint failed: $(tail -n 1 "$work/tar-x.err")"
    run copy_sockets ||
        fail "copying the tree's sockets to $endpoint failed: $(grep -v '^rsync error' "$work/rsync.err" | tail -n 1)"
    run sync -f "$guest" || fail "the copy could not be flushed to $endpoint"
    ((level < 1)) || progress_line "$total" "$total"
    ms=$((($(now_ns) - began) / 1000000))
    say "data copy: $total bytes of file data in $((ms / 1000)).$(printf %03d $((ms % 1000))) s"
}

# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # variables shared with the driver and the other stages
# Stage 4, "Copying data": an ext4 file system on the whole partition,
# mounted at $guest, and the tree copied onto it by treecopy in parallel
# streams, everything a system's files carry kept. Sets loop and guest.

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

# The most copy streams, whatever the machine's cores: past this the copy
# waits on the NBD server, not on the streams.
COPY_MAX_JOBS=8

# copy_jobs: the number of copy streams, the machine's cores up to
# COPY_MAX_JOBS.
copy_jobs() {
    local n
    n=$(nproc 2>/dev/null) || n=1
    ((n >= 1)) || n=1
    ((n <= COPY_MAX_JOBS)) || n=$COPY_MAX_JOBS
    echo "$n"
}

# written_bytes: the bytes the loop device has written to the disk file
# so far. With direct I/O a write is done only when nbdfuse has had the
# NBD server's reply, so this is what has reached the server.
written_bytes() {
    local f
    read -r -a f <"/sys/block/${loop#/dev/}/stat" || return 1
    echo $((f[6] * 512))
}

# flush_often DIR: the file system at DIR flushed every second, so that
# writeback follows the copy instead of waiting for its end; ends at the
# first flush that fails (the copy's own final flush reports it).
flush_often() {
    while sleep 1; do
        sync -f "$1" 2>/dev/null || return 0
    done
}

# follow_progress PID: progress lines while the job PID runs (the copy,
# then its last flush). DONE is the bytes the loop device has written
# since $base, scaled by $scale (per mille: TOTAL counts the holes of
# sparse files, which are never written), at most what the copy has
# written of the file data ($work/copied); a line when at least a second
# has passed since the last ($last) and DONE has grown past $shown, never
# at TOTAL before the end.
follow_progress() {
    local now copied reached done_
    while any_alive "$1"; do
        sleep 0.2
        now=$(now_ns)
        ((now - last >= 1000000000)) || continue
        copied=$(tail -n 1 -- "$work/copied" 2>/dev/null) || copied=
        [[ $copied =~ ^[0-9]+$ ]] || continue
        reached=$(written_bytes) || continue
        # In KiB first, so that no product overflows.
        # shellcheck disable=SC2017
        done_=$(((reached - base) / 1024 * scale / 1000 * 1024))
        ((done_ <= copied)) || done_=$copied
        ((done_ < total && done_ > shown)) || continue
        ((level < 1)) || progress_line "$done_" "$total"
        shown=$done_
        last=$now
    done
}

stage_copy() {
    local total began shown last copy_pid flush_pid sync_pid rc ms jobs base scale inodes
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
    # No blocks reserved for root while the guest is converted: its root
    # in the sandbox is not this machine's and could not use them, so a
    # disk of NEEDED would run short while the kernel is installed. The
    # unmounting stage gives the machine its usual 5% back.
    run mke2fs -q -F -t ext4 -m 0 -N "$inodes" -U "$fsuuid" -L root "$loop" >"$work/mke2fs.log" 2>&1 ||
        fail "cannot make the root file system: $(tail -n 1 "$work/mke2fs.log")"
    guest=$work/root
    mkdir -p "$guest"
    # No write barriers while the disk is being filled: nothing depends on
    # its state before the end, when everything is flushed to the server.
    mount -t ext4 -o nosuid,nodev,barrier=0 "$loop" "$guest" ||
        fail "cannot mount the new root file system"
    undo_push umount_guest

    run "$TREECOPY" --count "$src" >"$work/count" 2>"$work/count.err" ||
        fail "cannot read the snapshot's tree: $(tail -n 1 "$work/count.err")"
    read -r total _ <"$work/count"
    jobs=$(copy_jobs)
    # The tree's blocks ($used KiB, stage 2) are what goes to the server.
    scale=1000
    ((used <= 0 || total <= used * 1024)) || scale=$((total * 1000 / (used * 1024)))
    say "copying $total bytes of file data from snapshot $snap in $jobs streams"
    ((level < 1)) || progress_line 0 "$total"
    # treecopy: the tree walked through descriptors (no link of it is ever
    # followed), its files copied by JOBS threads, each over a share of
    # the tree balanced by bytes, a group of hard links whole in one share;
    # owners by number, modes, times, hard links, symbolic links, special
    # files (sockets too), holes, ACLs, extended attributes (capabilities
    # too) and inode flags (immutable last) kept. It reports its bytes
    # written on descriptor 3. The file system is flushed every second
    # meanwhile, so the transfer to the server goes on with the copy.
    #
    # DONE is what has reached the server (follow_progress): the loop
    # device's bytes written since the copy began (file data and the file
    # system's own), during the copy and its last flush. Looked at five
    # times a second, shown at most once a second; 100% once the copy is
    # flushed.
    #
    # treecopy fills an empty directory: mke2fs's lost+found goes, and is
    # made again after the copy unless the tree brought its own (the
    # root's times then set again as they were).
    rmdir -- "$guest/lost+found" || fail "cannot remove the new file system's lost+found"
    began=$(now_ns)
    base=$(written_bytes) || fail "cannot read the loop device's statistics"
    : >"$work/copied"
    "$TREECOPY" --jobs "$jobs" --progress-fd 3 -- "$src" "$guest" \
        3>"$work/copied" 2>"$work/copy.err" &
    copy_pid=$!
    undo_push stop_job "$copy_pid"
    flush_often "$guest" &
    flush_pid=$!
    undo_push stop_job "$flush_pid"
    shown=0
    last=$began
    follow_progress "$copy_pid"
    undo_pop stop_job # the flushes
    rc=0
    wait "$copy_pid" || rc=$?
    undo_drop stop_job
    ((rc == 0)) ||
        fail "copying the tree to $endpoint failed: $(sed -n '$s/^treecopy: //p' "$work/copy.err")"
    if [[ ! -e $guest/lost+found && ! -L $guest/lost+found ]]; then
        if ! (cd -- "$guest" && mklost+found >/dev/null 2>"$work/mklost.err") ||
            ! touch -r "$src" -- "$guest" 2>>"$work/mklost.err"; then
            fail "cannot make the file system's lost+found: $(tail -n 1 "$work/mklost.err")"
        fi
    fi
    # What the page cache still holds goes to the server now, the progress
    # still following it.
    sync -f "$guest" &
    sync_pid=$!
    undo_push stop_job "$sync_pid"
    follow_progress "$sync_pid"
    rc=0
    wait "$sync_pid" || rc=$?
    undo_drop stop_job
    ((rc == 0)) || fail "the copy could not be flushed to $endpoint"
    ((level < 1)) || progress_line "$total" "$total"
    ms=$((($(now_ns) - began) / 1000000))
    say "data copy: $total bytes of file data in $((ms / 1000)).$(printf %03d $((ms % 1000))) s"
}

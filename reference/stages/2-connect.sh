# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # variables shared with the driver and the other stages
# Stage 2, "Connecting to NBD": the disk must hold KIB KiB and the tree
# plus the packages; nbdfuse exposes it as the file $disk. Sets dest, disk,
# fuse_pid, used (the tree's KiB, which the copy's progress is scaled by)
# and paths.

# disconnect_nbd: the disk file flushed to the server (an NBD flush),
# nbdfuse unmounted and ended. Undone on every way out; in the exit
# handler it goes on whatever fails, and stops nbdfuse if it must.
disconnect_nbd() {
    local i
    if ((undoing)); then
        sync -- "$disk" 2>/dev/null
        # A request still in flight to a server that has gone keeps the
        # file busy for a while: a few tries, then a lazy unmount.
        i=0
        until fusermount3 -u "$work/nbd" 2>/dev/null; do
            i=$((i + 1))
            ((i < 10)) || {
                umount -l "$work/nbd" 2>/dev/null
                break
            }
            sleep 0.5
        done
        for ((i = 0; i < 100; i++)); do
            any_alive "$fuse_pid" || break
            sleep 0.1
        done
        # nbdfuse still serving a mount that nobody can reach any more is
        # stopped, so that nothing is left behind.
        stop_job "$fuse_pid"
        return 0
    fi
    run sync -- "$disk" || {
        UNDO_ERR="cannot flush the disk to $endpoint"
        return 1
    }
    fusermount3 -u "$work/nbd" || {
        UNDO_ERR="cannot disconnect from $endpoint"
        return 1
    }
    for ((i = 0; ; i++)); do
        any_alive "$fuse_pid" || break
        ((i < 300)) || {
            UNDO_ERR="nbdfuse did not end within 30 s"
            return 1
        }
        sleep 0.1
    done
    wait "$fuse_pid" || {
        UNDO_ERR="nbdfuse ended with an error: $(head -n 1 "$work/nbdfuse.err")"
        return 1
    }
}

stage_connect() {
    # used (the tree's KiB) and paths are read by the copy stage too.
    local bytes=$((kib * 1024)) least i
    run nbdinfo --size "$uri" >"$work/nbdinfo.out" 2>"$work/nbdinfo.err" ||
        fail "cannot reach the NBD server at $endpoint: $(head -n 1 "$work/nbdinfo.err")"
    dest=$(<"$work/nbdinfo.out")
    case $dest in
    '' | *[!0-9]*) fail "the NBD server at $endpoint reports no size" ;;
    esac
    ((dest >= bytes)) ||
        fail "the NBD disk at $endpoint has $dest bytes, less than the $bytes bytes asked for"
    # The usage the calculator measured: the container's own tree. The
    # snapshot, a copy, holds the same paths, but its directories may
    # take more blocks than the container's (a directory filled in the
    # order a copy reads it leaves its blocks half full), which would
    # refuse a disk sized from the query; the file system's share of
    # NEEDED covers the copy on the disk. tree_kib fails with its own
    # line; the job's status ends us with it.
    run tree_kib "$STORE/$ctid/root" >"$work/used" || exit 1
    used=$(<"$work/used")
    run tree_inodes "$src" >"$work/paths" || exit 1
    paths=$(<"$work/paths")
    least=$(($(needed_kib "$used" "$paths") * 1024))
    ((dest >= least)) ||
        fail "the NBD disk at $endpoint has $dest bytes, too small for the tree ($used KiB in $paths paths) plus the boot packages: it needs $least bytes"
    mkdir -p "$work/nbd"
    disk=$work/nbd/disk
    nbdfuse -P "$work/nbdfuse.pid" "$disk" "$uri" 2>"$work/nbdfuse.err" &
    fuse_pid=$!
    undo_push disconnect_nbd
    for ((i = 0; ; i++)); do
        [[ ! -s $work/nbdfuse.pid ]] || break
        any_alive "$fuse_pid" ||
            fail "nbdfuse cannot attach the NBD disk at $endpoint: $(head -n 1 "$work/nbdfuse.err")"
        ((i < 300)) || fail "nbdfuse did not attach the NBD disk at $endpoint within 30 s"
        sleep 0.1
    done
    say "NBD disk at $endpoint: $dest bytes, attached"
}

# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154 # variables shared with the driver and the other stages
# Stage 6, "Unmounting NBD": everything unmounted, checked, flushed to the
# NBD server and disconnected, by the same actions that the exit handler
# runs on any other way out (undo_pop), here with every failure reported.

stage_unmount() {
    run sync -f "$guest" || fail "cannot flush the root file system"
    undo_pop umount_guest || fail "$UNDO_ERR"
    run tune2fs -m 5 "$loop" >"$work/tune2fs.log" 2>&1 ||
        fail "cannot set the root file system's reserved blocks: $(tail -n 1 "$work/tune2fs.log")"
    run e2fsck -fn "$loop" >"$work/e2fsck.log" 2>&1 ||
        fail "the root file system does not check clean: $(tail -n 1 "$work/e2fsck.log")"
    undo_pop detach_loop || fail "$UNDO_ERR"
    undo_pop disconnect_nbd || fail "$UNDO_ERR"
}

// The migration run: snapshot, one parallel copy per additional disk, the
// conversion of the root disk, the verdicts of the copies, and the
// deletion of the snapshot.

#include "libhxnbdmig_internal.h"
#include "posix_raii.h"
#include "tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int do_snapshot(PHXNBD_MIG_CTX pCtx, const char *uuid, int del)
{
    tool_cmd cmd;
    cmd_snapshot(&cmd, uuid, pCtx->srcId, del != 0);
    if (!run_program(pCtx, cmd.argv, 0)) {
        MIG_LOG_AS(pCtx, HxNbdMsgError, MIG_FN_SNAPSHOT,
                   del ? MIG_MSG_SNAPSHOT_DELETE_FAILED
                       : MIG_MSG_SNAPSHOT_CREATE_FAILED);
        return 0;
    }
    return 1;
}

namespace
{

// Reads a fresh UUID from the kernel and braces it into `snap`.
bool new_snapshot_uuid(PHXNBD_MIG_CTX pCtx, char snap[UUID_TEXT_LEN + 1])
{
    int fd = open(KERNEL_UUID_FILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        MIG_LOG_AS(pCtx, HxNbdMsgError, MIG_FN_TRANSFER, "Can't open %s",
                   KERNEL_UUID_FILE);
        return false;
    }
    unique_fd file(fd);
    char text[37];
    ssize_t n;
    do {
        n = read(file.get(), text, sizeof text);
    } while (n < 0 && errno == EINTR);
    if (n < (ssize_t)sizeof text) {
        MIG_LOG_AS(pCtx, HxNbdMsgError, MIG_FN_TRANSFER,
                   "Failed to read UUID from %s", KERNEL_UUID_FILE);
        return false;
    }
    text[36] = '\0';
    file.reset();
    snprintf(snap, UUID_TEXT_LEN + 1, "{%s}", text);
    return true;
}

// One parallel copy: its pid, and a descriptor that tells its end
// (see watch_program), opened while it cannot have been collected yet.
struct copy_proc {
    pid_t pid = -1;
    unique_fd watch;
};

// A copy that could not be waited for may still be running: the snapshot
// it reads goes only once it has ended, which its descriptor tells
// whoever collected it (at once for a copy that has ended).  It is then
// collected if it is still ours.
void await_end(const copy_proc &c)
{
    if (c.watch.get() < 0)
        return;
    int saved = errno;
    struct pollfd p = {c.watch.get(), POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, -1);
    } while (r < 0 && errno == EINTR);
    siginfo_t info;
    if (r > 0)
        (void)waitid(P_PIDFD, (id_t)c.watch.get(), &info, WEXITED | WNOHANG);
    errno = saved;
}

// Waits for one parallel copy and judges its end; false on any failure.
bool reap_copy(PHXNBD_MIG_CTX pCtx, const copy_proc &c)
{
    if (reap_and_judge(pCtx, MIG_FN_TRANSFER, c.pid, nullptr))
        return true;
    await_end(c);
    return false;
}

// Starts one parallel copy per additional disk, in table order, keeping
// them; false when one cannot be started (those before it run on).
bool start_copies(PHXNBD_MIG_CTX pCtx, const char *snap, copy_proc *copies,
                  unsigned int *started)
{
    for (unsigned int i = 0; i < pCtx->dimgCount; i++) {
        const HXNBD_MIG_DISK_INFO *d = &pCtx->diskInfo[i + 1];
        tool_cmd cmd;
        int pid = -1;
        if (!cmd_xfer_multidisk(&cmd, d->size >> 10, pCtx->dimgUuid[i], snap,
                                pCtx->srcId, d->ip_addr, d->port)) {
            MIG_LOG_AS(pCtx, HxNbdMsgError, MIG_FN_TRANSFER,
                       "Can't alloc memory");
        } else {
            struct relay rl;
            relay_init(&rl, pCtx, read_script, nullptr, 0, MIG_FN_READ_SCRIPT);
            pid = runscript_parallel(pCtx, cmd.argv, tool_envp, &rl);
        }
        if (pid < 0) {
            MIG_LOG_AS(pCtx, HxNbdMsgInfo, MIG_FN_TRANSFER,
                       MIG_MSG_DIMG_START_FAILED);
            return false;
        }
        copy_proc &c = copies[(*started)++];
        c.pid = pid;
        c.watch.reset(watch_program(pid));
    }
    return true;
}

// Converts the root disk in the foreground, its markers reported.
bool convert_root(PHXNBD_MIG_CTX pCtx, const char *snap)
{
    const HXNBD_MIG_DISK_INFO *root = &pCtx->diskInfo[0];
    tool_cmd cmd;
    bool ok = false;
    if (!cmd_xfer(&cmd, root->dstUsed >> 10, snap, pCtx->srcId, root->ip_addr,
                  root->port))
        MIG_LOG_AS(pCtx, HxNbdMsgError, MIG_FN_TRANSFER, "Can't alloc memory");
    else
        ok = run_program(pCtx, cmd.argv, 1) != 0;
    if (!ok)
        MIG_LOG_AS(pCtx, HxNbdMsgInfo, MIG_FN_TRANSFER,
                   MIG_MSG_MIGRATION_FAILED);
    return ok;
}

// Collects every copy that was started; false when any of them failed.
bool collect_copies(PHXNBD_MIG_CTX pCtx, const copy_proc *copies,
                    unsigned int started)
{
    bool ok = true;
    for (unsigned int i = 0; i < started; i++)
        if (!reap_copy(pCtx, copies[i]))
            ok = false;
    return ok;
}

} // namespace

HXNBD_EXPORT BOOL hxNbdMigTransfer(PHXNBD_MIG_CTX pCtx)
{
    if (pCtx == nullptr)
        return 0;
    // Only what this context's query found is ever read: not a table that
    // another context's query or release has changed since.
    if (pCtx->diskInfo == nullptr || !table_holds_query(pCtx)) {
        MIG_LOG(pCtx, HxNbdMsgError, "API is misused");
        return 0;
    }
    for (unsigned int i = 0; i <= pCtx->dimgCount; i++) {
        if (pCtx->diskInfo[i].ip_addr == nullptr) {
            MIG_LOG(pCtx, HxNbdMsgError, "No NBD endpoint set for disk %c",
                    (char)pCtx->diskInfo[i].drive);
            return 0;
        }
    }

    MIG_LOG(pCtx, HxNbdMsgInfo, MIG_MSG_MIGRATION_STARTED);

    char snap[UUID_TEXT_LEN + 1];
    if (!new_snapshot_uuid(pCtx, snap))
        return 0;
    if (!do_snapshot(pCtx, snap, 0))
        return 0;
    mig_progress(pCtx, HxNbdConnect);

    // While copies run, their ends must stay ours to collect: a host that
    // ignores SIGCHLD or reaps in a handler would take them away.
    saved_sigaction chld(SIGCHLD, sigchld_default());
    if (!chld.ok()) {
        MIG_LOG(pCtx, HxNbdMsgError, "sigaction() failed");
        (void)do_snapshot(pCtx, snap, 1);
        return 0;
    }

    // Every copy that was started is collected before the snapshot goes.
    copy_proc copies[MULTI_DIMGS_MAX];
    unsigned int started = 0;
    BOOL result =
        start_copies(pCtx, snap, copies, &started) && convert_root(pCtx, snap);
    if (!collect_copies(pCtx, copies, started))
        result = 0;
    chld.restore();

    if (result)
        MIG_LOG(pCtx, HxNbdMsgInfo, MIG_MSG_MIGRATION_FINISHED);
    (void)do_snapshot(pCtx, snap, 1);
    return result;
}

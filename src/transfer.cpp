// The migration run: snapshot, one parallel copy per additional disk, the
// conversion of the root disk, the verdicts of the copies, and the
// deletion of the snapshot.

#include "libhxnbdmig_internal.h"
#include "posix_raii.h"
#include "tools.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int do_snapshot(PHXNBD_MIG_CTX pCtx, const char *uuid, int del)
{
    tool_cmd cmd;
    char buf[1024];
    buf[0] = '\0';
    cmd_snapshot(&cmd, uuid, pCtx->srcId, del != 0);
    if (!runscript(pCtx, cmd.argv, tool_envp, read_script, 0, buf,
                   sizeof buf)) {
        MIG_LOG(pCtx, HxNbdMsgError,
                del ? "Failed to delete snapshot"
                    : "Failed to create snapshot");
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
        MIG_LOG_AS(pCtx, HxNbdMsgError, "hxNbdMigTransfer", "Can't open %s",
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
        MIG_LOG_AS(pCtx, HxNbdMsgError, "hxNbdMigTransfer",
                   "Failed to read UUID from %s", KERNEL_UUID_FILE);
        return false;
    }
    text[36] = '\0';
    file.reset();
    snprintf(snap, UUID_TEXT_LEN + 1, "{%s}", text);
    return true;
}

// Waits for one parallel copy and judges its end; false on any failure.
bool reap_copy(PHXNBD_MIG_CTX pCtx, pid_t pid)
{
    int status = 0;
    if (wait_for(pid, &status) < 0) {
        MIG_LOG_AS(pCtx, HxNbdMsgError, "hxNbdMigTransfer",
                   "Error in waitpid()");
        return false;
    }
    if (WIFSIGNALED(status)) {
        MIG_LOG_AS(pCtx, HxNbdMsgError, "hxNbdMigTransfer",
                   "%d process got signal %d", (int)pid, WTERMSIG(status));
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        MIG_LOG_AS(pCtx, HxNbdMsgError, "hxNbdMigTransfer",
                   "Failed %d, exitcode=%d", (int)pid, WEXITSTATUS(status));
        return false;
    }
    return true;
}

} // namespace

HXNBD_EXPORT BOOL hxNbdMigTransfer(PHXNBD_MIG_CTX pCtx)
{
    if (pCtx == nullptr)
        return 0;
    if (pCtx->diskInfo == nullptr) {
        MIG_LOG(pCtx, HxNbdMsgError, "API is misused");
        return 0;
    }
    const unsigned int copies = multi_dimgs_count;
    for (unsigned int i = 0; i <= copies; i++) {
        if (pCtx->diskInfo[i].ip_addr == nullptr) {
            MIG_LOG(pCtx, HxNbdMsgError, "No NBD endpoint set for disk %c",
                    (char)pCtx->diskInfo[i].drive);
            return 0;
        }
    }

    MIG_LOG(pCtx, HxNbdMsgInfo, "Migration started");

    char snap[UUID_TEXT_LEN + 1];
    if (!new_snapshot_uuid(pCtx, snap))
        return 0;
    if (!do_snapshot(pCtx, snap, 0))
        return 0;
    mig_progress(pCtx, HxNbdConnect);

    char buf[1024];
    buf[0] = '\0';
    pid_t pids[MULTI_DIMGS_MAX];
    unsigned int started = 0;
    bool start_failed = false;

    // While copies run, their ends must stay ours to collect: a host that
    // ignores SIGCHLD or reaps in a handler would take them away.
    struct sigaction dfl {
    };
    sigemptyset(&dfl.sa_mask);
    dfl.sa_handler = SIG_DFL;
    dfl.sa_flags = SA_NOCLDSTOP;
    saved_sigaction chld(SIGCHLD, dfl);
    if (!chld.ok()) {
        MIG_LOG(pCtx, HxNbdMsgError, "sigaction() failed");
        (void)do_snapshot(pCtx, snap, 1);
        return 0;
    }

    for (unsigned int i = 0; i < copies; i++) {
        const HXNBD_MIG_DISK_INFO *d = &pCtx->diskInfo[i + 1];
        tool_cmd cmd;
        int pid = -1;
        if (!cmd_xfer_multidisk(&cmd, d->size >> 10, multi_dimgs[i].uuid, snap,
                                pCtx->srcId, d->ip_addr, d->port))
            MIG_LOG(pCtx, HxNbdMsgError, "Can't alloc memory");
        else
            pid = runscript_parallel(pCtx, cmd.argv, tool_envp, read_script,
                                     buf, sizeof buf);
        if (pid < 0) {
            MIG_LOG(pCtx, HxNbdMsgInfo, "Migration additional dimg failed");
            start_failed = true;
            break;
        }
        pids[started++] = pid;
    }

    BOOL result = 0;
    if (!start_failed) {
        const HXNBD_MIG_DISK_INFO *root = &pCtx->diskInfo[0];
        tool_cmd cmd;
        if (!cmd_xfer(&cmd, root->dstUsed >> 10, snap, pCtx->srcId,
                      root->ip_addr, root->port))
            MIG_LOG(pCtx, HxNbdMsgError, "Can't alloc memory");
        else
            result = runscript(pCtx, cmd.argv, tool_envp, read_script, 1, buf,
                               sizeof buf);
        if (!result)
            MIG_LOG(pCtx, HxNbdMsgInfo, "Migration failed");
    }

    // Every copy that was started is collected before the snapshot goes.
    for (unsigned int i = 0; i < started; i++) {
        if (!reap_copy(pCtx, pids[i]))
            result = 0;
    }
    chld.restore();

    if (result)
        MIG_LOG(pCtx, HxNbdMsgInfo, "Migration finished");
    (void)do_snapshot(pCtx, snap, 1);
    return result;
}

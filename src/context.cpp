// The migration context and the entry points that create, complete and
// release it.

#include "libhxnbdmig_internal.h"
#include "tools.h"

#include <stdlib.h>

// These checks fix the layout of what crosses the library boundary; a change of type or order
// fails the build instead of shifting fields for a host built against the old layout. The drive
// takes 4 bytes, and 4 of padding bring size to offset 8.
static_assert(sizeof(HXNBD_MIG_MSG_TYPE) == 4, "severity is 4 bytes");
static_assert(sizeof(HXNBD_MIG_STAGE) == 4, "stage is 4 bytes");
static_assert(sizeof(wchar_t) == 4, "drive is 4 bytes");
static_assert(offsetof(HXNBD_MIG_DISK_INFO, drive) == 0);
static_assert(offsetof(HXNBD_MIG_DISK_INFO, size) == 8);
static_assert(offsetof(HXNBD_MIG_DISK_INFO, srcUsed) == 16);
static_assert(offsetof(HXNBD_MIG_DISK_INFO, dstUsed) == 24);
static_assert(offsetof(HXNBD_MIG_DISK_INFO, image) == 32);
static_assert(offsetof(HXNBD_MIG_DISK_INFO, ip_addr) == 40);
static_assert(offsetof(HXNBD_MIG_DISK_INFO, port) == 48);
static_assert(sizeof(HXNBD_MIG_DISK_INFO) == 56);

HXNBD_EXPORT BOOL hxNbdMigInit(unsigned int ctId, HXNBD_MIG_LOG_FN logFn,
                               HXNBD_MIG_PROGRESS_FN progFn, void *customCtx,
                               PHXNBD_MIG_CTX *ppCtx)
{
    // The context and the block its runs read into, in one allocation.
    PHXNBD_MIG_CTX ctx = static_cast<PHXNBD_MIG_CTX>(
        calloc(1, sizeof(struct _HXNBD_MIG_CTX) + RELAY_READ_SIZE));
    if (ctx == nullptr) {
        // No context yet: tell the host through what this call gave us.
        struct _HXNBD_MIG_CTX tmp {
        };
        // The zeroed context has no prepared prefix, so the logger builds one from srcId; it must
        // be set before the message.
        tmp.srcId = ctId;
        tmp.logFn = logFn;
        tmp.progFn = progFn;
        tmp.customCtx = customCtx;
        MIG_LOG(&tmp, HxNbdMsgError, "Can't alloc memory");
        return 0;
    }
    HXNBD_ASSERT(ctId);
    HXNBD_ASSERT(ppCtx);

    ctx->srcId = ctId;
    ctx->logFn = logFn;
    ctx->progFn = progFn;
    ctx->customCtx = customCtx;
    // The block lies right behind the structure and goes with it in the one free(pCtx), so it must
    // not be freed separately.
    ctx->block = reinterpret_cast<char *>(ctx + 1);
    // Formats srcId into the stored prefix, so it has to follow the assignment above and come
    // before the first message.
    mig_set_prefix(ctx);
    *ppCtx = ctx;
    MIG_LOG(ctx, HxNbdMsgInfo, "migration context created");
    return 1;
}

// Ignores its context and reports success.
HXNBD_EXPORT BOOL hxNbdMigComplete(PHXNBD_MIG_CTX)
{
    return 1;
}

HXNBD_EXPORT void hxNbdMigSupportFormatted(void) {}

HXNBD_EXPORT void hxNbdMigRelease(PHXNBD_MIG_CTX pCtx, int removeContainer)
{
    if (pCtx == nullptr)
        return;
    if (removeContainer) {
        MIG_LOG(pCtx, HxNbdMsgInfo, "Removing container...");
        tool_cmd cmd;
        cmd_dropsrc(&cmd, pCtx->srcId);
        // A container that cannot be removed is only logged; the release goes on.
        if (!run_program(pCtx, cmd.argv, 1))
            MIG_LOG(pCtx, HxNbdMsgError, "Failed to remove container...");
    }
    // This is the array that hxNbdMigQueryDiskInfo handed to the host, whose pointer to it ends
    // here.
    free(pCtx->diskInfo);
    pCtx->diskInfo = nullptr;
    // The table belongs to the process and not to the context; 0 empties it entirely.
    drop_multidisk_from(0);
    MIG_LOG(pCtx, HxNbdMsgInfo, "migration context released");
    // The last callback. Both it and the message before it read the context, so they have to come
    // before the free.
    mig_progress(pCtx, HxNbdDisconnect);
    free(pCtx);
}

/*
 * libhxnbdmig: turns an operating-system container into the disks of a
 * virtual machine reachable as NBD endpoints.
 *
 * The host loads libhxnbdmig.so.0 and calls, for one migration:
 *   hxNbdMigInit, hxNbdMigQueryDiskInfo, (fill ip_addr/port of every disk),
 *   hxNbdMigTransfer, hxNbdMigComplete, hxNbdMigRelease.
 *
 * This header is valid C and C++.
 */
#ifndef LIBHXNBDMIG_H
#define LIBHXNBDMIG_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;

/* Opaque migration context. */
typedef struct _HXNBD_MIG_CTX *PHXNBD_MIG_CTX;

/* Severity of a log message. */
typedef enum _HXNBD_MIG_MSG_TYPE {
    HxNbdMsgDbg = 0,
    HxNbdMsgInfo = 1,
    HxNbdMsgWarning = 2,
    HxNbdMsgError = 3
} HXNBD_MIG_MSG_TYPE;

/* Stage reported through the progress callback. */
typedef enum _HXNBD_MIG_STAGE {
    HxNbdSrcLock = 0,
    HxNbdSrcQuery = 1,
    HxNbdConnect = 2,
    HxNbdSrcClone = 3,
    HxNbdSrcUnlock = 4,
    HxNbdDstMount = 5,
    HxNbdDstPrepare = 6,
    HxNbdDstRegRestore = 7,
    HxNbdDstRegUnlink = 8,
    HxNbdDstUmount = 9,
    HxNbdDstCleanup = 10,
    HxNbdDisconnect = 11,
    HxNbdDownloadPackages = 12,
    HxNbdInstallPackages = 13
} HXNBD_MIG_STAGE;

/*
 * Log callback: cookie, severity, function, source file, line, message,
 * errno at the time of the message.  The message is NUL-terminated 8-bit
 * text (at most 1023 characters) although the parameter is declared as a
 * wide string.  The pointers are valid only during the call.  The callback
 * is also called from forked copies of the host process: write to an
 * already open descriptor rather than to buffered streams.
 */
typedef void (*HXNBD_MIG_LOG_FN)(void *customCtx, HXNBD_MIG_MSG_TYPE msgType,
                                 const char *function, const char *file,
                                 unsigned int line, const wchar_t *message,
                                 unsigned int code);

/* Progress callback: cookie, stage, value (always 0). The result is ignored. */
typedef BOOL (*HXNBD_MIG_PROGRESS_FN)(void *customCtx, HXNBD_MIG_STAGE stage,
                                      uint64_t value);

/* One disk of the migration; the library hands out an array, root disk first.
 */
typedef struct __HXNBD_MIG_DISK_INFO {
    wchar_t drive;    /* '1' for the root disk, '2'..'5' for additional disks */
    uint64_t size;    /* size of the disk in bytes */
    uint64_t srcUsed; /* bytes in use on the source */
    uint64_t dstUsed; /* bytes needed on the destination */
    void *image;      /* unused by the library, left null */
    const char *ip_addr; /* NBD endpoint address, set by the host */
    uint16_t port;       /* NBD endpoint TCP port, set by the host */
} HXNBD_MIG_DISK_INFO, *PHXNBD_MIG_DISK_INFO;

BOOL hxNbdMigInit(unsigned int ctId, HXNBD_MIG_LOG_FN logFn,
                  HXNBD_MIG_PROGRESS_FN progFn, void *customCtx,
                  PHXNBD_MIG_CTX *ppCtx);
BOOL hxNbdMigQueryDiskInfo(PHXNBD_MIG_CTX pCtx, PHXNBD_MIG_DISK_INFO *ppInfo,
                           unsigned int *pInfoSz);
BOOL hxNbdMigTransfer(PHXNBD_MIG_CTX pCtx);
BOOL hxNbdMigComplete(PHXNBD_MIG_CTX pCtx);
void hxNbdMigRelease(PHXNBD_MIG_CTX pCtx, int removeContainer);
void hxNbdMigSupportFormatted(void);

#ifdef __cplusplus
}
#endif

#endif /* LIBHXNBDMIG_H */

// Log messages and progress stages for the host's callbacks, and the
// recognition of the progress markers that the conversion scripts print.

#include "libhxnbdmig_internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MIG_MSG_SIZE 1024

namespace {

// Writes "nbdmig[%u] " for `id` at `msg` and returns its length; the same
// text snprintf makes, without interpreting a format for every message.
int put_prefix(char *msg, unsigned int id)
{
    char digits[10];
    int k = 0;
    do {
        digits[k++] = (char)('0' + id % 10);
        id /= 10;
    } while (id != 0);
    memcpy(msg, "nbdmig[", 7);
    int n = 7;
    while (k > 0)
        msg[n++] = digits[--k];
    msg[n++] = ']';
    msg[n++] = ' ';
    return n;
}

} // namespace

void mig_log(PHXNBD_MIG_CTX pCtx, HXNBD_MIG_MSG_TYPE msgType,
             const char *function, const char *file, unsigned int line,
             unsigned int code, const char *fmt, ...)
{
    if (pCtx->logFn == nullptr)
        return;

    // Keep errno as the caller had it: logging must not disturb the code
    // that logs.
    int saved_errno = errno;
    char *msg = static_cast<char *>(malloc(MIG_MSG_SIZE));
    if (msg == nullptr) {
        errno = saved_errno;
        return;
    }

    int n = put_prefix(msg, pCtx->srcId);
    va_list ap;
    va_start(ap, fmt);
    if (fmt[0] == '%' && fmt[1] == 's' && fmt[2] == '\0') {
        // A relayed line: copied, cut at the same place as by the format.
        const char *text = va_arg(ap, const char *);
        size_t k = strnlen(text != nullptr ? text : "(null)",
                           (size_t)(MIG_MSG_SIZE - 1 - n));
        memcpy(msg + n, text != nullptr ? text : "(null)", k);
        msg[n + k] = '\0';
    } else if (vsnprintf(msg + n, MIG_MSG_SIZE - n, fmt, ap) < 0) {
        msg[n] = '\0';
    }
    va_end(ap);

    pCtx->logFn(pCtx->customCtx, msgType, function, file, line,
                reinterpret_cast<const wchar_t *>(msg), code);
    free(msg);
    errno = saved_errno;
}

void mig_progress(PHXNBD_MIG_CTX pCtx, HXNBD_MIG_STAGE stage)
{
    if (pCtx->progFn != nullptr)
        (void)pCtx->progFn(pCtx->customCtx, stage, 0);
}

namespace {

struct marker {
    const char *text;
    HXNBD_MIG_STAGE stage;
};

// Searched in this order; the first marker found on a line decides.
constexpr marker progress_markers[] = {
    {"xfermig: Checking packages availability", HxNbdDownloadPackages},
    {"xfermig: Connecting to NBD", HxNbdDstMount},
    {"xfermig: Writing GRUB to NBD (stage1)", HxNbdDstPrepare},
    {"xfermig: Copying data, take a while...", HxNbdDstRegUnlink},
    {"xfermig: Installing packages...", HxNbdInstallPackages},
    {"xfermig: Unmounting NBD", HxNbdDstUmount},
};

} // namespace

namespace {

// Whether `line` holds "xfermig: ", the text every marker starts with.
// Most lines do not; looking for its first character first costs one
// vector scan of such a line, where a general substring search costs far
// more for every line of a chatty program.
bool has_marker_head(const char *line)
{
    static const char head[] = "xfermig: ";
    for (const char *p = strchr(line, 'x'); p != nullptr;
         p = strchr(p + 1, 'x')) {
        if (strncmp(p, head, sizeof head - 1) == 0)
            return true;
    }
    return false;
}

} // namespace

void read_progress(PHXNBD_MIG_CTX pCtx, const char *buf)
{
    if (!has_marker_head(buf))
        return;
    for (const marker &m : progress_markers) {
        if (strstr(buf, m.text) != nullptr) {
            mig_progress(pCtx, m.stage);
            return;
        }
    }
}

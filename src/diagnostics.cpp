// Log messages and progress stages for the host's callbacks, and the
// recognition of the progress markers that the conversion scripts print.

#include "libhxnbdmig_internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MIG_MSG_SIZE 1024

namespace
{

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

namespace
{

// A message buffer with the prefix already in it, or null when there is no
// callback or no memory; `*n` is the prefix's length.
char *begin_message(PHXNBD_MIG_CTX pCtx, int *n)
{
    if (pCtx->logFn == nullptr)
        return nullptr;
    char *msg = static_cast<char *>(malloc(MIG_MSG_SIZE));
    if (msg != nullptr)
        *n = put_prefix(msg, pCtx->srcId);
    return msg;
}

void send_message(PHXNBD_MIG_CTX pCtx, HXNBD_MIG_MSG_TYPE msgType,
                  const char *function, const char *file, unsigned int line,
                  unsigned int code, char *msg)
{
    pCtx->logFn(pCtx->customCtx, msgType, function, file, line,
                reinterpret_cast<const wchar_t *>(msg), code);
    free(msg);
}

} // namespace

void mig_log(PHXNBD_MIG_CTX pCtx, HXNBD_MIG_MSG_TYPE msgType,
             const char *function, const char *file, unsigned int line,
             unsigned int code, const char *fmt, ...)
{
    // Keep errno as the caller had it: logging must not disturb the code
    // that logs.
    int saved_errno = errno;
    int n = 0;
    char *msg = begin_message(pCtx, &n);
    if (msg != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        if (vsnprintf(msg + n, MIG_MSG_SIZE - n, fmt, ap) < 0)
            msg[n] = '\0';
        va_end(ap);
        send_message(pCtx, msgType, function, file, line, code, msg);
    }
    errno = saved_errno;
}

void mig_log_text(PHXNBD_MIG_CTX pCtx, HXNBD_MIG_MSG_TYPE msgType,
                  const char *function, const char *file, unsigned int line,
                  unsigned int code, const char *text, size_t len)
{
    int saved_errno = errno;
    int n = 0;
    char *msg = begin_message(pCtx, &n);
    if (msg != nullptr) {
        // The text is copied and cut where the format "%s" would cut it.
        if (len > (size_t)(MIG_MSG_SIZE - 1 - n))
            len = (size_t)(MIG_MSG_SIZE - 1 - n);
        memcpy(msg + n, text, len);
        msg[(size_t)n + len] = '\0';
        send_message(pCtx, msgType, function, file, line, code, msg);
    }
    errno = saved_errno;
}

void mig_progress(PHXNBD_MIG_CTX pCtx, HXNBD_MIG_STAGE stage)
{
    if (pCtx->progFn != nullptr)
        (void)pCtx->progFn(pCtx->customCtx, stage, 0);
}

namespace
{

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

namespace
{

// Whether the line of `len` bytes holds "xfermig: ", the text every
// marker starts with.  Most lines do not; looking for its first character
// costs one vector scan of such a line, where a general substring search
// costs far more for every line of a chatty program.
bool has_marker_head(const char *line, size_t len)
{
    static const char head[] = "xfermig: ";
    const size_t hlen = sizeof head - 1;
    if (len < hlen)
        return false;
    const char *last = line + len - hlen;
    for (const char *p = line; p <= last; p++) {
        p = static_cast<const char *>(memchr(p, 'x', (size_t)(last - p) + 1));
        if (p == nullptr)
            return false;
        if (memcmp(p, head, hlen) == 0)
            return true;
    }
    return false;
}

} // namespace

void read_progress(PHXNBD_MIG_CTX pCtx, const char *buf)
{
    read_progress_text(pCtx, buf, strlen(buf));
}

void read_progress_text(PHXNBD_MIG_CTX pCtx, const char *buf, size_t len)
{
    if (!has_marker_head(buf, len))
        return;
    for (const marker &m : progress_markers) {
        if (strstr(buf, m.text) != nullptr) {
            mig_progress(pCtx, m.stage);
            return;
        }
    }
}

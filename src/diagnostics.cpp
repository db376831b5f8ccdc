// Log messages and progress stages for the host's callbacks, and the
// recognition of the progress markers that the conversion scripts print.

#include "libhxnbdmig_internal.h"
#include "scan.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#define MIG_MSG_SIZE 1024

namespace
{

// Writes "nbdmig[%u] " for `id` at `out` and returns its length; the same
// text snprintf makes.
unsigned int put_prefix(char *out, unsigned int id)
{
    char digits[10];
    int k = 0;
    do {
        digits[k++] = (char)('0' + id % 10);
        id /= 10;
    } while (id != 0);
    memcpy(out, "nbdmig[", 7);
    unsigned int n = 7;
    while (k > 0)
        out[n++] = digits[--k];
    out[n++] = ']';
    out[n++] = ' ';
    return n;
}

// Starts a message in `msg` (MIG_MSG_SIZE bytes, the caller's own) with
// the context's prefix and returns the prefix's length.  Messages are
// built in the caller's frame, so none is ever lost for lack of memory and
// logging allocates nothing, not even in a child between fork and exec.
unsigned int begin_message(PHXNBD_MIG_CTX pCtx, char *msg)
{
    if (pCtx->prefixLen != 0) {
        // The whole array, a copy of fixed size; the text overwrites what
        // lies behind the prefix.
        memcpy(msg, pCtx->prefix, sizeof pCtx->prefix);
        return pCtx->prefixLen;
    }
    return put_prefix(msg, pCtx->srcId);
}

} // namespace

void mig_set_prefix(PHXNBD_MIG_CTX pCtx)
{
    pCtx->prefixLen = put_prefix(pCtx->prefix, pCtx->srcId);
}

unsigned int mig_text_room(PHXNBD_MIG_CTX pCtx)
{
    char scratch[24];
    unsigned int n = pCtx->prefixLen != 0 ? pCtx->prefixLen
                                          : put_prefix(scratch, pCtx->srcId);
    return MIG_MSG_SIZE - 1 - n;
}

void mig_log(PHXNBD_MIG_CTX pCtx, HXNBD_MIG_MSG_TYPE msgType,
             const char *function, const char *file, unsigned int line,
             unsigned int code, const char *fmt, ...)
{
    if (pCtx->logFn == nullptr)
        return;
    // Keep errno as the caller had it: logging must not disturb the code
    // that logs.
    int saved_errno = errno;
    char msg[MIG_MSG_SIZE];
    unsigned int n = begin_message(pCtx, msg);
    va_list ap;
    va_start(ap, fmt);
    if (vsnprintf(msg + n, MIG_MSG_SIZE - n, fmt, ap) < 0)
        msg[n] = '\0';
    va_end(ap);
    pCtx->logFn(pCtx->customCtx, msgType, function, file, line,
                reinterpret_cast<const wchar_t *>(msg), code);
    errno = saved_errno;
}

void mig_log_text(PHXNBD_MIG_CTX pCtx, HXNBD_MIG_MSG_TYPE msgType,
                  const char *function, const char *file, unsigned int line,
                  const char *text, size_t len)
{
    if (pCtx->logFn == nullptr)
        return;
    int saved_errno = errno;
    const unsigned int code = (unsigned int)saved_errno;
    char msg[MIG_MSG_SIZE];
    unsigned int n = begin_message(pCtx, msg);
    // The text is copied and cut where the format "%s" would cut it.
    if (len > MIG_MSG_SIZE - 1 - n)
        len = MIG_MSG_SIZE - 1 - n;
    memcpy(msg + n, text, len);
    msg[n + len] = '\0';
    pCtx->logFn(pCtx->customCtx, msgType, function, file, line,
                reinterpret_cast<const wchar_t *>(msg), code);
    errno = saved_errno;
}

void mig_progress(PHXNBD_MIG_CTX pCtx, HXNBD_MIG_STAGE stage)
{
    if (pCtx->progFn != nullptr)
        (void)pCtx->progFn(pCtx->customCtx, stage, 0);
}

namespace
{

// Every marker starts with this head.
constexpr char HEAD[] = "xfermig: ";
constexpr size_t HEAD_LEN = sizeof HEAD - 1;

struct marker {
    const char *tail; // the marker behind the head
    size_t len;
    HXNBD_MIG_STAGE stage;
};

#define MARKER(text, stage)                                                    \
    {                                                                          \
        text, sizeof text - 1, stage                                           \
    }

// The markers, "xfermig: " followed by these texts, in the order of the
// table: when a line holds several, the first row decides.
constexpr marker progress_markers[] = {
    MARKER("Checking packages availability", HxNbdDownloadPackages),
    MARKER("Connecting to NBD", HxNbdDstMount),
    MARKER("Writing GRUB to NBD (stage1)", HxNbdDstPrepare),
    MARKER("Copying data, take a while...", HxNbdDstRegUnlink),
    MARKER("Installing packages...", HxNbdInstallPackages),
    MARKER("Unmounting NBD", HxNbdDstUmount),
};
constexpr int MARKER_ROWS =
    (int)(sizeof progress_markers / sizeof progress_markers[0]);

#undef MARKER

// The row of the marker that starts at `p` (just behind a head) when it
// is above row `best`, else `best`; `left` bytes of the line follow `p`.
int marker_at(const char *p, size_t left, int best)
{
    for (int row = 0; row < best; row++) {
        const marker &m = progress_markers[row];
        if (m.len <= left && p[0] == m.tail[0] && memcmp(p, m.tail, m.len) == 0)
            return row;
    }
    return best;
}

// Whether the head starts at `p`; `p[0]` and `p[8]` already match.
bool head_at(const char *p)
{
    return memcmp(p + 1, HEAD + 1, 7) == 0;
}

} // namespace

void read_progress(PHXNBD_MIG_CTX pCtx, const char *buf)
{
    read_progress_text(pCtx, buf, strlen(buf));
}

namespace
{

// The row of the first marker in table order that the `len` bytes at
// `buf` hold, or MARKER_ROWS; NUL bytes are taken as any other.
int find_marker(const char *buf, size_t len)
{
    int best = MARKER_ROWS;
    // Every place where a head fits, window by window.
    for (size_t w = 0; w + HEAD_LEN <= len; w += SCAN_WINDOW) {
        uint64_t nl, heads;
        scan_window(buf, len, w, &nl, &heads);
        while (heads != 0) {
            // A head's blank is inside the line, so the head fits.
            size_t p = w + (size_t)__builtin_ctzll(heads);
            heads &= heads - 1;
            if (head_at(buf + p)) {
                best = marker_at(buf + p + HEAD_LEN, len - p - HEAD_LEN, best);
                if (best == 0)
                    return 0;
            }
        }
    }
    return best;
}

} // namespace

// The search costs the same per byte whatever the line holds: 64 places
// are tested at once for the head's first and last characters, so a line
// full of any one character yields no candidates; only where both match
// are the seven between compared, and a head found is followed by one
// comparison per row above the best found so far.  The line is a C
// string: a marker behind a NUL byte does not count, which is looked at
// only on the rare line that holds a marker.
void read_progress_text(PHXNBD_MIG_CTX pCtx, const char *buf, size_t len)
{
    int best = find_marker(buf, len);
    if (best == MARKER_ROWS)
        return;
    const char *nul = static_cast<const char *>(memchr(buf, '\0', len));
    if (nul != nullptr) {
        best = find_marker(buf, (size_t)(nul - buf));
        if (best == MARKER_ROWS)
            return;
    }
    mig_progress(pCtx, progress_markers[best].stage);
}

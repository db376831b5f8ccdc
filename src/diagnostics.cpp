// Log messages and progress stages for the host's callbacks, and the
// recognition of the progress markers that the conversion scripts print.

#include "libhxnbdmig_internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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
        memcpy(msg, pCtx->prefix, pCtx->prefixLen);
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
                  unsigned int code, const char *text, size_t len)
{
    if (pCtx->logFn == nullptr)
        return;
    int saved_errno = errno;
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

// Whether the head starts at `p`; `p[0]`, `p[7]` and `p[8]` already match.
bool head_at(const char *p)
{
    return memcmp(p + 1, HEAD + 1, 6) == 0;
}

} // namespace

void read_progress(PHXNBD_MIG_CTX pCtx, const char *buf)
{
    read_progress_text(pCtx, buf, strlen(buf));
}

// The search costs the same per byte whatever the line holds: blocks of 16
// bytes are tested at once for the head's first character and its last
// two (":" and " " eight bytes on), so a line full of one of them yields
// no candidates; only where all three match are the six letters between
// compared, and a head found is followed by one comparison per row.
void read_progress_text(PHXNBD_MIG_CTX pCtx, const char *buf, size_t len)
{
    if (len < HEAD_LEN)
        return;
    const size_t last = len - HEAD_LEN; // the last place a head can start
    int best = MARKER_ROWS;
    size_t i = 0;
#ifdef __SSE2__
    const __m128i first = _mm_set1_epi8('x');
    const __m128i colon = _mm_set1_epi8(':');
    const __m128i blank = _mm_set1_epi8(' ');
    for (; i + 16 <= last + 1; i += 16) {
        const char *p = buf + i;
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 7));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8));
        unsigned bits = (unsigned)_mm_movemask_epi8(_mm_and_si128(
            _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, colon)),
            _mm_cmpeq_epi8(c, blank)));
        // The line is a C string: nothing behind a NUL byte counts.
        unsigned nul =
            (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(a, _mm_setzero_si128()));
        if (nul != 0)
            bits &= (nul & (0u - nul)) - 1;
        while (bits != 0) {
            size_t at = i + (size_t)__builtin_ctz(bits);
            bits &= bits - 1;
            if (!head_at(buf + at))
                continue;
            best = marker_at(buf + at + HEAD_LEN, len - at - HEAD_LEN, best);
            if (best == 0)
                break;
        }
        if (best == 0 || nul != 0)
            break;
    }
    if (i + 16 <= last + 1)
        i = last + 1; // stopped at a NUL or at the first row: done
#endif
    for (; i <= last && best != 0; i++) {
        const char *p = buf + i;
        if (p[0] == '\0')
            break;
        if (p[0] != 'x' || p[7] != ':' || p[8] != ' ' || !head_at(p))
            continue;
        best = marker_at(p + HEAD_LEN, len - i - HEAD_LEN, best);
    }
    if (best < MARKER_ROWS)
        mig_progress(pCtx, progress_markers[best].stage);
}

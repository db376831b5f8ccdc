// Disk discovery: the calculator's summary line and listing of additional
// disk images, the process-wide table of those images, and the disk array
// handed to the host.

#include "libhxnbdmig_internal.h"
#include "tools.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

HXNBD_MIG_DIMGS multi_dimgs[MULTI_DIMGS_MAX];
unsigned int multi_dimgs_count;

namespace
{

// Sizes are in KiB and become bytes by a shift of 10 bits: anything from
// 2^54 KiB on would not fit in 64 bits.
constexpr uint64_t KIB_LIMIT = 1ULL << 54;

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
           c == '\r';
}

const char *skip_blanks(const char *p)
{
    while (is_blank(*p))
        p++;
    return p;
}

// Takes a group of up to `width` non-blank characters after optional
// blanks, as "%<width>s" does.  At least one character must be there.
bool take_group(const char **p, size_t width, char *out)
{
    const char *s = skip_blanks(*p);
    size_t n = 0;
    while (n < width && s[n] != '\0' && !is_blank(s[n])) {
        out[n] = s[n];
        n++;
    }
    if (n == 0)
        return false;
    out[n] = '\0';
    *p = s + n;
    return true;
}

bool take_char(const char **p, char c)
{
    if (**p != c)
        return false;
    (*p)++;
    return true;
}

} // namespace

// An unsigned decimal number of KiB after optional blanks, as "%llu" reads
// it, but with no sign and below KIB_LIMIT.
bool parse_kib(const char **p, uint64_t *out)
{
    const char *s = skip_blanks(*p);
    if (*s < '0' || *s > '9')
        return false;
    uint64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        unsigned d = (unsigned)(*s - '0');
        if (v > (KIB_LIMIT - 1 - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *out = v;
    *p = s;
    return true;
}

// "disksizer: %llu:%llu:%llu"
bool parse_summary(const char *line, uint64_t *srcUsed, uint64_t *dstUsed,
                   uint64_t *size)
{
    static const char head[] = "disksizer:";
    if (strncmp(line, head, sizeof head - 1) != 0)
        return false;
    const char *p = line + sizeof head - 1;
    uint64_t a, b, c;
    if (!parse_kib(&p, &a) || !take_char(&p, ':') || !parse_kib(&p, &b) ||
        !take_char(&p, ':') || !parse_kib(&p, &c))
        return false;
    *srcUsed = a;
    *dstUsed = b;
    *size = c;
    return true;
}

// "{%8s-%4s-%4s-%4s-%12s}: %llu", the UUID rebuilt as "{%s-%s-%s-%s-%s}".
bool parse_listing(const char *line, char uuid[UUID_TEXT_LEN + 1],
                   uint64_t *size)
{
    static const size_t widths[5] = {8, 4, 4, 4, 12};
    char group[5][13];
    const char *p = line;
    if (!take_char(&p, '{'))
        return false;
    for (int i = 0; i < 5; i++) {
        if (i > 0 && !take_char(&p, '-'))
            return false;
        if (!take_group(&p, widths[i], group[i]))
            return false;
    }
    if (!take_char(&p, '}') || !take_char(&p, ':'))
        return false;
    uint64_t kib;
    if (!parse_kib(&p, &kib))
        return false;
    // A group shorter than its width ends at a blank or at the end of the
    // line, where the literal behind it cannot match; so every group here
    // has its full width and the text is exactly UUID_TEXT_LEN characters,
    // the same as "{%s-%s-%s-%s-%s}" of the groups.
    char *u = uuid;
    *u++ = '{';
    for (int i = 0; i < 5; i++) {
        if (i > 0)
            *u++ = '-';
        memcpy(u, group[i], widths[i]);
        u += widths[i];
    }
    *u++ = '}';
    *u = '\0';
    *size = kib;
    return true;
}

bool scan_multidisk(PHXNBD_MIG_CTX pCtx, const char *buf)
{
    char text[UUID_TEXT_LEN + 1];
    uint64_t size;
    if (!parse_listing(buf, text, &size)) {
        MIG_LOG(pCtx, HxNbdMsgError, "failed to parse QueryDiskInfo result %s",
                buf);
        return false;
    }
    if (multi_dimgs_count >= MULTI_DIMGS_MAX) {
        MIG_LOG(pCtx, HxNbdMsgError,
                "The maximum of additional disks supported: %i",
                MULTI_DIMGS_MAX);
        return false;
    }
    char *uuid = static_cast<char *>(malloc(UUID_TEXT_LEN + 1));
    if (uuid == nullptr) {
        MIG_LOG(pCtx, HxNbdMsgError, "Can't alloc memory");
        return false;
    }
    memcpy(uuid, text, sizeof text);
    multi_dimgs[multi_dimgs_count].uuid = uuid;
    multi_dimgs[multi_dimgs_count].size = size;
    MIG_LOG(pCtx, HxNbdMsgInfo, MIG_MSG_DIMG_QUERIED, uuid,
            (unsigned long long)size);
    multi_dimgs_count++;
    return true;
}

// The relay's owner is a bool: whether the listing has failed.
int read_multidisk(struct relay *rl, const struct relay_line *l)
{
    bool *failed = static_cast<bool *>(rl->owner);
    // The calculator's standard error is read and dropped; nothing is
    // looked at once the listing has failed.
    if (l->err || *failed)
        return *failed;
    // A line longer than one piece is no listing line, whatever its start.
    if (l->cut) {
        MIG_LOG_AS(rl->ctx, HxNbdMsgError, "scan_multidisk",
                   "failed to parse QueryDiskInfo result %s", l->text);
        *failed = true;
        return 1;
    }
    if (!scan_multidisk(rl->ctx, l->text)) {
        *failed = true;
        return 1;
    }
    return 0;
}

// Empties the table from its last entry down to entry `first`.
void drop_multidisk_from(unsigned int first)
{
    while (multi_dimgs_count > first) {
        HXNBD_MIG_DIMGS *d = &multi_dimgs[multi_dimgs_count - 1];
        d->size = 0;
        free(d->uuid);
        d->uuid = nullptr;
        multi_dimgs_count--;
    }
}

bool table_holds_query(PHXNBD_MIG_CTX pCtx)
{
    if (pCtx->dimgCount != multi_dimgs_count)
        return false;
    for (unsigned int i = 0; i < pCtx->dimgCount; i++)
        if (multi_dimgs[i].size != pCtx->dimgSize[i] ||
            strcmp(multi_dimgs[i].uuid, pCtx->dimgUuid[i]) != 0)
            return false;
    return true;
}

namespace
{

// The summary run relays every line and keeps the candidate for the
// summary: the first line that ends in the last read, reads counted as if
// each took at most RELAY_SHORT_READ bytes, so the choice never depends on
// the block size.  A line is taken whole, up to LINE_PIECE_MAX bytes of it,
// however many pieces it was relayed in.
struct summary_state {
    struct {
        char text[LINE_PIECE_MAX + 1];
        size_t len;
    } line[2]; // the start of each stream's current line
    unsigned best_read;
    char best[LINE_PIECE_MAX + 1];
};

int summary_line(struct relay *rl, const struct relay_line *l)
{
    (void)read_script(rl, l);
    auto *st = static_cast<summary_state *>(rl->owner);
    auto &cur = st->line[l->err];
    size_t k = LINE_PIECE_MAX - cur.len;
    if (k > l->len)
        k = l->len;
    memcpy(cur.text + cur.len, l->text, k);
    cur.len += k;
    if (l->cut)
        return 0;
    if (l->read > st->best_read) {
        st->best_read = l->read;
        memcpy(st->best, cur.text, cur.len);
        st->best[cur.len] = '\0';
    }
    cur.len = 0;
    return 0;
}

} // namespace

HXNBD_EXPORT BOOL hxNbdMigQueryDiskInfo(PHXNBD_MIG_CTX pCtx,
                                        PHXNBD_MIG_DISK_INFO *ppInfo,
                                        unsigned int *pInfoSz)
{
    HXNBD_ASSERT(pCtx);
    HXNBD_ASSERT(ppInfo);
    HXNBD_ASSERT(pCtx->srcId);

    if (pCtx->diskInfo != nullptr) {
        MIG_LOG(pCtx, HxNbdMsgError, "API is misused");
        return 0;
    }
    mig_progress(pCtx, HxNbdSrcQuery);

    tool_cmd cmd;
    summary_state summary;
    summary.line[0].len = summary.line[1].len = 0;
    summary.best_read = 0;
    summary.best[0] = '\0';
    struct relay rl;
    relay_init(&rl, pCtx, summary_line, &summary, 0, "read_script");
    cmd_disksizer(&cmd, pCtx->srcId, false);
    if (!runscript(pCtx, cmd.argv, tool_envp, &rl))
        return 0;

    // A failed query takes back the entries it added, so that a retry
    // finds each disk once.  A listing that was not read whole (a bad
    // line, a fifth disk, no memory, a failed read) fails the query: the
    // host must never migrate without a disk the calculator listed.
    const unsigned int first_new = multi_dimgs_count;
    bool listing_failed = false;
    relay_init(&rl, pCtx, read_multidisk, &listing_failed, 0,
               MIG_FN_QUERY_LISTING);
    // The listing is parsed, not logged: its lines need no room for the
    // prefix, and one of up to LINE_PIECE_MAX bytes is a listing line.
    rl.piece = LINE_PIECE_MAX;
    cmd_disksizer(&cmd, pCtx->srcId, true);
    if (!runscript(pCtx, cmd.argv, tool_envp, &rl) || listing_failed ||
        rl.cut_short) {
        drop_multidisk_from(first_new);
        return 0;
    }

    const unsigned int count = multi_dimgs_count + 1;
    PHXNBD_MIG_DISK_INFO info = static_cast<PHXNBD_MIG_DISK_INFO>(
        calloc(count, sizeof(HXNBD_MIG_DISK_INFO)));
    if (info == nullptr) {
        MIG_LOG(pCtx, HxNbdMsgError, "Can't alloc memory");
        drop_multidisk_from(first_new);
        return 0;
    }

    uint64_t srcUsed, dstUsed, size;
    if (!parse_summary(summary.best, &srcUsed, &dstUsed, &size)) {
        MIG_LOG(pCtx, HxNbdMsgError, "failed to parse QueryDiskInfo result %s",
                summary.best);
        free(info);
        drop_multidisk_from(first_new);
        return 0;
    }

    info[0].drive = L'1';
    info[0].size = size << 10;
    info[0].srcUsed = srcUsed << 10;
    info[0].dstUsed = dstUsed << 10;
    for (unsigned int i = 0; i < multi_dimgs_count; i++) {
        info[i + 1].drive = (wchar_t)(L'2' + i);
        info[i + 1].size = multi_dimgs[i].size << 10;
        info[i + 1].srcUsed = multi_dimgs[i].size << 10;
        info[i + 1].dstUsed = multi_dimgs[i].size << 10;
        pCtx->dimgSize[i] = multi_dimgs[i].size;
        memcpy(pCtx->dimgUuid[i], multi_dimgs[i].uuid, UUID_TEXT_LEN + 1);
    }
    pCtx->dimgCount = multi_dimgs_count;
    pCtx->diskInfo = info;
    *ppInfo = info;
    *pInfoSz = count;
    return 1;
}

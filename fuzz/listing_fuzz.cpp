// The calculator's listing of additional disks, as it arrives: a stream cut
// into reads of arbitrary sizes goes through the relay's line assembly, and
// every line it hands on goes to the listing parser.
//
// Properties: the lines are exactly those of the stream cut the plain way,
// whatever the reads; the read each line ends in is the same whether the
// stream comes in one block or in reads of at most 1023 bytes; a cut
// piece is never a listing line (the listing handler refuses it); a line
// is accepted exactly when scanf's reading of
// "{%8s-%4s-%4s-%4s-%12s}: %llu" takes all six fields and the size has no
// sign and is below 2^54 KiB; an accepted line stores the five groups
// rebuilt as "{%s-%s-%s-%s-%s}", 38 characters in braces, and the size
// printed.

#include "fuzz_check.h"
#include "line_model.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

namespace
{

constexpr uint64_t LIMIT = 1ULL << 54;

void check_line(const char *line)
{
    char uuid[UUID_TEXT_LEN + 1];
    memset(uuid, 'u', sizeof uuid);
    uint64_t kib = 7;
    bool ok = parse_listing(line, uuid, &kib);

    char g[5][16];
    int at = -1;
    int fields = sscanf(line, "{%8s-%4s-%4s-%4s-%12s}:%n", g[0], g[1], g[2],
                        g[3], g[4], &at);
    bool want = false;
    unsigned long long size = 0;
    if (fields == 5 && at >= 0) {
        const char *p = line + at;
        while (isspace((unsigned char)*p))
            p++;
        if (isdigit((unsigned char)*p)) {
            errno = 0;
            size = strtoull(p, nullptr, 10);
            want = errno != ERANGE && size < LIMIT;
        }
        unsigned long long scanned;
        int all = sscanf(line, "{%*8s-%*4s-%*4s-%*4s-%*12s}: %llu", &scanned);
        // scanf takes a size wherever the rule does (and more: signs and
        // values beyond the limit, which the rule refuses).
        if (want)
            FUZZ_CHECK(all == 1 && scanned == size);
    }
    FUZZ_CHECK(ok == want);
    if (!ok)
        return;
    char rebuilt[96];
    snprintf(rebuilt, sizeof rebuilt, "{%s-%s-%s-%s-%s}", g[0], g[1], g[2],
             g[3], g[4]);
    FUZZ_CHECK(strlen(uuid) == UUID_TEXT_LEN);
    FUZZ_CHECK(uuid[0] == '{' && uuid[UUID_TEXT_LEN - 1] == '}');
    FUZZ_CHECK(strcmp(uuid, rebuilt) == 0);
    FUZZ_CHECK(kib == size);
}

struct seen_line {
    std::string form;
    unsigned read;
    bool operator==(const seen_line &) const = default;
};
std::vector<seen_line> seen;

int handle(struct relay *rl, const struct relay_line *l)
{
    // A line of up to LINE_PIECE_MAX bytes whole, a longer one in pieces.
    FUZZ_CHECK(l->len <= LINE_PIECE_MAX && l->text[l->len] == '\0');
    FUZZ_CHECK(!l->cut || l->len == rl->piece);
    seen.push_back({seen_form(l), l->read});
    if (!l->cut)
        check_line(l->text);
    return 0;
}

// The listing handler itself on a piece: refused, and nothing stored.
void check_cut_refused()
{
    struct _HXNBD_MIG_CTX ctx = test_context(1, nullptr, nullptr, nullptr);
    struct relay rl;
    bool failed = false;
    relay_init(&rl, &ctx, read_multidisk, &failed, 0, "read_multidisk");
    char text[] = "{01234567-89ab-cdef-0123-456789abcdef}: 8";
    struct relay_line l = {text, strlen(text), 0, true, true, 1};
    unsigned before = multi_dimgs_count;
    FUZZ_CHECK(read_multidisk(&rl, &l) != 0);
    FUZZ_CHECK(multi_dimgs_count == before);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    chunked_input in = split_input(data, size);
    struct _HXNBD_MIG_CTX ctx = test_context(1, nullptr, nullptr, nullptr);
    // Pieces of the size the relay uses for this context, and of a few
    // sizes besides.
    const unsigned pieces[] = {mig_text_room(&ctx), LINE_PIECE_MAX,
                               (unsigned)(1 + in.stream.size() % 97)};
    for (unsigned piece : pieces) {
        struct relay rl;
        relay_init(&rl, &ctx, handle, nullptr, 0, "fuzz");
        rl.piece = piece;
        seen.clear();
        feed_in_reads(in.stream, in.sizes, &rl);
        std::vector<std::string> forms;
        unsigned last = 0;
        for (const seen_line &l : seen) {
            forms.push_back(l.form);
            FUZZ_CHECK(l.read >= last && l.read <= rl.reads);
            last = l.read;
        }
        FUZZ_CHECK(forms == model_lines(in.stream, piece));

        // One block, or reads of at most 1023 bytes: the same reads.
        std::vector<seen_line> whole_block;
        relay_init(&rl, &ctx, handle, nullptr, 0, "fuzz");
        rl.piece = piece;
        seen.clear();
        feed_in_reads(in.stream, {in.stream.size() + 1}, &rl);
        whole_block = seen;
        relay_init(&rl, &ctx, handle, nullptr, 0, "fuzz");
        rl.piece = piece;
        seen.clear();
        feed_in_reads(in.stream, {RELAY_SHORT_READ}, &rl);
        FUZZ_CHECK(seen == whole_block);
    }
    check_cut_refused();
    return 0;
}

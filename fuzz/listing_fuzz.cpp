// The calculator's listing of additional disks, as it arrives: a stream cut
// into reads of arbitrary sizes goes through the relay's line assembly, and
// every line it hands on goes to the listing parser.
//
// Properties: the lines are exactly those of the stream cut the plain way,
// whatever the reads; a line is accepted exactly when scanf's reading of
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

std::vector<std::string> seen;

void check_line(const char *line)
{
    char uuid[UUID_TEXT_LEN + 1];
    memset(uuid, 'u', sizeof uuid);
    uint64_t kib = 7;
    int ok = parse_listing(line, uuid, &kib);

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
    FUZZ_CHECK(ok == (want ? 1 : 0));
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

int handle(PHXNBD_MIG_CTX, int, int, char *line)
{
    FUZZ_CHECK(strlen(line) <= LINE_PIECE_MAX);
    seen.emplace_back(line);
    check_line(line);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    chunked_input in = split_input(data, size);
    struct _HXNBD_MIG_CTX ctx = {1, nullptr, nullptr, nullptr, nullptr};
    struct relay rl;
    relay_init(&rl);
    seen.clear();
    feed_in_reads(in.stream, in.sizes, &rl, &ctx, handle);
    FUZZ_CHECK(seen == model_lines(in.stream));
    // The first line of the last read is one of the lines handed on.
    if (rl.first_taken) {
        bool found = false;
        for (const std::string &l : seen)
            found = found || l == rl.first;
        FUZZ_CHECK(found);
    }
    return 0;
}

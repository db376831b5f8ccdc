// The calculator's summary line: accepted exactly when it is "disksizer:"
// and three unsigned decimal numbers (blanks allowed before each) joined by
// colons, each without a sign and below 2^54 KiB; the three numbers are
// then exactly those printed, and scanf's own reading of the format agrees.

#include "fuzz_check.h"
#include "libhxnbdmig_internal.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

namespace
{

constexpr uint64_t LIMIT = 1ULL << 54;

// The rule, written the plain way with strtoull.
bool reference(const char *line, uint64_t v[3])
{
    if (strncmp(line, "disksizer:", 10) != 0)
        return false;
    const char *p = line + 10;
    for (int i = 0; i < 3; i++) {
        if (i > 0 && *p++ != ':')
            return false;
        while (isspace((unsigned char)*p))
            p++;
        if (!isdigit((unsigned char)*p))
            return false;
        char *end;
        errno = 0;
        unsigned long long x = strtoull(p, &end, 10);
        if (errno == ERANGE || x >= LIMIT)
            return false;
        v[i] = x;
        p = end;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line(reinterpret_cast<const char *>(data), size);
    const char *s = line.c_str();
    uint64_t got[3] = {7, 7, 7}, want[3];
    bool ok = parse_summary(s, &got[0], &got[1], &got[2]);
    bool ref = reference(s, want);
    FUZZ_CHECK(ok == ref);
    if (ok) {
        for (int i = 0; i < 3; i++) {
            FUZZ_CHECK(got[i] == want[i]);
            FUZZ_CHECK(got[i] < LIMIT);
            FUZZ_CHECK((got[i] << 10) >> 10 == got[i]);
        }
        unsigned long long a, b, c;
        FUZZ_CHECK(sscanf(s, "disksizer: %llu:%llu:%llu", &a, &b, &c) == 3);
        FUZZ_CHECK(a == got[0] && b == got[1] && c == got[2]);
    } else {
        FUZZ_CHECK(got[0] == 7 && got[1] == 7 && got[2] == 7);
    }
    return 0;
}

// What the fuzz targets share: a check that reports the input and aborts
// (so that libFuzzer keeps the input as a finding), and the cutting of an
// input into a stream and the sizes of the reads that deliver it.
#ifndef HXNBDMIG_FUZZ_CHECK_H
#define HXNBDMIG_FUZZ_CHECK_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#define FUZZ_CHECK(cond)                                                       \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__,          \
                    __LINE__, #cond);                                          \
            abort();                                                           \
        }                                                                      \
    } while (0)

// The first byte says how many of the next bytes give read sizes (up to
// 15, used in turn); the rest is the stream.  Sizes run from 1 to 1276, so
// reads both shorter and longer than a line piece occur.
struct chunked_input {
    std::vector<size_t> sizes;
    std::string stream;
};

inline chunked_input split_input(const uint8_t *data, size_t size)
{
    chunked_input in;
    size_t i = 0;
    size_t n = size > 0 ? (data[0] & 15) : 0;
    for (i = 1; i <= n && i < size; i++)
        in.sizes.push_back(1 + (size_t)data[i] * 5);
    if (in.sizes.empty())
        in.sizes.push_back(1023);
    if (i < size)
        in.stream.assign(reinterpret_cast<const char *>(data + i), size - i);
    return in;
}

#endif

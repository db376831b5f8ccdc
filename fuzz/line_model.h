// The lines that the relay must hand on for a stream, computed the plain
// way: cut at each newline, a line longer than 1023 bytes in pieces of
// 1023 (a line of an exact multiple gets no empty piece behind it), the
// text after the last newline as a last line when there is any.  A handler
// sees each line as a C string, so up to its first NUL.
#ifndef HXNBDMIG_FUZZ_LINE_MODEL_H
#define HXNBDMIG_FUZZ_LINE_MODEL_H

#include "libhxnbdmig_internal.h"

#include <string.h>

#include <string>
#include <vector>

inline std::vector<std::string> model_lines(const std::string &s)
{
    std::vector<std::string> out;
    auto add = [&](const std::string &line) {
        if (line.empty()) {
            out.emplace_back();
            return;
        }
        for (size_t at = 0; at < line.size(); at += LINE_PIECE_MAX) {
            std::string piece = line.substr(at, LINE_PIECE_MAX);
            out.emplace_back(piece.c_str());
        }
    };
    size_t start = 0;
    for (size_t nl; (nl = s.find('\n', start)) != std::string::npos;
         start = nl + 1)
        add(s.substr(start, nl - start));
    if (start < s.size())
        add(s.substr(start));
    return out;
}

// Feeds STREAM to the relay's line assembly in reads of the given sizes
// (used in turn) and then ends the stream; HANDLE sees every line.
inline void feed_in_reads(const std::string &stream,
                          const std::vector<size_t> &sizes, struct relay *rl,
                          PHXNBD_MIG_CTX ctx, line_fn handle)
{
    std::vector<char> buf;
    size_t at = 0, k = 0;
    while (at < stream.size()) {
        size_t n = sizes[k++ % sizes.size()];
        if (n > stream.size() - at)
            n = stream.size() - at;
        buf.assign(stream.begin() + (long)at, stream.begin() + (long)(at + n));
        buf.push_back('\0');
        rl->seq++;
        rl->first_taken = false;
        if (relay_feed(ctx, 0, 0, buf.data(), (unsigned int)n, rl, handle))
            return;
        at += n;
    }
    (void)relay_finish(ctx, 0, 0, rl, handle);
}

#endif

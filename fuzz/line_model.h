// The lines that the relay must hand on for a stream, computed the plain
// way: cut at each newline, a line longer than a piece in pieces of that
// size (a line of an exact multiple gets no empty piece behind it; every
// piece but the last of a line is marked cut), the text after the last
// newline as a last line when there is any.  A handler sees each line as a
// C string, so up to its first NUL.
#ifndef HXNBDMIG_FUZZ_LINE_MODEL_H
#define HXNBDMIG_FUZZ_LINE_MODEL_H

#include "libhxnbdmig_internal.h"

#include <string.h>

#include <string>
#include <vector>

// A context as the relay and the recognisers need it: an id and callbacks.
inline struct _HXNBD_MIG_CTX
test_context(unsigned int id, HXNBD_MIG_LOG_FN log = nullptr,
             HXNBD_MIG_PROGRESS_FN progress = nullptr, void *cookie = nullptr)
{
    struct _HXNBD_MIG_CTX ctx {
    };
    ctx.srcId = id;
    ctx.logFn = log;
    ctx.progFn = progress;
    ctx.customCtx = cookie;
    return ctx;
}

// A line as handed on: its text up to the first NUL, and "+" behind it
// when it is a cut piece.
inline std::vector<std::string> model_lines(const std::string &s, size_t piece)
{
    std::vector<std::string> out;
    auto add = [&](const std::string &line) {
        if (line.empty()) {
            out.emplace_back();
            return;
        }
        for (size_t at = 0; at < line.size(); at += piece) {
            std::string p = line.substr(at, piece);
            bool cut = at + piece < line.size();
            out.emplace_back(std::string(p.c_str()) + (cut ? "+" : ""));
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

// The same line in the form model_lines gives it.
inline std::string seen_form(const struct relay_line *l)
{
    return std::string(l->text) + (l->cut ? "+" : "");
}

// Feeds STREAM to the relay's line assembly in reads of the given sizes
// (used in turn) and then ends the stream.
inline void feed_in_reads(const std::string &stream,
                          const std::vector<size_t> &sizes, struct relay *rl)
{
    std::vector<char> buf;
    size_t at = 0, k = 0;
    while (at < stream.size()) {
        size_t n = sizes[k++ % sizes.size()];
        if (n > stream.size() - at)
            n = stream.size() - at;
        buf.assign(stream.begin() + (long)at, stream.begin() + (long)(at + n));
        if (relay_feed(rl, 0, buf.data(), n))
            return;
        at += n;
    }
    (void)relay_finish(rl, 0);
}

#endif

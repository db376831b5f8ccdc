#include "escape.h"

#include <cstdint>

namespace treecopy
{
namespace
{

// The length of the valid UTF-8 sequence at the start of S, 0 when there
// is none. Overlong forms, surrogates and code points above U+10FFFF are
// not valid.
size_t utf8_length(std::string_view s)
{
    auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    uint8_t b = byte(0);
    size_t n;
    uint32_t cp;
    if (b >= 0xc2 && b <= 0xdf) {
        n = 2;
        cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
        n = 3;
        cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (s.size() < n)
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
        cp = cp << 6 | (byte(i) & 0x3f);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
        return 0;
    // C1 controls are controls, however they are encoded.
    if (cp >= 0x80 && cp <= 0x9f)
        return 0;
    return n;
}

} // namespace

std::string escape(std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto b = static_cast<uint8_t>(text[i]);
        if (b == '\\') {
            out += "\\\\";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b >= 0x20 && b < 0x7f) {
            out += static_cast<char>(b);
        } else if (size_t n = b >= 0x80 ? utf8_length(text.substr(i)) : 0) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        } else {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xf];
        }
        ++i;
    }
    return out;
}

} // namespace treecopy

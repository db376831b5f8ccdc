// Names from a tree are the tree owner's text: before they reach a log or
// a terminal, every byte that is not printable text is written as an
// escape.
#pragma once

#include <string>
#include <string_view>

namespace treecopy
{

// TEXT with backslash, C0 and C1 controls, DEL and bytes that are not
// valid UTF-8 written as \n, \t, \\ or \xHH; other UTF-8 kept.
std::string escape(std::string_view text);

} // namespace treecopy

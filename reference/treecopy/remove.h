// The removal of a copy: like rm -rf, but through descriptors (however
// deep), without entering another file system, and clearing the
// immutable and append-only flags that a copy keeps and that would
// otherwise stop the removal.
#pragma once

#include <string>

namespace treecopy
{

// Removes the directory PATH and all it holds; nothing there is success.
void remove_tree(const std::string &path);

} // namespace treecopy

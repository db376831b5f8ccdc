// The names in an open directory, read whole and closed again, so that a
// walk holds one descriptor a level.
#pragma once

#include <string>
#include <vector>

namespace treecopy
{

// Throws Failure(PATH, ...).
std::vector<std::string> list_dir(int fd, const std::string &path);

} // namespace treecopy

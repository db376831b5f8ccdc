// The walk of the source tree. Directories are opened from their parent's
// descriptor with no link followed and checked to be the inode that was
// looked at; entries on another file system or mounted from elsewhere are
// not entered: a directory there is recorded as an empty mount point,
// anything else is left out.
#pragma once

#include "tree.h"

#include <string>

namespace treecopy
{

// DETAILS: also read what the copy needs beyond the totals (attributes,
// flags, link targets).
Tree scan(const std::string &root, bool details);

} // namespace treecopy

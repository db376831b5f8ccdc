// The data of a regular file: the ranges that hold data are copied, the
// holes between them are left holes (SEEK_DATA/SEEK_HOLE), by
// copy_file_range where the kernel can, by read and write otherwise.
#pragma once

#include "progress.h"

#include <sys/types.h>

#include <string>

namespace treecopy
{

// Copies SIZE bytes of SRC into the empty DST and makes DST SIZE long.
void copy_data(int src, int dst, off_t size, Progress &progress,
               const std::string &path);

} // namespace treecopy

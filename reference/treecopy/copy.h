// The copy of a recorded tree into an empty directory, in three steps:
// the directories and the files that hold no data (links, devices,
// fifos, sockets), then the regular files' data and attributes in
// parallel, then each directory's owner, mode, attributes, times and
// flags, every directory after all it holds.
#pragma once

#include "progress.h"
#include "tree.h"

namespace treecopy
{

// Step one, into the copy's root DST.
void make_dirs(const Tree &tree, int dst);
void make_specials(const Tree &tree, int dst);
// Step two, from the source's root SRC, by JOBS threads.
void copy_files(const Tree &tree, int src, int dst, unsigned jobs,
                Progress &progress);
// Step three.
void finish_dirs(const Tree &tree, int dst);

// All of it: SRC into the existing empty directory DST.
void copy_tree(const std::string &src, const std::string &dst, unsigned jobs,
               int progress_fd);

} // namespace treecopy

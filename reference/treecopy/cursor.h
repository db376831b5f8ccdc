// Directories of a recorded tree opened again by their chain of names
// from the root, each link of the chain checked against the record.
// Entries are visited in tree order, so the chain of the last directory
// is kept open and mostly reused; it holds at most a bounded number of
// descriptors, however deep the tree, and deeper directories are reached
// from its end one at a time.
#pragma once

#include "fd.h"
#include "tree.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace treecopy
{

class DirCursor
{
  public:
    // ROOT is the open root of the tree TREE describes, or of a copy of it
    // (CHECK false: the copy is this program's own and is not checked
    // against the source's inodes).
    DirCursor(const Tree &tree, int root, bool check, size_t held = 32)
        : tree_(tree), root_(root), check_(check), held_(held)
    {
    }

    // An open descriptor of directory DIR, valid until the next call.
    int open(uint32_t dir);

  private:
    Fd open_child(int parent, uint32_t dir);

    const Tree &tree_;
    int root_;
    bool check_;
    size_t held_;
    std::vector<std::pair<uint32_t, Fd>> chain_;
    uint32_t tail_dir_ = 0;
    Fd tail_;
    std::vector<uint32_t> path_;
};

} // namespace treecopy

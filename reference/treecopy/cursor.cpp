/*
 * Opens directories of a recorded tree by index, walking down from the root one name at a time.
 * The descriptors of the last path are kept, up to a limit, so that a directory near the previous
 * one needs few opens.
 */
#include "cursor.h"

#include "failure.h"
#include "open.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace treecopy
{

Fd DirCursor::open_child(int parent, uint32_t dir)
{
    const Dir &d = tree_.dirs[dir];
    if (check_)
        return open_dir(parent, d.name, d.st, tree_.path(dir));
    Fd fd(::openat(parent, d.name.c_str(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        throw Failure(tree_.path(dir), errno_reason());
    return fd;
}

// The descriptor stays the cursor's: the caller must not close it, and a later call may.
int DirCursor::open(uint32_t dir)
{
    if (dir == 0)
        return root_;
    if (tail_ && tail_dir_ == dir)
        return tail_.get();
    path_.clear();
    for (uint32_t d = dir; d != 0; d = tree_.dirs[d].parent)
        path_.push_back(d);
    std::reverse(path_.begin(), path_.end());

    // After path 3, 7 a request for path 3, 9 keeps 3, closes 7 and opens only 9.
    size_t same = 0;
    while (same < chain_.size() && same < path_.size() &&
           chain_[same].first == path_[same])
        ++same;
    chain_.resize(same);
    if (same == path_.size()) {
        tail_.reset();
        return chain_.back().second.get();
    }
    int at = same ? chain_.back().second.get() : root_;
    for (size_t i = same; i < path_.size(); ++i) {
        Fd next = open_child(at, path_[i]);
        // Levels beyond held_ pass through tail_, each replacing the one it was opened from. With
        // held_ at 2, path a/b/c/d keeps a and b, and tail_ ends as d.
        if (chain_.size() < held_ && i == chain_.size()) {
            chain_.emplace_back(path_[i], std::move(next));
            at = chain_.back().second.get();
            tail_.reset();
        } else {
            tail_ = std::move(next);
            at = tail_.get();
        }
    }
    tail_dir_ = dir;
    if (!tail_)
        tail_dir_ = 0;
    return at;
}

} // namespace treecopy

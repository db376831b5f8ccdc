/*
 * Derives paths and totals from the recorded tree. Paths are put together on demand by following
 * parent indexes, so a record stores only its own name.
 */
#include "tree.h"

#include <algorithm>

namespace treecopy
{

std::string Tree::path(uint32_t dir) const
{
    std::vector<const std::string *> names;
    // Collects names from the directory upwards and stops at index 0, which root_path stands for;
    // they are then joined in reverse.
    for (uint32_t d = dir; d != 0; d = dirs[d].parent)
        names.push_back(&dirs[d].name);
    std::string out = root_path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        // A root of "/" already ends in a slash, so "a" in it becomes "/a" and not "//a".
        if (out.empty() || out.back() != '/')
            out += '/';
        out += **it;
    }
    return out;
}

std::string Tree::path(uint32_t dir, const std::string &name) const
{
    std::string out = path(dir);
    if (out.empty() || out.back() != '/')
        out += '/';
    return out + name;
}

uint64_t Tree::data_bytes() const
{
    uint64_t sum = 0;
    for (const auto &f : files)
        sum += static_cast<uint64_t>(f.st.st_size);
    return sum;
}

uint64_t Tree::inodes() const
{
    // Later names of a special add no inode. A regular file with three names counts as one inode
    // here but as three in paths().
    auto first = std::count_if(specials.begin(), specials.end(),
                               [](const Special &s) { return s.link_of < 0; });
    return dirs.size() + static_cast<uint64_t>(first) + files.size();
}

uint64_t Tree::paths() const
{
    uint64_t n = dirs.size() + specials.size();
    for (const auto &f : files)
        n += f.names.size();
    return n;
}

} // namespace treecopy

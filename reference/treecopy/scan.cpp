/*
 * Walks a source directory depth first and fills a Tree with what it finds. scan opens and records
 * the root as directory 0, then Walker::walk lists a directory and Walker::entry sorts each name
 * into dirs, files or specials, calling walk again for a subdirectory. Entries refer to their
 * directory by index, and two maps from inode to index join the later names of a hard link to the
 * first. A name that disappears between listing and looking ends the scan with a Failure.
 */
#include "scan.h"

#include "failure.h"
#include "fd.h"
#include "flags.h"
#include "listing.h"
#include "open.h"
#include "xattrs.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <unordered_map>

namespace treecopy
{
namespace
{

// Inode numbers are unique only within one file system, so the device is part of the key.
struct InodeKey {
    dev_t dev;
    ino_t ino;
    bool operator==(const InodeKey &) const = default;
};
struct InodeHash {
    size_t operator()(const InodeKey &k) const
    {
        // Without the shift, a key whose two numbers hash alike would always come out as 0.
        return std::hash<uint64_t>()(k.ino) ^
               (std::hash<uint64_t>()(k.dev) << 1);
    }
};

class Walker
{
  public:
    Walker(Tree &tree, bool details) : tree_(tree), details_(details)
    {
        // Each level of the walk holds its directory open; the copy holds
        // two descriptors a level.
        struct rlimit lim;
        if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
            if (lim.rlim_cur < lim.rlim_max) {
                lim.rlim_cur = lim.rlim_max;
                ::setrlimit(RLIMIT_NOFILE, &lim);
            }
            // Keeps 256 descriptors back for other uses and allows two a level: a limit of 1024
            // gives (1024 - 256) / 2 = 384 levels, and one of 512 or less gives 256 / 2 = 128.
            rlim_t spare = lim.rlim_cur > 512 ? lim.rlim_cur - 256 : 256;
            max_depth_ =
                static_cast<uint32_t>(std::min<rlim_t>(spare / 2, UINT32_MAX));
        }
    }

    void walk(int fd, uint32_t dir);

  private:
    void entry(int fd, uint32_t dir, const std::string &name);

    Tree &tree_;
    bool details_;
    dev_t dev_ = 0;
    // This default holds only when the descriptor limit cannot be read.
    uint32_t max_depth_ = 4096;
    // Index in tree_.files of the group an inode belongs to; only inodes with more than one link
    // are entered, which keeps the map small.
    std::unordered_map<InodeKey, size_t, InodeHash> files_;
    std::unordered_map<InodeKey, size_t, InodeHash> specials_;

    friend Tree treecopy::scan(const std::string &, bool);
};

void Walker::walk(int fd, uint32_t dir)
{
    for (const auto &name : list_dir(fd, tree_.path(dir)))
        entry(fd, dir, name);
}

void Walker::entry(int fd, uint32_t dir, const std::string &name)
{
    struct stat st;
    bool mount_root = false;
    if (look_at(fd, name, st, mount_root) != 0) {
        if (errno == ENOENT)
            throw Failure(tree_.path(dir, name), changed);
        throw Failure(tree_.path(dir, name), errno_reason());
    }
    // A bind mount from the same file system is told by the kernel's
    // mark, the rest by the device too.
    bool here = st.st_dev == dev_ && !mount_root;
    InodeKey key{st.st_dev, st.st_ino};

    if (S_ISDIR(st.st_mode)) {
        Dir d;
        d.parent = dir;
        d.depth = tree_.dirs[dir].depth + 1;
        d.name = name;
        d.st = st;
        d.mount_point = !here;
        auto index = static_cast<uint32_t>(tree_.dirs.size());
        // Checked before the directory is recorded or opened, so the message builds its path from
        // the parent and the name.
        if (d.depth > max_depth_)
            throw Failure(tree_.path(dir, name),
                          "directories nested deeper than " +
                              std::to_string(max_depth_) + " levels");
        tree_.dirs.push_back(std::move(d));
        // The mount point itself stays in the record, but nothing below it is read.
        if (!here)
            return;
        Fd child = open_dir(fd, name, st, tree_.path(index));
        if (details_) {
            std::string path = tree_.path(index);
            // The record is reached by index each time: the walk below appends to dirs, which may
            // move its elements, so a reference must not be kept across it.
            tree_.dirs[index].flags = read_flags(child.get(), path);
            tree_.dirs[index].xattrs = read_xattrs(child.get(), path);
        }
        walk(child.get(), index);
        return;
    }
    if (!here)
        return;
    if (S_ISREG(st.st_mode)) {
        if (st.st_nlink > 1) {
            // The index offered is the one the new group will get when it is pushed below. If the
            // inode is already known, its group just gains a name.
            auto [it, fresh] = files_.try_emplace(key, tree_.files.size());
            if (!fresh) {
                tree_.files[it->second].names.push_back({dir, name});
                return;
            }
        }
        FileGroup g;
        g.st = st;
        g.names.push_back({dir, name});
        tree_.files.push_back(std::move(g));
        return;
    }

    Special s;
    s.dir = dir;
    s.name = name;
    s.st = st;
    if (st.st_nlink > 1) {
        auto [it, fresh] = specials_.try_emplace(key, tree_.specials.size());
        // A later name is still recorded as an entry of its own, with link_of set to the index of
        // the first.
        if (!fresh)
            s.link_of = static_cast<int64_t>(it->second);
    }
    // Later names skip this, as target and attributes belong to the inode and are read with its
    // first name.
    if (details_ && s.link_of < 0) {
        std::string path = tree_.path(dir, name);
        if (S_ISLNK(st.st_mode)) {
            // A target longer than the size looked at is a link that was
            // replaced in between.
            // (A file system that gives links no size gets a page.)
            auto size = static_cast<size_t>(st.st_size);
            // One byte more than the recorded size shows growth: for a size of 10 the buffer has
            // 11, so a result of 11 means a longer target and 10 is right. With no size to
            // compare, a result that fills all 4096 bytes may have been cut and is refused too.
            std::string target(size ? size + 1 : 4096, '\0');
            ssize_t n =
                ::readlinkat(fd, name.c_str(), target.data(), target.size());
            if (n < 0 && (errno == EINVAL || errno == ENOENT))
                throw Failure(path, changed);
            if (n < 0)
                throw Failure(path, errno_reason());
            if (size ? static_cast<size_t>(n) != size
                     : static_cast<size_t>(n) == target.size())
                throw Failure(path, changed);
            target.resize(static_cast<size_t>(n));
            s.target = std::move(target);
        }
        s.xattrs = read_xattrs_at(fd, name, path);
    }
    tree_.specials.push_back(std::move(s));
}

} // namespace

Tree scan(const std::string &root, bool details)
{
    Tree tree;
    tree.root_path = root;
    Walker walker(tree, details);
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        throw Failure(root, errno_reason());
    Dir top;
    if (::fstat(fd.get(), &top.st) != 0)
        throw Failure(root, errno_reason());
    // Must be set before the walk, which compares the device of each entry with it.
    walker.dev_ = top.st.st_dev;
    if (details) {
        top.flags = read_flags(fd.get(), root);
        top.xattrs = read_xattrs(fd.get(), root);
    }
    // The root has to be in place before the walk starts, since entry takes the depth of its
    // children from dirs[0].
    tree.dirs.push_back(std::move(top));
    walker.walk(fd.get(), 0);
    return tree;
}

} // namespace treecopy

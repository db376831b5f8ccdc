// The directories, made empty, and the links, devices, fifos and sockets,
// made whole: none of these is ever opened.
#include "copy.h"
#include "cursor.h"
#include "failure.h"
#include "xattrs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace treecopy
{

// Relies on parents being recorded before their children: going up through the indexes, each
// parent exists by the time it is opened. Index 0 is DST itself, so the loop starts at 1. The mode
// 0700 is provisional and lets the owner fill the directories.
void make_dirs(const Tree &tree, int dst)
{
    DirCursor at(tree, dst, false);
    for (uint32_t i = 1; i < tree.dirs.size(); ++i) {
        const Dir &d = tree.dirs[i];
        if (::mkdirat(at.open(d.parent), d.name.c_str(), 0700) != 0)
            throw Failure(tree.path(i), errno_reason());
    }
}

void make_specials(const Tree &tree, int dst)
{
    DirCursor at(tree, dst, false);
    // A hard link needs two directories at once, that of the first name and that of the new one,
    // hence a cursor for each.
    DirCursor first_at(tree, dst, false);
    for (const Special &s : tree.specials) {
        std::string path = tree.path(s.dir, s.name);
        int dir = at.open(s.dir);
        const char *name = s.name.c_str();
        // The first name has a lower index, so it has already been made. The new name shares its
        // inode, and with it owner, mode, attributes and times, so nothing more is set.
        if (s.link_of >= 0) {
            const Special &first =
                tree.specials[static_cast<size_t>(s.link_of)];
            if (::linkat(first_at.open(first.dir), first.name.c_str(), dir,
                         name, 0) != 0)
                throw Failure(path, errno_reason());
            continue;
        }
        const struct stat &st = s.st;
        bool link = S_ISLNK(st.st_mode);
        // The node starts with 0600, closed to group and others until its owner is set. The device
        // number matters only for device nodes.
        int made = link ? ::symlinkat(s.target.c_str(), dir, name)
                        : ::mknodat(dir, name, (st.st_mode & S_IFMT) | 0600,
                                    st.st_rdev);
        if (made != 0)
            throw Failure(path, errno_reason());
        // Owner before mode, so that the set-id bits stay; attributes after
        // the owner, which clears capabilities.
        if (::fchownat(dir, name, st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) !=
            0)
            throw Failure(path, errno_reason("cannot set the owner"));
        // Left out for links, because fchmodat without a flag would follow the link and change its
        // target.
        if (!link && ::fchmodat(dir, name, st.st_mode & 07777, 0) != 0)
            throw Failure(path, errno_reason("cannot set the mode"));
        write_xattrs_at(dir, s.name, s.xattrs, path);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW) != 0)
            throw Failure(path, errno_reason("cannot set the times"));
    }
}

} // namespace treecopy

// Opening what a walk recorded, with no link followed: each name is
// looked up in a directory already open, and what opens must be what was
// recorded (its type, device and inode), or the tree has changed.
#pragma once

#include "fd.h"

#include <sys/stat.h>

#include <string>

namespace treecopy
{

// Looks at NAME in DIRFD, not followed: -1 with errno set, or 0 with ST
// filled in and MOUNT_ROOT telling whether NAME is where a file system (or
// a bind mount) is mounted.
int look_at(int dirfd, const std::string &name, struct stat &st,
            bool &mount_root);

// The directory NAME in DIRFD, which must be EXPECT's inode.
Fd open_dir(int dirfd, const std::string &name, const struct stat &expect,
            const std::string &path);

// The regular file NAME in DIRFD for reading, which must be EXPECT's
// inode; ST gets its state as opened. Nothing else is ever opened: the
// name is first held by an O_PATH descriptor and checked, then that very
// inode is opened through /proc/self/fd.
Fd open_regular(int dirfd, const std::string &name, const struct stat &expect,
                struct stat &st, const std::string &path);

// The same file: device and inode.
inline bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace treecopy

// What a walk of the source tree records: every directory, every file
// that is not a directory or a regular file, and the regular files as
// groups of hard links. The copy is made from this record; each entry is
// opened again at its turn and checked against what was recorded.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace treecopy
{

using Xattrs = std::vector<std::pair<std::string, std::string>>;

// Directory 0 is the root of the tree; every other directory comes after
// its parent, so that the record in reverse order has every directory
// before the one that holds it.
struct Dir {
    uint32_t parent = 0;
    uint32_t depth = 0;
    std::string name;
    struct stat st {
    };
    // On another file system: made, empty, as the mount point it is.
    bool mount_point = false;
    unsigned flags = 0;
    Xattrs xattrs;
};

// A symbolic link, device, fifo or socket. A later name of the same inode
// names the first in link_of.
struct Special {
    uint32_t dir = 0;
    std::string name;
    struct stat st {
    };
    std::string target;
    Xattrs xattrs;
    int64_t link_of = -1;
};

struct Name {
    uint32_t dir = 0;
    std::string name;
};

// A regular file and all its names in the tree, in the order walked.
struct FileGroup {
    struct stat st {
    };
    std::vector<Name> names;
};

struct Tree {
    std::string root_path;
    std::vector<Dir> dirs;
    std::vector<Special> specials;
    std::vector<FileGroup> files;

    // The path of directory DIR, or of NAME in it, for messages.
    std::string path(uint32_t dir) const;
    std::string path(uint32_t dir, const std::string &name) const;

    // Bytes of regular file data (each inode once), inodes, and paths.
    uint64_t data_bytes() const;
    uint64_t inodes() const;
    uint64_t paths() const;
};

} // namespace treecopy

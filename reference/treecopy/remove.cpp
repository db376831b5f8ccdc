/*
 * Deletes a directory tree depth first. remove_tree checks that the path is a directory, opens it
 * without following a link and passes the descriptor to empty, which removes entries relative to
 * it and calls itself for each subdirectory; the emptied root goes last, by its path. An entry
 * that has vanished meanwhile counts as removed. The root's device number is handed down through
 * the recursion, so that a directory on another device ends the removal with a Failure.
 */
#include "remove.h"

#include "failure.h"
#include "fd.h"
#include "flags.h"
#include "listing.h"
#include "open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace treecopy
{
namespace
{

// Clears the locking flags of NAME in DIR when it is a regular file, so
// that it can be unlinked; false when there was nothing to clear.
bool unlock_file(int dir, const std::string &name, const std::string &path)
{
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return false;
    struct stat now;
    Fd fd = open_regular(dir, name, st, now, path);
    return clear_locking_flags(fd.get(), path);
}

void empty(int fd, dev_t dev, const std::string &path)
{
    // The directory's own flags go first: while it is immutable or append-only, the kernel refuses
    // to unlink anything in it.
    clear_locking_flags(fd, path);
    for (const auto &name : list_dir(fd, path)) {
        std::string sub = path + "/" + name;
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            throw Failure(sub, errno_reason());
        }
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != dev)
                throw Failure(sub, "another file system is mounted here");
            Fd child = open_dir(fd, name, st, sub);
            empty(child.get(), dev, sub);
            child.reset();
            if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 &&
                errno != ENOENT)
                throw Failure(sub, errno_reason("cannot remove"));
            continue;
        }
        if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT)
            continue;
        // Flags are cleared only after an EPERM, so an ordinary file costs a single call; the
        // unlink is then tried once more.
        if (errno == EPERM && unlock_file(fd, name, sub) &&
            ::unlinkat(fd, name.c_str(), 0) == 0)
            continue;
        throw Failure(sub, errno_reason("cannot remove"));
    }
}

} // namespace

void remove_tree(const std::string &path)
{
    struct stat st;
    // lstat looks at the link itself, so a symbolic link to a directory is refused below instead
    // of having its target emptied.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;
        throw Failure(path, errno_reason());
    }
    if (!S_ISDIR(st.st_mode))
        throw Failure(path, "not a directory");
    {
        Fd fd(::open(path.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
            throw Failure(path, errno_reason());
        empty(fd.get(), st.st_dev, path);
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
        throw Failure(path, errno_reason("cannot remove"));
}

} // namespace treecopy

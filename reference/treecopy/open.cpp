#include "open.h"

#include "failure.h"
#include "xattrs.h"

#include <fcntl.h>

#include <cerrno>

namespace treecopy
{

Fd open_dir(int dirfd, const std::string &name, const struct stat &expect,
            const std::string &path)
{
    Fd fd(::openat(dirfd, name.c_str(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // A link or a file where the directory was.
        if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT)
            throw Failure(path, changed);
        throw Failure(path, errno_reason());
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        throw Failure(path, errno_reason());
    if (!same_inode(st, expect))
        throw Failure(path, changed);
    return fd;
}

Fd open_regular(int dirfd, const std::string &name, const struct stat &expect,
                struct stat &st, const std::string &path)
{
    Fd held(::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!held) {
        if (errno == ENOENT)
            throw Failure(path, changed);
        throw Failure(path, errno_reason());
    }
    if (::fstat(held.get(), &st) != 0)
        throw Failure(path, errno_reason());
    if (!S_ISREG(st.st_mode) || !same_inode(st, expect))
        throw Failure(path, changed);
    std::string proc = proc_fd_path(held.get());
    // Reading the source leaves its access time as it was.
    Fd fd(::open(proc.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC));
    if (!fd && errno == EPERM)
        fd = Fd(::open(proc.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        throw Failure(path, errno_reason());
    return fd;
}

} // namespace treecopy

/*
 * Examines or opens one name relative to an open directory. open_dir and open_regular compare the
 * inode behind the descriptor they obtained, not the name, with the one recorded, so a later
 * rename cannot swap what was checked; a mismatch throws Failure with the reason in changed.
 * look_at leaves errors to its caller and uses statx, which also reports mount points.
 */
#include "open.h"

#include "failure.h"
#include "xattrs.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace treecopy
{

int look_at(int dirfd, const std::string &name, struct stat &st,
            bool &mount_root)
{
    struct statx x;
    if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_BASIC_STATS, &x) != 0)
        return -1;
    st = {};
    st.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    st.st_ino = x.stx_ino;
    st.st_mode = x.stx_mode;
    st.st_nlink = x.stx_nlink;
    st.st_uid = x.stx_uid;
    st.st_gid = x.stx_gid;
    st.st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
    st.st_size = static_cast<off_t>(x.stx_size);
    st.st_blksize = x.stx_blksize;
    st.st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
    st.st_atim = {x.stx_atime.tv_sec, x.stx_atime.tv_nsec};
    st.st_mtim = {x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec};
    st.st_ctim = {x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec};
    // The attribute bit means something only when the mask has it too; where mount roots are not
    // reported, MOUNT_ROOT is false.
    mount_root = (x.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                 (x.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    return 0;
}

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
    // O_PATH with O_NOFOLLOW also succeeds on a link, a pipe or a device, without opening it for
    // reading, so the type is checked before the real open.
    if (!S_ISREG(st.st_mode) || !same_inode(st, expect))
        throw Failure(path, changed);
    // This path goes through HELD's descriptor, so HELD must stay open until the opens below are
    // done.
    std::string proc = proc_fd_path(held.get());
    // Reading the source leaves its access time as it was.
    Fd fd(::open(proc.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC));
    // O_NOATIME is refused with EPERM to a caller that neither owns the file nor has the
    // capability for it; the plain open may then move the access time.
    if (!fd && errno == EPERM)
        fd = Fd(::open(proc.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        throw Failure(path, errno_reason());
    return fd;
}

} // namespace treecopy

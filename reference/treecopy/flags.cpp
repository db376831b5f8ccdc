#include "flags.h"

#include "failure.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace treecopy
{
namespace
{

// What chattr(1) can change, without the flags that only take effect on
// an empty directory (casefold) or that the file system keeps for itself
// (extents, inline data, indexed directories, encryption, verity).
constexpr unsigned kept = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
                          FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL |
                          FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                          FS_DIRSYNC_FL | FS_TOPDIR_FL | FS_NOCOW_FL |
                          FS_PROJINHERIT_FL;
constexpr unsigned early = FS_NOCOW_FL | FS_COMPR_FL;
constexpr unsigned locking = FS_IMMUTABLE_FL | FS_APPEND_FL;

bool no_flags(int err)
{
    return err == ENOTTY || err == ENOTSUP || err == ENOSYS || err == EINVAL;
}

// The flags of FD, or -1 when its file system has none.
long get(int fd)
{
    // The ioctl is declared with a long, the kernel reads and writes an
    // int.
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0)
        return static_cast<unsigned>(flags);
    if (no_flags(errno))
        return -1;
    return -2;
}

void set(int fd, unsigned wanted, unsigned mask, const std::string &path)
{
    wanted &= mask;
    long now = get(fd);
    if (now == -2)
        throw Failure(path, errno_reason("cannot read inode flags"));
    if (now == -1) {
        if (wanted == 0)
            return;
        throw Failure(path,
                      "cannot keep inode flags: the file system has none");
    }
    auto current = static_cast<unsigned>(now);
    unsigned next = (current & ~mask) | wanted;
    if (next == current)
        return;
    int value = static_cast<int>(next);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &value) != 0)
        throw Failure(path, errno_reason("cannot set inode flags"));
}

} // namespace

unsigned read_flags(int fd, const std::string &path)
{
    long flags = get(fd);
    if (flags == -2)
        throw Failure(path, errno_reason("cannot read inode flags"));
    return flags < 0 ? 0 : static_cast<unsigned>(flags) & kept;
}

void write_early_flags(int fd, unsigned wanted, const std::string &path)
{
    if (wanted & early)
        set(fd, wanted, early, path);
}

void write_flags(int fd, unsigned wanted, const std::string &path)
{
    set(fd, wanted, kept, path);
}

bool clear_locking_flags(int fd, const std::string &path)
{
    long flags = get(fd);
    if (flags < 0 || !(static_cast<unsigned>(flags) & locking))
        return false;
    set(fd, 0, locking, path);
    return true;
}

} // namespace treecopy

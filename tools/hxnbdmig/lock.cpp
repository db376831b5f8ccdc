/*
 * Lets one process at a time work on a container, by holding flock on a file named after the
 * container's number. The directory is made and checked first, and the lock file is then opened
 * relative to that checked descriptor, not by path. The lock lasts while the object keeps its
 * descriptor open.
 */
#include "lock.h"

#include "format.h"
#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The lock directory, opened without following a link, made when
// missing; -1 with *why when it is not root's own, mode 0700.
int open_dir(std::string *why)
{
    if (mkdir(LOCK_DIR, 0700) != 0 && errno != EEXIST) {
        *why = std::string("cannot make the lock directory ") + LOCK_DIR +
               ": " + errno_text((unsigned)errno);
        return -1;
    }
    int fd = open(LOCK_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot open the lock directory ") + LOCK_DIR +
               ": " +
               (errno == ELOOP || errno == ENOTDIR
                    ? "it is not a directory (a symbolic link?)"
                    : errno_text((unsigned)errno));
        return -1;
    }
    struct stat st;
    // Tests the opened descriptor, since mkdir leaves an existing directory's owner and mode
    // alone. The mask keeps the sticky and set-id bits, so 01700 is refused too.
    if (fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0700) {
        *why = std::string("the lock directory ") + LOCK_DIR +
               " must belong to root with mode 0700 (remove it and run "
               "again)";
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

container_lock::result container_lock::take(unsigned ctid, std::string *why)
{
    int dir = open_dir(why);
    if (dir < 0)
        return failed;
    std::string name = "hxnbdmig-" + std::to_string(ctid) + ".lock";
    std::string path = std::string(LOCK_DIR) + "/" + name;
    fd_ = openat(dir, name.c_str(),
                 O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    // Saved before close, which may change errno.
    int e = errno;
    close(dir);
    if (fd_ < 0) {
        *why = "cannot open the lock " + path + ": " + errno_text((unsigned)e);
        return failed;
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        e = errno;
        if (e != EWOULDBLOCK) {
            *why = "cannot lock " + path + ": " + errno_text((unsigned)e);
            return failed;
        }
        // The spare byte keeps the text terminated for strcspn: "1234\n" yields "1234", an empty
        // file "?".
        char pid[32] = "";
        ssize_t n = pread(fd_, pid, sizeof pid - 1, 0);
        std::string who = n > 0
                              ? printable(std::string(pid, strcspn(pid, "\n")))
                              : std::string("?");
        *why = "container " + std::to_string(ctid) +
               " is in use by another hxnbdmig run (pid " + who + ", lock " +
               path + ")";
        return busy;
    }
    // Written only once the lock is held, so a refused run leaves the holder's pid intact. Failure
    // is ignored because the pid only feeds the busy message.
    std::string me = std::to_string(getpid()) + "\n";
    if (ftruncate(fd_, 0) == 0)
        (void)!pwrite(fd_, me.data(), me.size(), 0);
    return taken;
}

// The file stays on disk: unlinking it could let two runs lock different files under one name.
container_lock::~container_lock()
{
    if (fd_ >= 0)
        close(fd_); // the lock goes with the descriptor
}

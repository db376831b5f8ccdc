/*
 * Tries the slots in ascending order and returns the first whose lock file it can lock without
 * waiting. A lock held elsewhere leads to the next slot, while other errors throw Failure. The
 * directory is checked through the same descriptor that the lock files are then opened from, so
 * its path is not looked up again in between.
 */
#include "idrange.h"

#include "fail.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>

namespace sandbox
{

namespace
{

constexpr char lock_dir[] = "/run/hxnbdmig";

// /run/hxnbdmig, created if missing; refused unless it is a directory,
// owned by root, that no one else may enter.
Fd open_lock_dir()
{
    Fd run(open("/run", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!run)
        fail_errno("cannot open /run");
    // EEXIST is accepted, as another sandbox may have made the directory; its owner and mode are
    // judged below.
    if (mkdirat(run.get(), "hxnbdmig", 0700) < 0 && errno != EEXIST)
        fail_errno(std::string("cannot create ") + lock_dir);
    const std::string refused =
        std::string(lock_dir) +
        " is not a directory owned by root with mode 0700";
    Fd dir(openat(run.get(), "hxnbdmig",
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // With O_NOFOLLOW and O_DIRECTORY, a symbolic link or a plain file ends here.
    if (!dir && (errno == ENOTDIR || errno == ELOOP))
        fail(refused);
    if (!dir)
        fail_errno(std::string("cannot open ") + lock_dir);
    struct stat st;
    if (fstat(dir.get(), &st) < 0)
        fail_errno(std::string("cannot examine ") + lock_dir);
    // The mask 07777 takes in the setuid, setgid and sticky bits, so 01700 is refused too.
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0700)
        fail(refused);
    return dir;
}

} // namespace

IdRange take_id_range()
{
    Fd dir = open_lock_dir();
    for (unsigned slot = 0; slot < range_count; ++slot) {
        std::string name = "sandbox-ids-" + std::to_string(slot) + ".lock";
        Fd lock(openat(dir.get(), name.c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lock)
            fail_errno("cannot open the lock " + std::string(lock_dir) + "/" +
                       name);
        struct stat st;
        if (fstat(lock.get(), &st) < 0)
            fail_errno("cannot examine " + name);
        if (!S_ISREG(st.st_mode) || st.st_uid != 0)
            fail(std::string(lock_dir) + "/" + name +
                 " is not a regular file owned by root");
        int r;
        do
            r = flock(lock.get(), LOCK_EX | LOCK_NB);
        while (r < 0 && errno == EINTR);
        // Slot 2 gets base 2147483648 + 2 * 65536 = 2147614720. The lock moves into the result,
        // which keeps the range taken.
        if (r == 0)
            return IdRange{slot, first_base + slot * range_size,
                           std::move(lock)};
        if (errno != EWOULDBLOCK)
            fail_errno("cannot lock " + name);
    }
    fail("every one of the " + std::to_string(range_count) +
         " id ranges is in use");
}

} // namespace sandbox

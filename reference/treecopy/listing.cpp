/*
 * Collects a directory's entry names, without "." and "..", through a stream that is closed before
 * the names are returned or a read error is thrown.
 */
#include "listing.h"

#include "failure.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace treecopy
{

std::vector<std::string> list_dir(int fd, const std::string &path)
{
    // The stream gets a descriptor of its own: FD stays open, at the
    // start of the directory.
    int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!d) {
        int err = errno;
        if (copy >= 0)
            ::close(copy);
        errno = err;
        throw Failure(path, errno_reason("cannot read directory"));
    }
    std::vector<std::string> out;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        struct dirent *e = ::readdir(d);
        if (!e)
            break;
        std::string name = e->d_name;
        if (name != "." && name != "..")
            out.push_back(std::move(name));
    }
    // Saved because closedir may change errno.
    int err = errno;
    ::closedir(d);
    if (err) {
        errno = err;
        throw Failure(path, errno_reason("cannot read directory"));
    }
    return out;
}

} // namespace treecopy

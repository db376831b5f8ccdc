/*
 * Reads and writes extended attributes, either through an open descriptor or through a path under
 * /proc/self/fd for entries that must not be opened. Both readers wrap their system calls in
 * lambdas and share read_all, which lists the names and gets each value through fetch. The writers
 * go through the recorded pairs in order and throw a Failure at the first one that cannot be set.
 */
#include "xattrs.h"

#include "failure.h"

#include <sys/xattr.h>

#include <cerrno>
#include <functional>
#include <optional>

namespace treecopy
{
namespace
{

// The kernel's own bound on one attribute's value and on a list.
constexpr size_t max_xattr = 65536;

// Tells a file system or kernel without extended attributes from a real error; reading then gives
// an empty list.
bool unsupported(int err)
{
    return err == ENOTSUP || err == ENOSYS;
}

// Calls GET(buf, size) with a growing buffer until the answer fits;
// nothing when what was asked for is no longer there.
std::optional<std::string>
fetch(const std::function<ssize_t(char *, size_t)> &get,
      const std::string &what, const std::string &path)
{
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = get(buf.data(), buf.size());
        if (n >= 0) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        // ENODATA means that the attribute is gone, which is an answer and not a failure.
        if (errno == ENODATA)
            return std::nullopt;
        // ERANGE means that the buffer was too small. It grows fourfold from 256 through 1024,
        // 4096, 16384 and 65536 to 262144; at that last size the check stops the loop, so an
        // ERANGE there is thrown like any other error.
        if (errno != ERANGE || buf.size() >= 2 * max_xattr)
            throw Failure(path, errno_reason(what));
        buf.resize(buf.size() * 4);
    }
}

Xattrs read_all(const std::function<ssize_t(char *, size_t)> &list,
                const std::function<ssize_t(const char *, char *, size_t)> &get,
                const std::string &path)
{
    Xattrs out;
    std::string names;
    {
        // A size of 0 only asks for the length and stores nothing. Errors other than a lack of
        // support are left to fetch, which meets them again and throws.
        ssize_t probe = list(nullptr, 0);
        if (probe < 0 && unsupported(errno))
            return out;
        names = fetch(list, "cannot list extended attributes", path)
                    .value_or(std::string());
    }
    // The list is a run of names that each end in a NUL: for "user.a" and "user.b" the offset goes
    // from 0 to 7 to 14, where the loop ends.
    for (size_t at = 0; at < names.size();) {
        std::string name = names.c_str() + at;
        at += name.size() + 1;
        if (name.empty())
            continue;
        // One gone since it was listed was removed while the tree was
        // read: the copy gets what the file holds now.
        auto value =
            fetch([&](char *b, size_t n) { return get(name.c_str(), b, n); },
                  "cannot read extended attribute " + name, path);
        if (value)
            out.emplace_back(std::move(name), std::move(*value));
    }
    return out;
}

} // namespace

std::string proc_fd_path(int fd, const std::string &name)
{
    // The kernel resolves this to the open directory itself, so it still leads there after a
    // rename; /proc has to be mounted. FD must stay open while the path is used.
    std::string p = "/proc/self/fd/" + std::to_string(fd);
    if (!name.empty())
        p += "/" + name;
    return p;
}

Xattrs read_xattrs(int fd, const std::string &path)
{
    // The l-calls in read_xattrs_at need a path, while here the descriptor already names the file.
    return read_all([fd](char *b, size_t n) { return ::flistxattr(fd, b, n); },
                    [fd](const char *name, char *b, size_t n) {
                        return ::fgetxattr(fd, name, b, n);
                    },
                    path);
}

Xattrs read_xattrs_at(int dirfd, const std::string &name,
                      const std::string &path)
{
    std::string p = proc_fd_path(dirfd, name);
    return read_all(
        [&p](char *b, size_t n) { return ::llistxattr(p.c_str(), b, n); },
        [&p](const char *attr, char *b, size_t n) {
            return ::lgetxattr(p.c_str(), attr, b, n);
        },
        path);
}

// A flag of 0 creates the attribute or replaces its value. Attributes that the file already has
// and the list lacks are kept.
void write_xattrs(int fd, const Xattrs &xattrs, const std::string &path)
{
    for (const auto &[name, value] : xattrs)
        if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
            throw Failure(
                path, errno_reason("cannot set extended attribute " + name));
}

void write_xattrs_at(int dirfd, const std::string &name, const Xattrs &xattrs,
                     const std::string &path)
{
    if (xattrs.empty())
        return;
    std::string p = proc_fd_path(dirfd, name);
    for (const auto &[attr, value] : xattrs)
        if (::lsetxattr(p.c_str(), attr.c_str(), value.data(), value.size(),
                        0) != 0)
            throw Failure(
                path, errno_reason("cannot set extended attribute " + attr));
}

} // namespace treecopy

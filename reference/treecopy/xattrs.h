// Extended attributes (user.*, trusted.*, security.* with capabilities,
// and the ACLs as system.posix_acl_*), read and written whole.
//
// A file that is not a regular file or a directory is never opened: its
// attributes are reached through a directory descriptor as
// /proc/self/fd/DIR/NAME, with the calls that do not follow a link.
#pragma once

#include "tree.h"

#include <string>

namespace treecopy
{

// The attributes of the open file FD. Throws Failure(PATH, ...).
Xattrs read_xattrs(int fd, const std::string &path);
// Those of NAME in the open directory DIRFD, not followed.
Xattrs read_xattrs_at(int dirfd, const std::string &name,
                      const std::string &path);

void write_xattrs(int fd, const Xattrs &xattrs, const std::string &path);
void write_xattrs_at(int dirfd, const std::string &name, const Xattrs &xattrs,
                     const std::string &path);

// /proc/self/fd/FD, or /proc/self/fd/FD/NAME.
std::string proc_fd_path(int fd, const std::string &name = {});

} // namespace treecopy

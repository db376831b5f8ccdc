// Inode flags as chattr(1) sets them (FS_IOC_GETFLAGS/SETFLAGS). Only
// regular files and directories have them; the others are never opened.
//
// Most flags are set once the file holds its data, its owner, mode and
// attributes: immutable and append-only forbid every later change, and
// are set last. No-copy-on-write and compression only take effect on an
// empty file, so they are set before the data.
#pragma once

#include <string>

namespace treecopy
{

// The flags of the open file FD that a copy keeps; 0 when its file
// system has none.
unsigned read_flags(int fd, const std::string &path);

// Sets on FD the flags of WANTED that belong before the data.
void write_early_flags(int fd, unsigned wanted, const std::string &path);
// Sets on FD all of WANTED, the ones that forbid changes included.
void write_flags(int fd, unsigned wanted, const std::string &path);

// Clears immutable and append-only on FD, so that what it holds can be
// removed; true when it had either.
bool clear_locking_flags(int fd, const std::string &path);

} // namespace treecopy

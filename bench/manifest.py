#!/usr/bin/env python3
"""manifest.py ROOT: one line per path of the tree at ROOT, sorted, to
compare a copy with its source: type, mode, owner, group, modification
time (nanoseconds; directories and links too), size, device numbers,
link target, every extended attribute (name and SHA256 of its value),
the inode flags a copy must keep (immutable, append-only, nodump,
noatime, sync, dirsync), the hard-link group (the group's first path)
and, for large files, whether they still have holes. The content's
SHA256 for every 16th regular file by name and for every file of 1 MiB
or more."""
import fcntl
import hashlib
import os
import stat
import struct
import sys
import zlib

FS_IOC_GETFLAGS = 0x80086601
KEPT_FLAGS = 0x10 | 0x20 | 0x40 | 0x80 | 0x08 | 0x10000


def flags(path, st):
    if not (stat.S_ISREG(st.st_mode) or stat.S_ISDIR(st.st_mode)):
        return "-"
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    try:
        buf = fcntl.ioctl(fd, FS_IOC_GETFLAGS, b"\0" * 8)
        return "%x" % (struct.unpack("<L", buf[:4])[0] & KEPT_FLAGS)
    except OSError:
        return "?"
    finally:
        os.close(fd)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


def main():
    root = sys.argv[1]
    entries = []
    groups = {}
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(d, n)
            entries.append((os.path.relpath(p, root), p, os.lstat(p)))
    entries.append((".", root, os.lstat(root)))
    entries.sort()
    for rel, p, st in entries:
        if stat.S_ISREG(st.st_mode) and st.st_nlink > 1:
            groups.setdefault(st.st_ino, rel)
    out = sys.stdout
    for rel, p, st in entries:
        m = st.st_mode
        f = [rel, "%o" % m, str(st.st_uid), str(st.st_gid), str(st.st_mtime_ns)]
        if stat.S_ISREG(m):
            f.append(str(st.st_size))
            f.append("group=" + groups.get(st.st_ino, "-"))
            if st.st_size >= 1 << 20:
                f.append("holes" if st.st_blocks * 512 < st.st_size else "full")
            if st.st_size >= 1 << 20 or zlib.crc32(rel.encode()) % 16 == 0:
                f.append(digest(p))
        elif stat.S_ISLNK(m):
            f.append(os.readlink(p))
        elif stat.S_ISCHR(m) or stat.S_ISBLK(m):
            f.append("%d,%d" % (os.major(st.st_rdev), os.minor(st.st_rdev)))
        try:
            names = sorted(os.listxattr(p, follow_symlinks=False))
        except OSError:
            names = []
        for x in names:
            v = os.getxattr(p, x, follow_symlinks=False)
            f.append("%s=%s" % (x, hashlib.sha256(v).hexdigest()[:16]))
        f.append("flags=" + flags(p, st))
        out.write("\t".join(f) + "\n")


main()

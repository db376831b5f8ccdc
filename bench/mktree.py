#!/usr/bin/env python3
"""mktree.py DIR BYTES [FILES_FACTOR]: a container-like tree of about
BYTES bytes of file data in the empty directory DIR, for the copy
benchmark.

Half the bytes in small files of 4 to 64 KiB (divided by FILES_FACTOR,
whose count grows by it), the other half in four large files, and a
sparse file of BYTES apparent size holding 1 MiB. Beside them what a
system's files carry: owners, modes, times to the nanosecond, hard-link
groups (also across directories), symbolic links, a FIFO, a socket,
device nodes, extended attributes, an ACL, a capability, immutable and
append-only files. The data is random (nothing compresses), every file
distinct. Prints "FILES" and the data bytes."""
import os
import socket
import stat
import subprocess
import sys

CHUNK = 64 << 20


def main():
    root, total = sys.argv[1], int(sys.argv[2])
    factor = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    pool = os.urandom(CHUNK + (1 << 20))
    written = 0
    files = 0

    def put(path, size, seed):
        nonlocal written, files
        with open(path, "wb") as f:
            left, off = size, (seed * 40503) % CHUNK
            head = seed.to_bytes(8, "little")
            f.write(head)
            left -= len(head)
            while left > 0:
                n = min(left, CHUNK - off)
                f.write(pool[off:off + n])
                left -= n
                off = 0
        written += size
        files += 1

    lo, hi = 4096 // factor, 65536 // factor
    small = total // 2
    i = 0
    d = None
    while written < small:
        if i % 500 == 0:
            d = os.path.join(root, "usr", "d%05d" % (i // 500))
            os.makedirs(d)
        size = lo + (i * 7919) % (hi - lo)
        p = os.path.join(d, "f%d" % i)
        put(p, size, i)
        # Owners, modes and times that differ from file to file.
        if i % 7 == 0:
            os.chown(p, 1000 + i % 5, 100 + i % 3)
        os.chmod(p, (0o644, 0o600, 0o755, 0o4755, 0o2711)[i % 5])
        os.utime(p, ns=(1_600_000_000_123_456_789 + i * 1_000_003,
                        1_500_000_000_987_654_321 + i * 999_983))
        i += 1
    big = os.path.join(root, "srv")
    os.makedirs(big)
    for k in range(4):
        put(os.path.join(big, "large%d" % k), (total - small) // 4, 10**9 + k)
    sparse = os.path.join(root, "var", "lib", "sparse.img")
    os.makedirs(os.path.dirname(sparse))
    with open(sparse, "wb") as f:
        f.truncate(total)
        for k in range(4):
            f.seek(total // 4 * k + 4096)
            f.write(pool[:256 << 10])
    files += 1
    written += 1 << 20

    # What a system's files carry, a few of each.
    e = os.path.join(root, "etc")
    os.makedirs(os.path.join(e, "sub"))
    for k in range(20):
        a = os.path.join(e, "linked%d" % k)
        put(a, 5000 + k, 2 * 10**9 + k)
        os.link(a, os.path.join(e, "sub", "other%d" % k))
        os.link(a, os.path.join(root, "usr", "d00000", "third%d" % k))
    os.symlink("../usr/d00000/f1", os.path.join(e, "rel-link"))
    os.symlink("/etc/linked0", os.path.join(e, "abs-link"))
    os.symlink("/nowhere", os.path.join(e, "dangling"))
    os.mkfifo(os.path.join(e, "fifo"))
    s = socket.socket(socket.AF_UNIX)
    s.bind(os.path.join(e, "socket"))
    s.close()
    os.mknod(os.path.join(e, "null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    os.mknod(os.path.join(e, "blk"), 0o660 | stat.S_IFBLK, os.makedev(7, 200))
    x = os.path.join(e, "attrs")
    put(x, 3000, 3 * 10**9)
    os.setxattr(x, "user.note", b"kept")
    os.setxattr(x, "trusted.mark", b"\x00\x01binary")
    ping = os.path.join(e, "ping")
    put(ping, 2000, 3 * 10**9 + 1)
    # cap_net_raw+ep, version 2.
    os.setxattr(ping, "security.capability",
                bytes.fromhex("0100000200200000000000000000000000000000"))
    acl = os.path.join(e, "acl")
    put(acl, 1000, 3 * 10**9 + 2)
    subprocess.run(["setfacl", "-m", "u:1234:rw-,g:55:r--", acl], check=True)
    subprocess.run(["setfacl", "-d", "-m", "u:1234:rwx", os.path.join(e, "sub")],
                   check=True)
    imm = os.path.join(e, "immutable")
    put(imm, 1000, 3 * 10**9 + 3)
    app = os.path.join(e, "appendonly")
    put(app, 1000, 3 * 10**9 + 4)
    os.chown(e, 0, 4)
    os.utime(os.path.join(e, "sub"), ns=(1, 1_234_567_891))
    subprocess.run(["chattr", "+i", imm], check=True)
    subprocess.run(["chattr", "+a", app], check=True)
    print(files, written)


main()

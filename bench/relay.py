"""The relay a host developer would write in Python instead of loading the
library: subprocess with a pipe, the output read line by line, each line
made into the same "nbdmig[ID] " message and handed to a callback that
counts (count) or writes the message as a line of a file (file).

    python3 relay.py count|file N PROGRAM WORK

Prints "seconds=... cpu_seconds=... messages=... lines=N" like hxbench;
the CPU time is this process's own (user and system), without the
program's.
"""
import os
import resource
import subprocess
import sys
import time


def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def main():
    cb, n, program, work = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    prefix = b"nbdmig[101] "
    count = 0
    fd = -1
    if cb == "file":
        fd = os.open(os.path.join(work, "messages.txt"),
                     os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)

    def count_log(message):
        nonlocal count
        count += 1

    def file_log(message):
        nonlocal count
        count += 1
        os.write(fd, message + b"\n")

    log = count_log if cb == "count" else file_log
    c0 = cpu()
    t0 = time.monotonic()
    # Standard error joins standard output: one pipe, one loop.
    with subprocess.Popen([program, "101"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, env={}) as p:
        for line in p.stdout:
            log((prefix + line.rstrip(b"\n"))[:1023])
    t1 = time.monotonic()
    c1 = cpu()
    if p.returncode != 0:
        sys.exit("relay.py: program failed")
    if fd >= 0:
        os.close(fd)
    print("seconds=%.6f cpu_seconds=%.6f messages=%d lines=%d"
          % (t1 - t0, c1 - c0, count, n))


main()

/* libhxbenchreads.so: preloaded into hxbench, it counts the reads of the
 * benchmark host (the library's or the ideal relay's: the host itself reads
 * nothing else through read(2)) and how many of them returned a whole
 * 64 KiB block.  hxbench finds hxbench_read_stats() with dlsym when the
 * preload is there.  Programs started from hxbench do not inherit it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

static unsigned long long calls, bytes, whole, largest;

__attribute__((constructor)) static void forget_preload(void)
{
    unsetenv("LD_PRELOAD");
}

ssize_t read(int fd, void *buf, size_t n)
{
    static ssize_t (*real)(int, void *, size_t);
    if (real == NULL)
        real = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    ssize_t r = real(fd, buf, n);
    if (r > 0) {
        calls++;
        bytes += (unsigned long long)r;
        if (r >= 65536)
            whole++;
        if ((unsigned long long)r > largest)
            largest = (unsigned long long)r;
    }
    return r;
}

void hxbench_read_stats(unsigned long long out[4])
{
    out[0] = calls;
    out[1] = bytes;
    out[2] = whole;
    out[3] = largest;
}

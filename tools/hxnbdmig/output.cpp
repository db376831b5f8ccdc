/*
 * Small helpers that write a whole string to a descriptor and put byte counts and errno values
 * into words.
 */
#include "output.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

bool write_all(int fd, const std::string &s)
{
    const char *p = s.data();
    size_t n = s.size();
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // write may take only part of s; the loop goes on with the rest.
        p += w;
        n -= (size_t)w;
    }
    return true;
}

std::string human(uint64_t bytes)
{
    static const char *const units[] = {"KiB", "MiB", "GiB",
                                        "TiB", "PiB", "EiB"};
    char buf[32];
    // Whole bytes below 1024, one decimal from there on: 1536 gives "1.5 KiB".
    if (bytes < 1024) {
        snprintf(buf, sizeof buf, "%llu B", (unsigned long long)bytes);
        return buf;
    }
    double v = (double)bytes / 1024;
    unsigned u = 0;
    while (v >= 1024 && u + 1 < sizeof units / sizeof units[0]) {
        v /= 1024;
        u++;
    }
    snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

std::string errno_text(unsigned code)
{
    // Null for a code the C library does not know.
    const char *d = strerrordesc_np((int)code);
    return d != nullptr ? d : "error " + std::to_string(code);
}

/* hxbench-writer N MODE: writes N lines of 80 bytes (79 characters and a
 * newline) to standard output, as a chatty conversion script would.
 *   MODE "line":  one write(2) per line, as an unbuffered or line-buffered
 *                 program does;
 *   MODE "block": the same text in writes of 64 KiB, as a program with a
 *                 block-buffered standard output does (lines straddle the
 *                 writes). */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define LINE 80
#define BLOCK 65536

static int write_all(const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(1, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* Counts the ten-digit decimal number at p up by one. */
static void bump(char *p)
{
    for (int i = 9; i >= 0; i--) {
        if (p[i] != '9') {
            p[i]++;
            return;
        }
        p[i] = '0';
    }
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: hxbench-writer N line|block\n");
        return 2;
    }
    unsigned long long n = strtoull(argv[1], NULL, 10);
    int block = strcmp(argv[2], "block") == 0;
    if (!block && strcmp(argv[2], "line") != 0) {
        fprintf(stderr, "hxbench-writer: unknown mode %s\n", argv[2]);
        return 2;
    }

    char line[LINE];
    memset(line, '.', sizeof line);
    memcpy(line, "xfer: copied file 0000000000 ", 29);
    memcpy(line + LINE - 10, " 64 KiB ok", 10);
    line[LINE - 1] = '\n';
    char *counter = line + 18;

    static char buf[BLOCK];
    size_t used = 0;
    for (unsigned long long i = 0; i < n; i++) {
        bump(counter);
        if (!block) {
            if (write_all(line, LINE) < 0)
                return 1;
            continue;
        }
        size_t k = LINE;
        const char *p = line;
        while (k > 0) {
            size_t room = BLOCK - used;
            size_t c = k < room ? k : room;
            memcpy(buf + used, p, c);
            used += c;
            p += c;
            k -= c;
            if (used == BLOCK) {
                if (write_all(buf, used) < 0)
                    return 1;
                used = 0;
            }
        }
    }
    if (used > 0 && write_all(buf, used) < 0)
        return 1;
    return 0;
}

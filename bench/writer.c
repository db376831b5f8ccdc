/* hxbench-writer N MODE [TIMES]: writes N lines of 80 bytes (79 characters
 * and a newline) to standard output, as a chatty conversion script would.
 *   MODE "line":   one write(2) per line, as an unbuffered or line-buffered
 *                  program does;
 *   MODE "block":  the same text in writes of 64 KiB, as a program with a
 *                  block-buffered standard output does (lines straddle the
 *                  writes);
 *   MODE "xline", "xblock": the same, every line 79 'x' characters (each
 *                  'x' could start the marker head "xfermig: ");
 *   MODE "marker": one write(2) per line, every 100th line a progress
 *                  marker;
 *   MODE "idle":   N marker lines only, one write(2) each, 500 us apart,
 *                  so that the relay waits in poll for each of them.
 * In the marker modes the CLOCK_MONOTONIC time just before each marker's
 * write is stored, and all of them are written to the file TIMES at the
 * end (one double per marker, in native byte order). */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define LINE 80
#define BLOCK 65536
#define MARKER_EVERY 100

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

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static int fail(const char *what)
{
    fprintf(stderr, "hxbench-writer: %s: %s\n", what, strerror(errno));
    return 1;
}

static int save_times(const char *path, const double *t, size_t n)
{
    FILE *f = fopen(path, "wbe");
    if (f == NULL)
        return fail(path);
    if (fwrite(t, sizeof *t, n, f) != n || fclose(f) != 0)
        return fail(path);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: hxbench-writer N "
                        "line|block|xline|xblock|marker|idle [TIMES]\n");
        return 2;
    }
    unsigned long long n = strtoull(argv[1], NULL, 10);
    const char *mode = argv[2];
    int block = strcmp(mode, "block") == 0 || strcmp(mode, "xblock") == 0;
    int xs = strcmp(mode, "xline") == 0 || strcmp(mode, "xblock") == 0;
    int marker = strcmp(mode, "marker") == 0;
    int idle = strcmp(mode, "idle") == 0;
    if (!block && !xs && !marker && !idle && strcmp(mode, "line") != 0) {
        fprintf(stderr, "hxbench-writer: unknown mode %s\n", mode);
        return 2;
    }
    if ((marker || idle) && argc != 4) {
        fprintf(stderr, "hxbench-writer: mode %s needs a TIMES file\n", mode);
        return 2;
    }

    char line[LINE];
    memset(line, '.', sizeof line);
    memcpy(line, "xfer: copied file 0000000000 ", 29);
    memcpy(line + LINE - 10, " 64 KiB ok", 10);
    if (xs)
        memset(line, 'x', sizeof line);
    line[LINE - 1] = '\n';
    char *counter = xs ? NULL : line + 18;

    /* The marker after a timestamp, as a script's log line has it. */
    char mark[LINE];
    memset(mark, ' ', sizeof mark);
    memcpy(mark, "12:00:00 ", 9);
    memcpy(mark + 9, "xfermig: Copying data, take a while...", 38);
    mark[LINE - 1] = '\n';

    double *times = NULL;
    size_t marks = 0;
    if (marker || idle) {
        times = malloc(sizeof *times * (size_t)(n + 1));
        if (times == NULL)
            return fail("malloc");
    }

    static char buf[BLOCK];
    size_t used = 0;
    for (unsigned long long i = 0; i < n; i++) {
        if (idle || (marker && i % MARKER_EVERY == MARKER_EVERY - 1)) {
            if (idle) {
                struct timespec pause = {0, 500000};
                while (nanosleep(&pause, &pause) < 0 && errno == EINTR) {
                }
            }
            times[marks++] = now();
            if (write_all(mark, LINE) < 0)
                return fail("write");
            continue;
        }
        if (counter != NULL)
            bump(counter);
        if (!block) {
            if (write_all(line, LINE) < 0)
                return fail("write");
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
                    return fail("write");
                used = 0;
            }
        }
    }
    if (used > 0 && write_all(buf, used) < 0)
        return fail("write");
    if (times != NULL)
        return save_times(argv[3], times, marks);
    return 0;
}

/* observe: the host's side of the hostile-container cases, which records
 * what a tenant's code may reach. Both modes run until killed.
 *
 *   observe listen PORTFILE LOG
 *       A TCP service on 127.0.0.1, on a free port written to PORTFILE
 *       once it listens: one line in LOG per connection, with the first
 *       line the client sent.
 *   observe watch TOKEN LOG READY [-x PREFIX]... DIR...
 *       Every file or directory created in, or moved into, the file
 *       systems that hold the DIRs whose name holds TOKEN, as one line
 *       "PATH" in LOG (fanotify on the whole file system, so that a
 *       directory made after the start is watched as well); paths below
 *       a PREFIX are left out. READY is made once the watch is in place.
 *
 * Exit status: 1 on a failure to set up (one line on standard error).
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

static int fail(const char *what)
{
    fprintf(stderr, "observe: %s: %s\n", what, strerror(errno));
    return 1;
}

/* Appends LINE and a newline to LOG at once. */
static void record(const char *log, const char *line)
{
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char buf[4200];
    int n = snprintf(buf, sizeof buf, "%s\n", line);
    if (n > 0 &&
        write(fd, buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1) <
            0) {
        /* the case sees the line missing */
    }
    close(fd);
}

static int write_atomically(const char *path, const char *text)
{
    char part[4200];
    snprintf(part, sizeof part, "%s.part", path);
    int fd = open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    if (n != (ssize_t)strlen(text))
        return -1;
    return rename(part, path);
}

static int listen_mode(const char *portfile, const char *log)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return fail("socket");
    struct sockaddr_in a = {.sin_family = AF_INET,
                            .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t len = sizeof a;
    if (bind(s, (struct sockaddr *)&a, sizeof a) != 0 || listen(s, 16) != 0 ||
        getsockname(s, (struct sockaddr *)&a, &len) != 0)
        return fail("listening on 127.0.0.1");
    char port[16];
    snprintf(port, sizeof port, "%u\n", ntohs(a.sin_port));
    if (write_atomically(portfile, port) != 0)
        return fail(portfile);
    for (;;) {
        int c = accept4(s, NULL, NULL, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return fail("accept");
        }
        char buf[256] = "";
        size_t got = 0;
        struct pollfd p = {.fd = c, .events = POLLIN};
        /* Whatever arrives within 2 s, up to the first newline. */
        while (got < sizeof buf - 1 && poll(&p, 1, 2000) > 0) {
            ssize_t n = recv(c, buf + got, sizeof buf - 1 - got, 0);
            if (n <= 0)
                break;
            got += (size_t)n;
            if (memchr(buf, '\n', got))
                break;
        }
        buf[got] = 0;
        buf[strcspn(buf, "\r\n")] = 0;
        for (char *q = buf; *q; q++)
            if (*q < 0x20 || *q == 0x7f)
                *q = '?';
        char line[300];
        snprintf(line, sizeof line, "connection: %s", buf);
        record(log, line);
        close(c);
    }
}

static int below(const char *path, char **prefixes, int n)
{
    for (int i = 0; i < n; i++) {
        size_t k = strlen(prefixes[i]);
        if (strncmp(path, prefixes[i], k) == 0 &&
            (path[k] == 0 || path[k] == '/'))
            return 1;
    }
    return 0;
}

static int watch_mode(int argc, char **argv)
{
    const char *token = argv[0], *log = argv[1], *ready = argv[2];
    char *excluded[64];
    int nx = 0, i = 3;
    for (; i + 1 < argc && strcmp(argv[i], "-x") == 0 && nx < 64; i += 2)
        excluded[nx++] = argv[i + 1];
    if (i == argc) {
        errno = EINVAL;
        return fail("no directory to watch");
    }
    int fan =
        fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_REPORT_DFID_NAME,
                      O_RDONLY | O_CLOEXEC);
    if (fan < 0)
        return fail("fanotify_init");
    int mounts[64], nm = 0;
    fsid_t fsids[64];
    for (; i < argc && nm < 64; i++) {
        if (fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                          FAN_CREATE | FAN_MOVED_TO | FAN_ONDIR, AT_FDCWD,
                          argv[i]) != 0)
            return fail(argv[i]);
        mounts[nm] = open(argv[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct statfs st;
        if (mounts[nm] < 0 || fstatfs(mounts[nm], &st) != 0)
            return fail(argv[i]);
        fsids[nm++] = st.f_fsid;
    }
    if (write_atomically(ready, "ready\n") != 0)
        return fail(ready);
    static char buf[65536] __attribute__((aligned(8)));
    for (;;) {
        ssize_t len = read(fan, buf, sizeof buf);
        if (len < 0 && errno == EINTR)
            continue;
        if (len <= 0)
            return fail("reading events");
        struct fanotify_event_metadata *m = (void *)buf;
        for (; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
            struct fanotify_event_info_fid *fid = (void *)(m + 1);
            if ((char *)fid >= (char *)m + m->event_len ||
                fid->hdr.info_type != FAN_EVENT_INFO_TYPE_DFID_NAME)
                continue;
            struct file_handle *h = (void *)fid->handle;
            const char *name = (char *)h->f_handle + h->handle_bytes;
            if (!strstr(name, token))
                continue;
            char dir[4096] = "(a directory gone since)", proc[64];
            for (int k = 0; k < nm; k++) {
                if (memcmp(&fsids[k], &fid->fsid, sizeof fid->fsid) != 0)
                    continue;
                int d = open_by_handle_at(mounts[k], h, O_PATH | O_CLOEXEC);
                if (d < 0)
                    continue;
                snprintf(proc, sizeof proc, "/proc/self/fd/%d", d);
                ssize_t n = readlink(proc, dir, sizeof dir - 1);
                dir[n > 0 ? n : 0] = 0;
                close(d);
                break;
            }
            char path[4200];
            snprintf(path, sizeof path, "%s/%s", dir, name);
            if (!below(path, excluded, nx))
                record(log, path);
        }
    }
}

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "listen") == 0)
        return listen_mode(argv[2], argv[3]);
    if (argc >= 6 && strcmp(argv[1], "watch") == 0)
        return watch_mode(argc - 2, argv + 2);
    fprintf(stderr, "usage: observe listen PORTFILE LOG\n"
                    "       observe watch TOKEN LOG READY [-x PREFIX]... "
                    "DIR...\n");
    return 2;
}

/*
 * minimal-host: the smallest complete host of libhxnbdmig.
 *
 * It drives one migration in the order the library expects: create the
 * context, query the disks, give every disk an NBD endpoint, transfer,
 * complete, release.  Everything the library reports is written to
 * standard error.
 *
 *   minimal-host CTID ADDRESS FIRST_PORT [--remove]
 *
 * Disk i (root disk first) gets the endpoint ADDRESS:FIRST_PORT+i.  With
 * --remove the source container is removed after a successful migration.
 * The exit status is 0 when the migration succeeded.
 *
 * Build it against the installed library:
 *   cc minimal-host.c $(pkg-config --cflags --libs hxnbdmig) -o minimal-host
 */
#include <libhxnbdmig.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct host {
    int log_fd; /* already open; the callbacks write only here */
};

static const char *const severity_names[] = {"debug", "info", "warning",
                                             "error"};

static const char *const stage_names[] = {
    "SrcLock",          "SrcQuery",        "Connect",    "SrcClone",
    "SrcUnlock",        "DstMount",        "DstPrepare", "DstRegRestore",
    "DstRegUnlink",     "DstUmount",       "DstCleanup", "Disconnect",
    "DownloadPackages", "InstallPackages",
};

/* Writes one line with a single write(2), so that lines of parallel copies
 * never mix. */
static void write_line(int fd, const char *text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= (size_t)n;
    }
}

/*
 * The log callback.  The library also calls it from forked copies of this
 * process, so it uses no stdio stream and no lock: it formats into a local
 * buffer and writes to a descriptor that is already open.  The message is
 * 8-bit text although its parameter is declared as a wide string.
 */
static void on_log(void *cookie, HXNBD_MIG_MSG_TYPE type, const char *function,
                   const char *file, unsigned int line, const wchar_t *message,
                   unsigned int code)
{
    const struct host *h = cookie;
    const char *text = (const char *)message;
    const char *sev = (unsigned)type < 4 ? severity_names[type] : "?";
    char buf[1400];
    int n = snprintf(buf, sizeof buf, "%s: %s [%s %s:%u errno=%u]\n", sev, text,
                     function, file, line, code);
    if (n < 0)
        return;
    if ((size_t)n >= sizeof buf)
        n = (int)sizeof buf - 1;
    write_line(h->log_fd, buf, (size_t)n);
}

/* The progress callback; only ever called in this process.  The value is
 * always 0 and the result is ignored. */
static BOOL on_progress(void *cookie, HXNBD_MIG_STAGE stage, uint64_t value)
{
    const struct host *h = cookie;
    const char *name = (unsigned)stage < 14 ? stage_names[stage] : "?";
    char buf[96];
    int n = snprintf(buf, sizeof buf, "stage: %s (%d)\n", name, (int)stage);
    (void)value;
    if (n > 0)
        write_line(h->log_fd, buf, (size_t)n);
    return 1;
}

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 5 || (argc == 5 && strcmp(argv[4], "--remove"))) {
        fprintf(stderr, "usage: %s CTID ADDRESS FIRST_PORT [--remove]\n",
                argv[0]);
        return 2;
    }
    char *end;
    unsigned long ctid = strtoul(argv[1], &end, 10);
    if (*end != '\0' || ctid == 0 || ctid > 0xffffffffUL) {
        fprintf(stderr, "%s: bad container id %s\n", argv[0], argv[1]);
        return 2;
    }
    const char *address = argv[2];
    unsigned long port = strtoul(argv[3], &end, 10);
    if (*end != '\0' || port == 0 || port > 65535 - 4) {
        fprintf(stderr, "%s: bad port %s\n", argv[0], argv[3]);
        return 2;
    }
    int remove = argc == 5;

    struct host h = {STDERR_FILENO};
    PHXNBD_MIG_CTX ctx = NULL;
    if (!hxNbdMigInit((unsigned int)ctid, on_log, on_progress, &h, &ctx)) {
        fprintf(stderr, "%s: no migration context\n", argv[0]);
        return 1;
    }

    PHXNBD_MIG_DISK_INFO disks = NULL;
    unsigned int count = 0;
    BOOL ok = hxNbdMigQueryDiskInfo(ctx, &disks, &count);
    if (ok) {
        /* The array belongs to the context; the host only fills in the
         * endpoints.  `address` outlives the transfer. */
        for (unsigned int i = 0; i < count; i++) {
            disks[i].ip_addr = address;
            disks[i].port = (uint16_t)(port + i);
            printf("disk %c: size %llu srcUsed %llu dstUsed %llu -> %s:%u\n",
                   (char)disks[i].drive, (unsigned long long)disks[i].size,
                   (unsigned long long)disks[i].srcUsed,
                   (unsigned long long)disks[i].dstUsed, disks[i].ip_addr,
                   (unsigned)disks[i].port);
        }
        ok = hxNbdMigTransfer(ctx);
        printf("transfer: %s\n", ok ? "succeeded" : "failed");
        if (ok)
            ok = hxNbdMigComplete(ctx);
    } else {
        printf("query: failed\n");
    }

    /* Always last: frees the context and the disk array. */
    hxNbdMigRelease(ctx, ok && remove);
    return ok ? 0 : 1;
}

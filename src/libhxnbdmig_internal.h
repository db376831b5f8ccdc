/*
 * Private declarations shared by the library's subsystems.  Nothing here is
 * visible to the host.
 */
#ifndef LIBHXNBDMIG_INTERNAL_H
#define LIBHXNBDMIG_INTERNAL_H

#include "libhxnbdmig.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define HXNBD_EXPORT __attribute__((visibility("default")))

/* The migration context behind PHXNBD_MIG_CTX. */
struct _HXNBD_MIG_CTX {
    unsigned int srcId;            /* container id, never 0 */
    PHXNBD_MIG_DISK_INFO diskInfo; /* disk array, null until a query succeeds */
    HXNBD_MIG_LOG_FN logFn;        /* may be null */
    HXNBD_MIG_PROGRESS_FN progFn;  /* may be null */
    void *customCtx;               /* host cookie, never dereferenced */
};

/* One additional disk image found by the disk query. */
typedef struct _HXNBD_MIG_DIMGS {
    char *uuid;    /* "{8-4-4-4-12}", 38 characters, heap */
    uint64_t size; /* KiB */
} HXNBD_MIG_DIMGS;

#define MULTI_DIMGS_MAX 4
#define UUID_TEXT_LEN 38 /* braced UUID, without the NUL */

/* Process-wide table of additional disk images (disks.cpp). */
extern HXNBD_MIG_DIMGS multi_dimgs[MULTI_DIMGS_MAX];
extern unsigned int multi_dimgs_count;

/* ---- diagnostics ---- */

void mig_log(PHXNBD_MIG_CTX pCtx, HXNBD_MIG_MSG_TYPE msgType,
             const char *function, const char *file, unsigned int line,
             unsigned int code, const char *fmt, ...)
    __attribute__((format(printf, 7, 8)));
/*
 * The message mig_log makes of the format "%s" and `text`, for a text whose
 * length (up to its first NUL) is already known: one relayed line.
 */
void mig_log_text(PHXNBD_MIG_CTX pCtx, HXNBD_MIG_MSG_TYPE msgType,
                  const char *function, const char *file, unsigned int line,
                  unsigned int code, const char *text, size_t len);
void mig_progress(PHXNBD_MIG_CTX pCtx, HXNBD_MIG_STAGE stage);
void read_progress(PHXNBD_MIG_CTX pCtx, const char *buf);
/* read_progress for a line of `len` bytes, strlen(buf). */
void read_progress_text(PHXNBD_MIG_CTX pCtx, const char *buf, size_t len);

/* Logs on behalf of the calling function, with errno as it is now. */
#define MIG_LOG(ctx, type, ...)                                                \
    mig_log((ctx), (type), __func__, __FILE_NAME__, __LINE__,                  \
            (unsigned int)errno, __VA_ARGS__)
/* The same with the function name spelled out by the caller. */
#define MIG_LOG_AS(ctx, type, fn, ...)                                         \
    mig_log((ctx), (type), (fn), __FILE_NAME__, __LINE__, (unsigned int)errno, \
            __VA_ARGS__)

/* Logs one line of program output, of `len` bytes, as "%s" would. */
#define MIG_LOG_TEXT_AS(ctx, type, fn, text, len)                              \
    mig_log_text((ctx), (type), (fn), __FILE_NAME__, __LINE__,                 \
                 (unsigned int)errno, (text), (len))

/*
 * Precondition check that stays active in every build type: it reports
 * through the C library's assertion failure path and aborts.
 */
#define HXNBD_ASSERT(expr)                                                     \
    ((expr) ? (void)0 : __assert_fail(#expr, __FILE_NAME__, __LINE__, __func__))
extern "C" [[noreturn]] void __assert_fail(const char *assertion,
                                           const char *file, unsigned int line,
                                           const char *function) noexcept;

/* ---- runner ---- */

/*
 * Line assembly state of one output stream.  A line that arrives in
 * several reads is kept here until its newline arrives (or the stream
 * ends); a line longer than LINE_PIECE_MAX bytes is handed on in pieces.
 */
#define LINE_PIECE_MAX 1023
struct line_carry {
    char text[LINE_PIECE_MAX + 1];
    unsigned int len;
    bool split;       /* the last piece was cut at LINE_PIECE_MAX bytes */
    unsigned int seq; /* the read that delivered the pending text */
};

/* State of one relay: both streams and the first line of the last read. */
struct relay {
    struct line_carry stream[2];
    unsigned int seq; /* reads that delivered text so far */
    bool first_taken; /* `first` holds the first line handled from read `seq` */
    char first[LINE_PIECE_MAX + 1];
};

/* The size of the block a run reads its program's output into. */
#ifndef RELAY_READ_SIZE
#define RELAY_READ_SIZE 65536
#endif

/* Reader results. */
enum {
    READER_MORE = 0,   /* go on reading this stream */
    READER_STOP = 1,   /* stop the whole relay */
    READER_END = 2,    /* this stream is finished; the other is still read */
    READER_FAILED = 3, /* relay_read only: the read failed, errno says why */
};

/*
 * A reader consumes one read's worth of a stream: `fds` is the descriptor,
 * `err` 0 for standard output and 1 for standard error.  `buf` and `size`
 * are the run's output buffer.  A negative `fds` says that the relay ends
 * before the stream did: the reader hands on what it still holds of it.
 */
typedef int (*reader_fn)(PHXNBD_MIG_CTX pCtx, int fds, int err, int progress,
                         char *buf, int size, struct relay *rl);

/* A handler for one complete line; non-zero stops the relay. */
typedef int (*line_fn)(PHXNBD_MIG_CTX pCtx, int err, int progress, char *line);

/*
 * One read of a stream into `buf`, its lines handed to `handle` (null:
 * the text is dropped).  At the end of the stream, or when the read fails,
 * the stream's incomplete last line is handed on too.
 */
int relay_read(PHXNBD_MIG_CTX pCtx, int fds, int err, int progress, char *buf,
               int size, struct relay *rl, line_fn handle);
int relay_feed(PHXNBD_MIG_CTX pCtx, int err, int progress, char *text,
               unsigned int n, struct relay *rl, line_fn handle);
int relay_finish(PHXNBD_MIG_CTX pCtx, int err, int progress, struct relay *rl,
                 line_fn handle);
void relay_init(struct relay *rl);

int runscript(PHXNBD_MIG_CTX pCtx, const char *const argv[],
              const char *const envp[], reader_fn reader, int progress,
              char *buf, int size);
int read_script(PHXNBD_MIG_CTX pCtx, int fds, int err, int progress, char *buf,
                int size, struct relay *rl);
// waitpid for one child, retried while a signal interrupts it.
pid_t wait_for(pid_t pid, int *status);
int runscript_parallel(PHXNBD_MIG_CTX pCtx, const char *const argv[],
                       const char *const envp[], reader_fn reader, char *buf,
                       int size);

/* ---- disks ---- */

int parse_kib(const char **p, uint64_t *out);
int parse_summary(const char *line, uint64_t *srcUsed, uint64_t *dstUsed,
                  uint64_t *size);
int parse_listing(const char *line, char uuid[UUID_TEXT_LEN + 1],
                  uint64_t *size);
int scan_multidisk(PHXNBD_MIG_CTX pCtx, const char *buf);
int read_multidisk(PHXNBD_MIG_CTX pCtx, int fds, int err, int progress,
                   char *buf, int size, struct relay *rl);
void drop_multidisk_from(unsigned int first);

/* ---- transfer ---- */

int do_snapshot(PHXNBD_MIG_CTX pCtx, const char *uuid, int del);

#endif /* LIBHXNBDMIG_INTERNAL_H */

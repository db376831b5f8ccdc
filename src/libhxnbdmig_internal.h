/*
 * Private declarations shared by the library's subsystems.  Nothing here is
 * visible to the host.
 */
#ifndef LIBHXNBDMIG_INTERNAL_H
#define LIBHXNBDMIG_INTERNAL_H

#include "libhxnbdmig.h"
#include "messages.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define HXNBD_EXPORT __attribute__((visibility("default")))

#define MULTI_DIMGS_MAX 4
#define UUID_TEXT_LEN 38 /* braced UUID, without the NUL */

/* The size of the block a run reads its program's output into. */
#ifndef RELAY_READ_SIZE
#define RELAY_READ_SIZE 65536
#endif

/* The migration context behind PHXNBD_MIG_CTX. */
struct _HXNBD_MIG_CTX {
    unsigned int srcId;            /* container id, never 0 */
    PHXNBD_MIG_DISK_INFO diskInfo; /* disk array, null until a query succeeds */
    HXNBD_MIG_LOG_FN logFn;        /* may be null */
    HXNBD_MIG_PROGRESS_FN progFn;  /* may be null */
    void *customCtx;               /* host cookie, never dereferenced */

    /* "nbdmig[srcId] ", made once; prefixLen 0 until then. */
    unsigned int prefixLen;
    char prefix[24];

    /*
     * What the successful query found in the process-wide table: the
     * transfer runs only while the table still holds exactly this.
     */
    unsigned int dimgCount;
    uint64_t dimgSize[MULTI_DIMGS_MAX];
    char dimgUuid[MULTI_DIMGS_MAX][UUID_TEXT_LEN + 1];

    /* The block every run of this context reads its output into
       (RELAY_READ_SIZE bytes, allocated with the context). */
    char *block;
};

/* One additional disk image found by the disk query. */
typedef struct _HXNBD_MIG_DIMGS {
    char *uuid;    /* "{8-4-4-4-12}", 38 characters, heap */
    uint64_t size; /* KiB */
} HXNBD_MIG_DIMGS;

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
 * length is already known (one relayed line), with errno as the code.
 */
void mig_log_text(PHXNBD_MIG_CTX pCtx, HXNBD_MIG_MSG_TYPE msgType,
                  const char *function, const char *file, unsigned int line,
                  const char *text, size_t len);
void mig_progress(PHXNBD_MIG_CTX pCtx, HXNBD_MIG_STAGE stage);
/* Makes the context's message prefix from its container id. */
void mig_set_prefix(PHXNBD_MIG_CTX pCtx);
/* How many bytes of text fit in one message behind the context's prefix. */
unsigned int mig_text_room(PHXNBD_MIG_CTX pCtx);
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
    mig_log_text((ctx), (type), (fn), __FILE_NAME__, __LINE__, (text), (len))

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
 * The longest line a relay hands on whole.  A longer line is handed on in
 * pieces of the relay's piece size; a relay that logs its lines uses
 * pieces that fit a message behind the prefix (mig_text_room).
 */
#define LINE_PIECE_MAX 1023
/*
 * Lines are numbered by the read they end in as if every read took at
 * most this many bytes, whatever the block size: what depends on "the
 * last read" (the disk query's summary) does not change with it.
 */
#define RELAY_SHORT_READ 1023

struct relay;

/* One line, or one piece of a longer line, as the relay hands it on. */
struct relay_line {
    char *text; /* NUL-terminated at text[len]; the handler may change it */
    size_t len; /* at most LINE_PIECE_MAX; a piece at most the relay's
                   piece size */
    int err;    /* 0 for standard output, 1 for standard error */
    bool cut;   /* a piece of a longer line: more of that line follows */
    /* false only when the line certainly holds no "xfermig: " (the head of
       every progress marker), so the marker check can be skipped */
    bool may_mark;
    unsigned read; /* the (short) read the line ends in, counted from 1 */
};

/* A handler for one line; non-zero stops the relay. */
typedef int (*line_fn)(struct relay *rl, const struct relay_line *line);

/*
 * Line assembly state of one output stream.  A line that arrives in
 * several reads is kept here until its newline arrives (or the stream
 * ends); a line longer than LINE_PIECE_MAX bytes is handed on in pieces,
 * each once the next byte of the stream shows whether the line goes on.
 */
struct line_carry {
    char text[LINE_PIECE_MAX + 1];
    unsigned int len;
    bool cut;          /* pieces of the line held have been handed on */
    unsigned int read; /* the read that delivered the last byte held */
};

/* One relay: whose lines, where they go, and both streams' state. */
struct relay {
    PHXNBD_MIG_CTX ctx;
    line_fn handle;     /* gets every line of both streams */
    void *owner;        /* the handler's own state, or null */
    int progress;       /* standard-output lines may report stages */
    const char *name;   /* the function named in the relay's messages */
    unsigned int piece; /* longest piece handed on, at most LINE_PIECE_MAX */
    unsigned int reads; /* short reads that delivered text so far */
    bool cut_short;     /* the relay ended before both streams did */
    struct line_carry stream[2];
};

/*
 * A relay that hands lines to `handle`, those longer than LINE_PIECE_MAX
 * in pieces of mig_text_room(ctx) bytes, and names itself `name` in its
 * messages.
 */
void relay_init(struct relay *rl, PHXNBD_MIG_CTX ctx, line_fn handle,
                void *owner, int progress, const char *name);
/* The lines of one read of `n` bytes of stream `err`; non-zero: stop. */
int relay_feed(struct relay *rl, int err, char *text, size_t n);
/* The end of stream `err`: its incomplete last line is handed on. */
int relay_finish(struct relay *rl, int err);

/* The usual line handler: relays each line to the log (and its markers
   to the progress callback when the relay's progress flag is set). */
int read_script(struct relay *rl, const struct relay_line *line);

/*
 * Runs the program with its output relayed through `rl`; 1 when it ran
 * and exited with status 0.
 */
int runscript(PHXNBD_MIG_CTX pCtx, const char *const argv[],
              const char *const envp[], struct relay *rl);
/* runscript with read_script, the way most programs are run. */
int run_program(PHXNBD_MIG_CTX pCtx, const char *const argv[], int progress);
/*
 * Waits for the child `pid`, retrying while a signal interrupts the wait,
 * and judges how it ended: true for exit status 0.  Every other end is
 * logged at HxNbdMsgError as `function`: a failed wait, a death by a
 * signal, a non-zero status.  A program's run names the program, `path`;
 * a parallel copy (`path` null) is named by its pid.
 */
bool reap_and_judge(PHXNBD_MIG_CTX pCtx, const char *function, pid_t pid,
                    const char *path);
/*
 * A descriptor of a child that becomes readable when it has ended, whoever
 * collects it, or -1 when the kernel offers none (before Linux 5.3).  It
 * is close-on-exec; errno is left as it was.
 */
int watch_program(pid_t pid);
/* runscript in a forked copy of the process: its pid, or -1. */
int runscript_parallel(PHXNBD_MIG_CTX pCtx, const char *const argv[],
                       const char *const envp[], struct relay *rl);

/* ---- disks ---- */

/*
 * The parsers of the calculator's output: each returns true when the text
 * has its form, and only then sets its results.
 */
bool parse_kib(const char **p, uint64_t *out);
bool parse_summary(const char *line, uint64_t *srcUsed, uint64_t *dstUsed,
                   uint64_t *size);
bool parse_listing(const char *line, char uuid[UUID_TEXT_LEN + 1],
                   uint64_t *size);
/* One listing line into the table: true when it was added (failures are
   logged). */
bool scan_multidisk(PHXNBD_MIG_CTX pCtx, const char *buf);
/* The line handler of the listing run. */
int read_multidisk(struct relay *rl, const struct relay_line *line);
void drop_multidisk_from(unsigned int first);
/* Whether the table still holds what the context's query found. */
bool table_holds_query(PHXNBD_MIG_CTX pCtx);

/* ---- transfer ---- */

int do_snapshot(PHXNBD_MIG_CTX pCtx, const char *uuid, int del);

#endif /* LIBHXNBDMIG_INTERNAL_H */

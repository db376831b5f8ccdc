// Running the external programs: one child per run, its standard output
// and standard error relayed line by line to a line handler, its exit status
// judged; and the same run inside a forked copy of the process.

#include "libhxnbdmig_internal.h"
#include "posix_raii.h"
#include "scan.h"
#include "tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// ---- line assembly ----

void relay_init(struct relay *rl, PHXNBD_MIG_CTX ctx, line_fn handle,
                void *owner, int progress, const char *name)
{
    rl->ctx = ctx;
    rl->handle = handle;
    rl->owner = owner;
    rl->progress = progress;
    rl->name = name;
    rl->piece = mig_text_room(ctx);
    if (rl->piece > LINE_PIECE_MAX)
        rl->piece = LINE_PIECE_MAX;
    rl->reads = 0;
    rl->cut_short = false;
    for (struct line_carry &c : rl->stream) {
        c.len = 0;
        c.read = 0;
        c.cut = false;
        c.text[0] = '\0';
    }
}

namespace
{

// Hands on what stream `err` holds as the end of its line.
int hand_on(struct relay *rl, int err, unsigned read)
{
    struct line_carry *c = &rl->stream[err];
    c->text[c->len] = '\0';
    struct relay_line l = {c->text, c->len, err, false, true, read};
    c->len = 0;
    c->cut = false;
    return rl->handle(rl, &l);
}

// Stream `err` holds a full buffer and more of its line follows: hands on
// every whole piece it holds, cut, and keeps the rest.
int hand_pieces(struct relay *rl, int err)
{
    struct line_carry *c = &rl->stream[err];
    const unsigned int piece = rl->piece;
    unsigned int at = 0;
    int stop = 0;
    while (!stop && c->len - at >= piece) {
        char keep = c->text[at + piece];
        c->text[at + piece] = '\0';
        struct relay_line l = {c->text + at, piece, err, true, true, c->read};
        stop = rl->handle(rl, &l);
        c->text[at + piece] = keep;
        at += piece;
    }
    memmove(c->text, c->text + at, c->len - at);
    c->len -= at;
    c->cut = true;
    return stop;
}

// A read smaller than this is followed by a short pause (relay_output).
constexpr size_t RELAY_SMALL_READ = 4096;
constexpr long RELAY_PAUSE_NS = 100 * 1000;

// ---- the scan of a block ----
//
// A line with no place where a head could start needs no marker check, so
// the check costs nothing on the lines that cannot hold a marker, whatever
// they hold.  The block is scanned once, a window at a time (scan.h).

class block_scan
{
  public:
    block_scan(const char *text, size_t n) : text_(text), n_(n) {}

    // The first newline at `from` or after it, at `*at` (false: none),
    // and whether a head may start in between (`*head`).
    bool next(size_t from, size_t *at, bool *head)
    {
        size_t w = from & ~(SCAN_WINDOW - 1);
        if (w != win_)
            load(w);
        const uint64_t from_here = ~0ull << (from - w);
        uint64_t nl = nl_ & from_here;
        uint64_t heads = head_ & from_here;
        bool any = false;
        while (nl == 0) {
            any = any || heads != 0;
            w += SCAN_WINDOW;
            if (w >= n_) {
                *head = any;
                return false;
            }
            load(w);
            nl = nl_;
            heads = head_;
        }
        const unsigned bit = (unsigned)__builtin_ctzll(nl);
        any = any || (heads & ((1ull << bit) - 1)) != 0;
        *at = w + bit;
        *head = any;
        return true;
    }

  private:
    void load(size_t w)
    {
        win_ = w;
        scan_window(text_, n_, w, &nl_, &head_);
    }

    const char *text_;
    size_t n_;
    size_t win_ = SIZE_MAX;
    uint64_t nl_ = 0, head_ = 0;
};

} // namespace

int relay_feed(struct relay *rl, int err, char *text, size_t n)
{
    struct line_carry *c = &rl->stream[err];
    const size_t piece = rl->piece;
    // The read of the byte at offset `off` of this block, as if the block
    // had come in reads of at most RELAY_SHORT_READ bytes.
    const unsigned base = rl->reads + 1;
    auto read_of = [&](const char *at) {
        return base + (unsigned)((size_t)(at - text) / RELAY_SHORT_READ);
    };
    rl->reads += (unsigned)((n + RELAY_SHORT_READ - 1) / RELAY_SHORT_READ);

    block_scan scan(text, n);
    char *p = text;
    char *const end = text + n;
    while (p < end) {
        size_t at;
        bool head;
        char *nl =
            scan.next((size_t)(p - text), &at, &head) ? text + at : nullptr;
        size_t seg = (size_t)((nl ? nl : end) - p);

        // The common case: a whole line inside this block.
        if (nl && c->len == 0 && seg <= LINE_PIECE_MAX) {
            *nl = '\0';
            struct relay_line l = {p, seg, err, false, head, read_of(nl)};
            if (rl->handle(rl, &l))
                return 1;
            p = nl + 1;
            continue;
        }
        // The line began in an earlier block, has no newline yet, or is
        // longer than LINE_PIECE_MAX bytes: collect it.  A line of up to
        // LINE_PIECE_MAX bytes is handed on whole; a longer one, once more
        // of it follows, in pieces, each handed on once more follows.
        while (seg > 0) {
            if (c->len == (c->cut ? piece : LINE_PIECE_MAX) &&
                hand_pieces(rl, err))
                return 1;
            size_t k = (c->cut ? piece : LINE_PIECE_MAX) - c->len;
            if (k > seg)
                k = seg;
            memcpy(c->text + c->len, p, k);
            c->len += (unsigned int)k;
            p += k;
            seg -= k;
            c->read = read_of(p - 1);
        }
        if (nl) {
            // The line ends here, in the read of its newline.
            if (hand_on(rl, err, read_of(nl)))
                return 1;
            p = nl + 1;
        }
    }
    return 0;
}

int relay_finish(struct relay *rl, int err)
{
    struct line_carry *c = &rl->stream[err];
    if (c->len == 0) {
        c->cut = false;
        return 0;
    }
    return hand_on(rl, err, c->read);
}

namespace
{

// What one read of a stream means for the relay.
enum {
    READER_MORE = 0, // go on reading this stream
    READER_STOP = 1, // stop the whole relay
    READER_END = 2,  // this stream is finished; the other is still read
};

// One read of a stream into the block, its lines handed on.  At the end of
// the stream, or when the read fails, the stream's incomplete last line is
// handed on too.
int relay_read(struct relay *rl, int fd, int err, char *block, size_t *got)
{
    ssize_t n;
    do {
        n = read(fd, block, RELAY_READ_SIZE);
    } while (n < 0 && errno == EINTR);
    *got = n > 0 ? (size_t)n : 0;

    if (n < 0) {
        MIG_LOG_AS(rl->ctx, HxNbdMsgError, rl->name, "read failed");
        // The stream is over: what it delivered before still counts.
        (void)relay_finish(rl, err);
        return READER_STOP;
    }
    if (n == 0)
        return relay_finish(rl, err) ? READER_STOP : READER_END;
    return relay_feed(rl, err, block, (size_t)n) ? READER_STOP : READER_MORE;
}

} // namespace

// ---- read_script ----

int read_script(struct relay *rl, const struct relay_line *l)
{
    // Program output is only ever text, never a format.  A line of up to
    // LINE_PIECE_MAX bytes comes whole, so its marker is found wherever it
    // sits; what does not fit one message behind the prefix goes on in the
    // next, so every byte reaches the host.
    HXNBD_MIG_MSG_TYPE type = l->err ? HxNbdMsgError : HxNbdMsgInfo;
    if (!l->err && rl->progress && l->may_mark)
        read_progress_text(rl->ctx, l->text, l->len);
    const size_t room = mig_text_room(rl->ctx);
    size_t at = 0;
    do {
        size_t n = l->len - at;
        if (n > room)
            n = room;
        MIG_LOG_TEXT_AS(rl->ctx, type, MIG_FN_READ_SCRIPT, l->text + at, n);
        at += n;
    } while (at < l->len);
    return 0;
}

// ---- runscript ----

namespace
{

// Puts `fd` at `target` for the program, without close-on-exec.
int move_fd(int fd, int target)
{
    if (fd == target) {
        int flags = fcntl(fd, F_GETFD);
        if (flags < 0)
            return -1;
        return fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    return dup2(fd, target);
}

// The child of a run, from fork to exec.  Everything here is
// async-signal-safe except the failure messages, which the host expects
// to see and which are logged from the child before it gives up.
[[noreturn]] void exec_child(PHXNBD_MIG_CTX pCtx, const char *const argv[],
                             const char *const envp[], int out_w, int err_w)
{
    // The program starts as exec leaves it: an action the host caught
    // becomes the default, an ignored signal stays ignored (a host run
    // under nohup keeps SIGHUP away from its programs too).  SIGINT and
    // SIGQUIT, which the run ignores, and SIGPIPE, which a host ignores
    // for its own sockets while programs and their pipelines expect it,
    // start at their defaults.  Signals are still blocked here, so no
    // handler of the host can run in between.
    struct sigaction dfl {
    };
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction cur;
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        if (sigaction(sig, nullptr, &cur) != 0 || cur.sa_handler == SIG_DFL)
            continue;
        if (cur.sa_handler != SIG_IGN || sig == SIGINT || sig == SIGQUIT ||
            sig == SIGPIPE)
            (void)sigaction(sig, &dfl, nullptr);
    }

    // Neither write end may sit on the other's target when it is moved.
    if (err_w == 1) {
        err_w = fcntl(err_w, F_DUPFD_CLOEXEC, 3);
        if (err_w < 0) {
            MIG_LOG_AS(pCtx, HxNbdMsgError, MIG_FN_RUNSCRIPT,
                       "dup2(stderr) failed");
            _exit(1);
        }
    }
    if (move_fd(out_w, 1) < 0) {
        MIG_LOG_AS(pCtx, HxNbdMsgError, MIG_FN_RUNSCRIPT,
                   "dup2(stdout) failed");
        _exit(1);
    }
    if (move_fd(err_w, 2) < 0) {
        MIG_LOG_AS(pCtx, HxNbdMsgError, MIG_FN_RUNSCRIPT,
                   "dup2(stderr) failed");
        _exit(1);
    }

    sigset_t none;
    sigemptyset(&none);
    (void)pthread_sigmask(SIG_SETMASK, &none, nullptr);

    execve(argv[0], const_cast<char *const *>(argv),
           const_cast<char *const *>(envp));
    MIG_LOG_AS(pCtx, HxNbdMsgError, MIG_FN_RUNSCRIPT, MIG_MSG_EXEC_FAILED,
               argv[0]);
    _exit(3);
}

// Relays both streams until each has ended, a read fails or the line
// handler asks to stop.
//
// The streams end when every process holding their write ends has closed
// them, not when the program exits: a background process that the program
// left behind keeps the relay (and so the run) waiting for as long as it
// holds them.  The wait is not silent: the first time the program is seen
// to have ended while a stream is still held, one message says so.
void relay_output(pid_t pid, const char *path, int out_r, int err_r,
                  struct relay *rl)
{
    PHXNBD_MIG_CTX pCtx = rl->ctx;
    unique_fd watch(watch_program(pid));
    // The watch comes first: poll checks the set in order, so when it
    // reports the end of the program the streams' states in the same pass
    // are from after that end, when the program's own ends are closed.
    struct pollfd pfd[3] = {
        {watch.get(), POLLIN, 0}, {out_r, POLLIN, 0}, {err_r, POLLIN, 0}};
    struct pollfd *const stream = pfd + 1;

    while (stream[0].fd >= 0 || stream[1].fd >= 0) {
        int ready = poll(pfd, 3, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            MIG_LOG_AS(pCtx, HxNbdMsgError, MIG_FN_RUNSCRIPT, "poll() failed");
            break;
        }
        bool held = false;
        if (pfd[0].fd >= 0 && pfd[0].revents != 0) {
            pfd[0].fd = -1;
            for (int i = 0; i < 2; i++)
                if (stream[i].fd >= 0 &&
                    (stream[i].revents & (POLLHUP | POLLERR)) == 0)
                    held = true;
        }
        bool stop = false;
        size_t most = 0; // the largest read of this pass
        // Standard output first; in a pass where both are ready both are
        // read, even when the first asks to stop.
        for (int i = 0; i < 2; i++) {
            if (stream[i].fd < 0 || stream[i].revents == 0)
                continue;
            size_t got = 0;
            int res = relay_read(rl, stream[i].fd, i, pCtx->block, &got);
            if (got > most)
                most = got;
            if (res == READER_END)
                stream[i].fd = -1;
            else if (res != READER_MORE)
                stop = true;
        }
        // Said after what the program wrote before it ended.
        if (held)
            MIG_LOG_AS(pCtx, HxNbdMsgError, MIG_FN_RUNSCRIPT,
                       "%s exited but its output is still held open by a "
                       "process it left behind; waiting for that to end",
                       path);
        if (stop)
            break;
        // A program that writes a line at a time would wake the relay for
        // every line.  After a small read the relay lets a little more
        // gather first: a line still reaches the host within a fraction of
        // a millisecond, and a program that writes faster than that fills
        // the block and is read without pause.
        if (most > 0 && most < RELAY_SMALL_READ) {
            struct timespec pause = {0, RELAY_PAUSE_NS};
            (void)nanosleep(&pause, nullptr);
        }
    }
    // A stream that had not ended when the relay stopped still hands on
    // the incomplete line it holds; its handler decides what that is worth.
    for (int i = 0; i < 2; i++) {
        if (stream[i].fd >= 0) {
            rl->cut_short = true;
            (void)relay_finish(rl, i);
        }
    }
}

} // namespace

int runscript(PHXNBD_MIG_CTX pCtx, const char *const argv[],
              const char *const envp[], struct relay *rl)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        MIG_LOG(pCtx, HxNbdMsgError, "pipe() error");
        return 0;
    }
    unique_fd out_r(fds[0]), out_w(fds[1]);
    if (pipe2(fds, O_CLOEXEC) < 0) {
        MIG_LOG(pCtx, HxNbdMsgError, "pipe() error");
        return 0;
    }
    unique_fd err_r(fds[0]), err_w(fds[1]);

    // The saved actions come back in the reverse order: SIGINT, SIGQUIT,
    // then SIGCHLD.
    saved_sigaction chld(SIGCHLD, sigchld_default());
    struct sigaction ign {
    };
    sigemptyset(&ign.sa_mask);
    ign.sa_handler = SIG_IGN;
    saved_sigaction quit(SIGQUIT, ign);
    saved_sigaction intr(SIGINT, ign);
    if (!chld.ok() || !quit.ok() || !intr.ok()) {
        MIG_LOG(pCtx, HxNbdMsgError, "sigaction() failed");
        return 0;
    }

    blocked_signals blocked;
    pid_t pid = fork();
    if (pid == 0)
        exec_child(pCtx, argv, envp, out_w.get(), err_w.get());
    blocked.restore();
    if (pid < 0) {
        MIG_LOG(pCtx, HxNbdMsgError, "fork() failed");
        return 0;
    }

    out_w.reset();
    err_w.reset();

    // Output is read in blocks of RELAY_READ_SIZE bytes, kept with the
    // context rather than on the caller's stack, so that a chatty program
    // costs a few system calls per block of lines, not per kilobyte.
    relay_output(pid, argv[0], out_r.get(), err_r.get(), rl);
    out_r.reset();
    err_r.reset();

    return reap_and_judge(pCtx, MIG_FN_RUNSCRIPT, pid, argv[0]) ? 1 : 0;
}

int run_program(PHXNBD_MIG_CTX pCtx, const char *const argv[], int progress)
{
    struct relay rl;
    relay_init(&rl, pCtx, read_script, nullptr, progress, MIG_FN_READ_SCRIPT);
    return runscript(pCtx, argv, tool_envp, &rl);
}

int watch_program(pid_t pid)
{
#ifdef SYS_pidfd_open
    int saved = errno;
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    errno = saved;
    return fd;
#else
    (void)pid;
    return -1;
#endif
}

bool reap_and_judge(PHXNBD_MIG_CTX pCtx, const char *function, pid_t pid,
                    const char *path)
{
    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
        if (path != nullptr)
            MIG_LOG_AS(pCtx, HxNbdMsgError, function,
                       MIG_MSG_PROGRAM_WAIT_FAILED, errno);
        else
            MIG_LOG_AS(pCtx, HxNbdMsgError, function, MIG_MSG_COPY_WAIT_FAILED);
        return false;
    }
    if (WIFSIGNALED(status)) {
        MIG_LOG_AS(pCtx, HxNbdMsgError, function, MIG_MSG_PROCESS_SIGNALED,
                   (int)pid, WTERMSIG(status));
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        if (path != nullptr)
            MIG_LOG_AS(pCtx, HxNbdMsgError, function, MIG_MSG_PROGRAM_FAILED,
                       path, WEXITSTATUS(status));
        else
            MIG_LOG_AS(pCtx, HxNbdMsgError, function, MIG_MSG_COPY_FAILED,
                       (int)pid, WEXITSTATUS(status));
        return false;
    }
    return true;
}

// ---- runscript_parallel ----

int runscript_parallel(PHXNBD_MIG_CTX pCtx, const char *const argv[],
                       const char *const envp[], struct relay *rl)
{
    // Whatever the host has buffered is written once, by the host.
    (void)fflush(nullptr);

    blocked_signals blocked;
    pid_t pid = fork();
    if (pid == 0) {
        blocked.restore();
        int ok = runscript(pCtx, argv, envp, rl);
        // The copy writes what its own messages buffered, then leaves
        // without running the host's exit handlers.
        (void)fflush(nullptr);
        _exit(ok ? 0 : 255);
    }
    blocked.restore();
    if (pid < 0) {
        MIG_LOG(pCtx, HxNbdMsgError, "fork() failed");
        return -1;
    }
    return (int)pid;
}

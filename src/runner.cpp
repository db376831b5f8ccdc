// Running the external programs: one child per run, its standard output
// and standard error relayed line by line to a reader, its exit status
// judged; and the same run inside a forked copy of the process.

#include "libhxnbdmig_internal.h"
#include "posix_raii.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// ---- line assembly ----

void relay_init(struct relay *rl)
{
    memset(rl, 0, sizeof *rl);
}

namespace
{

// Hands one line to the handler, and remembers it if it is the first line
// handled from the last read that delivered text.
int take_line(PHXNBD_MIG_CTX pCtx, int err, int progress, char *line,
              unsigned int seq, struct relay *rl, line_fn handle)
{
    if (seq == rl->seq && !rl->first_taken) {
        size_t n = strnlen(line, LINE_PIECE_MAX);
        memcpy(rl->first, line, n);
        rl->first[n] = '\0';
        rl->first_taken = true;
    }
    return handle(pCtx, err, progress, line);
}

} // namespace

int relay_feed(PHXNBD_MIG_CTX pCtx, int err, int progress, char *text,
               unsigned int n, struct relay *rl, line_fn handle)
{
    struct line_carry *c = &rl->stream[err];
    char *p = text;
    char *const end = text + n;

    while (p < end) {
        char *nl = static_cast<char *>(memchr(p, '\n', (size_t)(end - p)));
        size_t seg = (size_t)((nl ? nl : end) - p);

        if (c->split) {
            // The previous piece was cut at the limit: a newline right
            // behind it ends that line rather than starting an empty one.
            c->split = false;
            if (nl && seg == 0) {
                p = nl + 1;
                continue;
            }
        }

        // The common case: a whole line inside this read.
        if (nl && c->len == 0 && seg <= LINE_PIECE_MAX) {
            *nl = '\0';
            if (take_line(pCtx, err, progress, p, rl->seq, rl, handle))
                return 1;
            p = nl + 1;
            continue;
        }

        // The line began in an earlier read, has no newline yet, or is
        // longer than a piece: collect it, handing on full pieces.
        while (seg > 0) {
            size_t k = LINE_PIECE_MAX - c->len;
            if (k > seg)
                k = seg;
            memcpy(c->text + c->len, p, k);
            c->len += (unsigned int)k;
            c->seq = rl->seq;
            p += k;
            seg -= k;
            if (c->len == LINE_PIECE_MAX) {
                c->text[c->len] = '\0';
                c->len = 0;
                if (take_line(pCtx, err, progress, c->text, rl->seq, rl,
                              handle))
                    return 1;
                c->split = (seg == 0);
            }
        }
        if (nl) {
            if (c->split) {
                c->split = false;
            } else {
                c->text[c->len] = '\0';
                c->len = 0;
                if (take_line(pCtx, err, progress, c->text, rl->seq, rl,
                              handle))
                    return 1;
            }
            p = nl + 1;
        }
    }
    return 0;
}

int relay_finish(PHXNBD_MIG_CTX pCtx, int err, int progress, struct relay *rl,
                 line_fn handle)
{
    struct line_carry *c = &rl->stream[err];
    c->split = false;
    if (c->len == 0)
        return 0;
    c->text[c->len] = '\0';
    c->len = 0;
    return take_line(pCtx, err, progress, c->text, c->seq, rl, handle);
}

int relay_read(PHXNBD_MIG_CTX pCtx, int fds, int err, int progress, char *buf,
               int size, struct relay *rl, line_fn handle)
{
    ssize_t n;
    do {
        n = read(fds, buf, (size_t)size - 1);
    } while (n < 0 && errno == EINTR);

    if (n < 0) {
        // The stream is over: what it delivered before still counts.
        int saved = errno;
        if (handle != nullptr)
            (void)relay_finish(pCtx, err, progress, rl, handle);
        errno = saved;
        return READER_FAILED;
    }
    if (handle == nullptr)
        return n == 0 ? READER_END : READER_MORE;
    if (n == 0)
        return relay_finish(pCtx, err, progress, rl, handle) ? READER_STOP
                                                             : READER_END;
    rl->seq++;
    rl->first_taken = false;
    return relay_feed(pCtx, err, progress, buf, (unsigned int)n, rl, handle)
               ? READER_STOP
               : READER_MORE;
}

// ---- read_script ----

namespace
{

int relay_line(PHXNBD_MIG_CTX pCtx, int err, int progress, char *line)
{
    // Program output is only ever text, never a format; its length is
    // taken once for the marker search and the message.
    size_t len = strlen(line);
    if (err) {
        MIG_LOG_TEXT_AS(pCtx, HxNbdMsgError, "read_script", line, len);
    } else {
        if (progress)
            read_progress_text(pCtx, line, len);
        MIG_LOG_TEXT_AS(pCtx, HxNbdMsgInfo, "read_script", line, len);
    }
    return 0;
}

} // namespace

int read_script(PHXNBD_MIG_CTX pCtx, int fds, int err, int progress, char *buf,
                int size, struct relay *rl)
{
    // Nothing a program printed is lost, even when the relay ends early.
    if (fds < 0)
        return relay_finish(pCtx, err, progress, rl, relay_line) ? READER_STOP
                                                                 : READER_END;
    int res = relay_read(pCtx, fds, err, progress, buf, size, rl, relay_line);
    if (res == READER_FAILED) {
        MIG_LOG(pCtx, HxNbdMsgError, "read failed");
        return READER_STOP;
    }
    return res;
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
    // The program starts with the default action for every signal that
    // the host caught or ignored.  Signals are still blocked here, so no
    // handler of the host can run in between.
    struct sigaction dfl {
    };
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction cur;
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        if (sigaction(sig, nullptr, &cur) == 0 && cur.sa_handler != SIG_DFL)
            (void)sigaction(sig, &dfl, nullptr);
    }

    // Neither write end may sit on the other's target when it is moved.
    if (err_w == 1) {
        err_w = fcntl(err_w, F_DUPFD_CLOEXEC, 3);
        if (err_w < 0) {
            MIG_LOG_AS(pCtx, HxNbdMsgError, "runscript", "dup2(stderr) failed");
            _exit(1);
        }
    }
    if (move_fd(out_w, 1) < 0) {
        MIG_LOG_AS(pCtx, HxNbdMsgError, "runscript", "dup2(stdout) failed");
        _exit(1);
    }
    if (move_fd(err_w, 2) < 0) {
        MIG_LOG_AS(pCtx, HxNbdMsgError, "runscript", "dup2(stderr) failed");
        _exit(1);
    }

    sigset_t none;
    sigemptyset(&none);
    (void)pthread_sigmask(SIG_SETMASK, &none, nullptr);

    execve(argv[0], const_cast<char *const *>(argv),
           const_cast<char *const *>(envp));
    MIG_LOG_AS(pCtx, HxNbdMsgError, "runscript", "execve(%s...) failed",
               argv[0]);
    _exit(3);
}

// A descriptor that becomes readable when the program has ended, or -1
// when the kernel offers none (before Linux 5.3).  It is close-on-exec.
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

// Relays both streams until each has ended or a reader asks to stop.
//
// The streams end when every process holding their write ends has closed
// them, not when the program exits: a background process that the program
// left behind keeps the relay (and so the run) waiting for as long as it
// holds them.  The wait is not silent: the first time the program is seen
// to have ended while a stream is still held, one message says so.
void relay_output(PHXNBD_MIG_CTX pCtx, pid_t pid, const char *path, int out_r,
                  int err_r, reader_fn reader, int progress, char *buf,
                  int size, struct relay *rl)
{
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
            MIG_LOG_AS(pCtx, HxNbdMsgError, "runscript", "poll() failed");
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
        // Standard output first; in a pass where both are ready both are
        // read, even when the first asks to stop.
        for (int i = 0; i < 2; i++) {
            if (stream[i].fd < 0 || stream[i].revents == 0)
                continue;
            int res = reader(pCtx, stream[i].fd, i, progress, buf, size, rl);
            if (res == READER_END)
                stream[i].fd = -1;
            else if (res != READER_MORE)
                stop = true;
        }
        // Said after what the program wrote before it ended.
        if (held)
            MIG_LOG_AS(pCtx, HxNbdMsgError, "runscript",
                       "%s exited but its output is still held open by a "
                       "process it left behind; waiting for that to end",
                       path);
        if (stop)
            break;
    }
    // A stream that had not ended when the relay stopped gives its reader
    // the chance to hand on the incomplete line it holds.
    for (int i = 0; i < 2; i++)
        if (stream[i].fd >= 0)
            (void)reader(pCtx, -1, i, progress, buf, size, rl);
}

} // namespace

int runscript(PHXNBD_MIG_CTX pCtx, const char *const argv[],
              const char *const envp[], reader_fn reader, int progress,
              char *buf, int size)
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
    struct sigaction act {
    };
    sigemptyset(&act.sa_mask);
    act.sa_handler = SIG_DFL;
    act.sa_flags = SA_NOCLDSTOP;
    saved_sigaction chld(SIGCHLD, act);
    act.sa_handler = SIG_IGN;
    act.sa_flags = 0;
    saved_sigaction quit(SIGQUIT, act);
    saved_sigaction intr(SIGINT, act);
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

    // Output is read in blocks of RELAY_READ_SIZE bytes, so that a chatty
    // program costs a few system calls per block of lines, not per
    // kilobyte; the caller's buffer gets the summary line afterwards.
    char text[RELAY_READ_SIZE];
    struct relay rl;
    relay_init(&rl);
    relay_output(pCtx, pid, argv[0], out_r.get(), err_r.get(), reader, progress,
                 text, (int)sizeof text, &rl);
    out_r.reset();
    err_r.reset();

    // The first line of the last read that delivered text stays in the
    // buffer for the caller (the disk query reads its summary there).
    if (rl.seq > 0) {
        size_t n = rl.first_taken ? strnlen(rl.first, (size_t)size - 1) : 0;
        memcpy(buf, rl.first, n);
        buf[n] = '\0';
    }

    int status = 0;
    if (wait_for(pid, &status) < 0) {
        MIG_LOG(pCtx, HxNbdMsgError, "Error in waitpid(): %d", errno);
        return 0;
    }
    if (WIFSIGNALED(status)) {
        MIG_LOG(pCtx, HxNbdMsgError, "%d process got signal %d", (int)pid,
                WTERMSIG(status));
        return 0;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        MIG_LOG(pCtx, HxNbdMsgError, "%s failed, exitcode=%d", argv[0],
                WEXITSTATUS(status));
        return 0;
    }
    return 1;
}

pid_t wait_for(pid_t pid, int *status)
{
    pid_t w;
    do {
        w = waitpid(pid, status, 0);
    } while (w < 0 && errno == EINTR);
    return w;
}

// ---- runscript_parallel ----

int runscript_parallel(PHXNBD_MIG_CTX pCtx, const char *const argv[],
                       const char *const envp[], reader_fn reader, char *buf,
                       int size)
{
    // Whatever the host has buffered is written once, by the host.
    (void)fflush(nullptr);

    blocked_signals blocked;
    pid_t pid = fork();
    if (pid == 0) {
        blocked.restore();
        int ok = runscript(pCtx, argv, envp, reader, 0, buf, size);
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

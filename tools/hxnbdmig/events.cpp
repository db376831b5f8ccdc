#include "events.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

namespace
{

// Set once before the library is first called, only read afterwards.
int g_send_fd = -1;
struct timespec g_start;

size_t cut(const char *s, size_t room)
{
    return s == nullptr ? 0 : strnlen(s, room);
}

char *put(char *p, const char *s, size_t n)
{
    if (n > 0)
        memcpy(p, s, n);
    return p + n;
}

void send_record(event_kind kind, int value, const char *function,
                 const char *file, unsigned line, unsigned code,
                 const char *text)
{
    if (g_send_fd < 0)
        return;
    int saved = errno;
    char buf[EVENT_MAX];
    event_header h{};
    h.msec = events_elapsed_ms();
    h.pid = (int32_t)getpid();
    h.value = value;
    h.line = line;
    h.code = code;
    h.kind = (char)kind;
    size_t room = sizeof buf - sizeof h;
    h.function_len = (uint16_t)cut(function, 128);
    h.file_len = (uint16_t)cut(file, 128);
    room -= h.function_len + h.file_len;
    h.text_len = (uint16_t)cut(text, room);
    char *p = buf;
    memcpy(p, &h, sizeof h);
    p += sizeof h;
    p = put(p, function, h.function_len);
    p = put(p, file, h.file_len);
    p = put(p, text, h.text_len);
    // A sequenced-packet socket keeps each record whole whichever process
    // sends it; MSG_NOSIGNAL spares a copy that outlives the renderer.
    while (send(g_send_fd, buf, (size_t)(p - buf), MSG_NOSIGNAL) < 0 &&
           errno == EINTR) {
    }
    errno = saved;
}

} // namespace

void events_start_clock()
{
    clock_gettime(CLOCK_MONOTONIC, &g_start);
}

int events_init()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    // Room for a burst of lines while the renderer draws.
    int size = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    g_send_fd = sv[1];
    return sv[0];
}

uint64_t events_elapsed_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ms = (int64_t)(now.tv_sec - g_start.tv_sec) * 1000 +
                 (now.tv_nsec - g_start.tv_nsec) / 1000000;
    return ms < 0 ? 0 : (uint64_t)ms;
}

void events_send(event_kind kind, int value, const char *text)
{
    send_record(kind, value, nullptr, nullptr, 0, 0, text);
}

namespace
{
pid_t g_watch_pid = -1;
sigset_t g_watched;

// Held while an interrupting signal is taken and handed on to the
// programs, by the renderer (from its signalfd) and by the callbacks (from
// the pending signals). The library starts its next program only after a
// callback (it logs how the program the signal stopped ended), which waits
// here: so a program it starts after the signal, such as the removal of
// the snapshot, is never hit by the signal's forwarding.
std::mutex g_forward;

// Every process below this one, found through /proc: the programs the
// library runs and the forked copies that run the additional disks.
std::vector<pid_t> descendants()
{
    std::multimap<pid_t, pid_t> children;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return {};
    while (struct dirent *de = readdir(d)) {
        char *end;
        long pid = strtol(de->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        // A process may end while it is looked at (its read then fails
        // with ESRCH): it is skipped.
        char path[64], buf[512];
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t n;
        do {
            n = read(fd, buf, sizeof buf - 1);
        } while (n < 0 && errno == EINTR);
        close(fd);
        if (n <= 0)
            continue;
        buf[n] = '\0';
        // "pid (comm) state ppid ...": comm may hold blanks and parens.
        const char *p = strrchr(buf, ')');
        char state;
        long ppid;
        if (p != nullptr && sscanf(p + 1, " %c %ld", &state, &ppid) == 2)
            children.emplace((pid_t)ppid, (pid_t)pid);
    }
    closedir(d);
    std::vector<pid_t> all, todo{getpid()};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        auto range = children.equal_range(p);
        for (auto it = range.first; it != range.second; ++it) {
            all.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return all;
}

// The programs of the foreground process group have had a terminal's
// SIGINT already; a signal sent to this process alone reaches them only
// through this.
void forward(int sig)
{
    for (pid_t p : descendants())
        kill(p, sig);
}

// Takes a pending interrupting signal, if any, hands it on and sends it to
// the renderer. Only the calling process has the signals blocked and
// pending; a forked copy leaves them to its parent (and never takes the
// lock, which another thread may have held at the fork).
void take_pending_signal()
{
    if (g_watch_pid < 0 || getpid() != g_watch_pid)
        return;
    int saved = errno;
    std::lock_guard<std::mutex> hold(g_forward);
    struct timespec now = {0, 0};
    siginfo_t si;
    int sig = sigtimedwait(&g_watched, &si, &now);
    if (sig > 0) {
        forward(sig);
        send_record(event_kind::signal, sig, nullptr, nullptr, 0, 0, nullptr);
    }
    errno = saved;
}
} // namespace

int events_take_signal(int signal_fd)
{
    std::lock_guard<std::mutex> hold(g_forward);
    struct signalfd_siginfo si;
    if (read(signal_fd, &si, sizeof si) != (ssize_t)sizeof si)
        return 0;
    int sig = (int)si.ssi_signo;
    if (sig != SIGWINCH)
        forward(sig);
    return sig;
}

void events_watch_signals(const sigset_t &signals)
{
    g_watched = signals;
    g_watch_pid = getpid();
}

extern "C" void events_on_log(void *, HXNBD_MIG_MSG_TYPE type,
                              const char *function, const char *file,
                              unsigned int line, const wchar_t *message,
                              unsigned int code)
{
    // The library passes 8-bit text through the wide-string parameter.
    send_record(event_kind::log, (int)type, function, file, line, code,
                reinterpret_cast<const char *>(message));
    take_pending_signal();
}

extern "C" BOOL events_on_progress(void *, HXNBD_MIG_STAGE stage, uint64_t)
{
    send_record(event_kind::stage, (int)stage, nullptr, nullptr, 0, 0, nullptr);
    take_pending_signal();
    return 1;
}

bool events_parse(const char *buf, size_t n, event &e)
{
    if (n < sizeof e.h)
        return false;
    memcpy(&e.h, buf, sizeof e.h);
    size_t want =
        sizeof e.h + (size_t)e.h.function_len + e.h.file_len + e.h.text_len;
    if (want != n)
        return false;
    const char *p = buf + sizeof e.h;
    e.function.assign(p, e.h.function_len);
    p += e.h.function_len;
    e.file.assign(p, e.h.file_len);
    p += e.h.file_len;
    e.text.assign(p, e.h.text_len);
    return true;
}

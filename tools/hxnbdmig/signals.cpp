#include "signals.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace
{

// Set once before the library is first called, only read afterwards.
pid_t g_watch_pid = -1;
sigset_t g_watched;

// Held while an interrupting signal is taken and handed on (signals.h).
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

// Sends sig to every process below this one; the caller holds g_forward.
void forward(int sig)
{
    for (pid_t p : descendants())
        kill(p, sig);
}

} // namespace

sigset_t signals_block(bool winch)
{
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTERM);
    // A background job of a script or a command under nohup has them
    // ignored, and keeps them so.
    for (int sig : {SIGINT, SIGHUP}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaddset(&s, sig);
    }
    if (winch)
        sigaddset(&s, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return s;
}

int signals_open(const sigset_t &signals)
{
    return signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

int signals_take(int signal_fd)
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

void signals_watch(const sigset_t &signals)
{
    g_watched = signals;
    sigdelset(&g_watched, SIGWINCH); // the renderer's alone
    g_watch_pid = getpid();
}

int signals_take_pending()
{
    if (g_watch_pid < 0 || getpid() != g_watch_pid)
        return 0;
    int saved = errno; // sigtimedwait sets it when nothing is pending
    std::lock_guard<std::mutex> hold(g_forward);
    struct timespec now = {0, 0};
    siginfo_t si;
    int sig = sigtimedwait(&g_watched, &si, &now);
    if (sig > 0)
        forward(sig);
    errno = saved;
    return sig > 0 ? sig : 0;
}

std::string signal_name(int sig)
{
    const char *abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev
                             : "signal " + std::to_string(sig);
}

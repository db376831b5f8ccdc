/*
 * Gathers process, signal and memory state from /proc and the signal calls, and drives a migration
 * from init to release. One scan of /proc gives pairs of process and parent, from which both the
 * child count and the descendant list are worked out; the watchdog thread kills what that list
 * holds when its time runs out. Signal state is stored in the order of one fixed array, which
 * describe() uses again to name the entries. What migration_programs() makes the programs print
 * must match expected_lines(), so the two change together.
 */
#include "robust.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace
{

// The parent of every process on the machine.
std::vector<std::pair<pid_t, pid_t>> process_parents()
{
    std::vector<std::pair<pid_t, pid_t>> out;
    // One block, whatever the number of processes (see the soak test).
    out.reserve(1 << 14);
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return out;
    while (struct dirent *e = readdir(d)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        // Names such as "self" stop strtol at a letter, so the end pointer is not at the
        // terminator and the entry is skipped.
        if (*end != '\0' || pid <= 0)
            continue;
        char path[64], buf[512];
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        // A process can exit between the listing and this open or the read below, so a failure
        // drops that entry and the scan goes on.
        if (fd < 0)
            continue;
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n <= 0)
            continue;
        buf[n] = '\0';
        // "pid (comm) state ppid ...": comm may hold blanks and parens.
        const char *p = strrchr(buf, ')');
        if (p == nullptr)
            continue;
        char state;
        int ppid;
        // For "42 (a) b) S 7" the text after the last parenthesis is " S 7", which gives parent 7.
        if (sscanf(p + 1, " %c %d", &state, &ppid) == 2)
            out.emplace_back((pid_t)pid, (pid_t)ppid);
    }
    closedir(d);
    return out;
}

} // namespace

int count_children()
{
    int n = 0;
    for (auto [pid, ppid] : process_parents())
        if (ppid == getpid())
            n++;
    return n;
}

std::vector<pid_t> descendants()
{
    auto all = process_parents();
    std::vector<pid_t> out{getpid()};
    // The list grows while it is walked, so it is indexed: push_back may move the storage. With
    // this process 10, children 11 and 12, and 13 below 11, it becomes 10, 11, 12, 13. The first
    // entry is then erased, or the watchdog would kill its own process.
    for (size_t i = 0; i < out.size(); i++)
        for (auto [pid, ppid] : all)
            if (ppid == out[i])
                out.push_back(pid);
    out.erase(out.begin());
    return out;
}

watchdog::watchdog(int seconds)
{
    t_ = std::thread([this, seconds] {
        std::unique_lock<std::mutex> lk(m_);
        // The predicate covers a destructor that ran before the wait began, and wakeups without a
        // cause.
        if (cv_.wait_for(lk, std::chrono::seconds(seconds),
                         [this] { return done_; }))
            return;
        fired_ = true;
        for (pid_t p : descendants())
            kill(p, SIGKILL);
    });
}

watchdog::~watchdog()
{
    {
        std::lock_guard<std::mutex> lk(m_);
        // Set under the mutex so that the notification cannot fall between the thread's check and
        // its sleep. The lock must be gone before join(), as the thread takes it again on waking.
        done_ = true;
    }
    cv_.notify_all();
    t_.join();
}

namespace
{

std::string mask_text(const sigset_t &set)
{
    std::string s;
    for (int sig = 1; sig < NSIG; sig++)
        s += sigismember(&set, sig) == 1 ? '1' : '0';
    return s;
}

const int watched_signals[] = {SIGINT, SIGQUIT, SIGPIPE, SIGCHLD, SIGTERM,
                               SIGHUP, SIGUSR1, SIGALRM, SIGWINCH};

} // namespace

signal_state signal_state::now()
{
    signal_state s;
    for (int sig : watched_signals) {
        struct sigaction a {
        };
        sigaction(sig, nullptr, &a);
        s.actions.push_back({reinterpret_cast<void *>(a.sa_handler),
                             a.sa_flags & ~0x04000000 /* SA_RESTORER */,
                             mask_text(a.sa_mask)});
    }
    sigset_t cur;
    pthread_sigmask(SIG_SETMASK, nullptr, &cur);
    s.mask = mask_text(cur);
    return s;
}

std::string describe(const signal_state &s)
{
    std::ostringstream os;
    for (size_t i = 0; i < s.actions.size(); i++)
        os << strsignal(watched_signals[i]) << ": handler "
           << s.actions[i].handler << " flags " << std::hex
           << s.actions[i].flags << std::dec << " mask " << s.actions[i].mask
           << "\n";
    os << "mask " << s.mask;
    return os.str();
}

namespace
{
long status_kib(const char *field)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    size_t n = strlen(field);
    // The field name includes its colon; strtol skips the blanks after it and stops before the
    // unit. A missing field gives -1.
    while (std::getline(f, line))
        if (line.compare(0, n, field) == 0)
            return strtol(line.c_str() + n, nullptr, 10);
    return -1;
}
} // namespace

long rss_kib()
{
    return status_kib("VmRSS:");
}
long peak_rss_kib()
{
    return status_kib("VmHWM:");
}

bool reset_peak_rss()
{
    int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, "5", 1) == 1;
    close(fd);
    return ok;
}

void RobustTest::migration_programs()
{
    standard_programs("disksizer: 1:2:3\n",
                      "{01234567-89ab-cdef-0123-456789abcdef}: 10\n"
                      "{11111111-2222-3333-4444-555555555555}: 20\n");
    program(SNAPSHOT, "echo snapshot; echo snapshot-err >&2");
    program(XFER_MULTIDISK, "echo \"copy $6\"; echo \"copy-err $6\" >&2");
    program(XFER,
            "echo 'xfermig: Connecting to NBD'; echo root; echo root-err >&2");
    program(DROPSRC, "echo dropped; echo dropped-err >&2");
}

std::vector<std::string> RobustTest::expected_lines() const
{
    std::vector<std::string> out;
    for (const char *u : {"{01234567-89ab-cdef-0123-456789abcdef}",
                          "{11111111-2222-3333-4444-555555555555}"}) {
        out.push_back(msg(std::string("copy ") + u));
        out.push_back(msg(std::string("copy-err ") + u));
    }
    // The snapshot program runs twice: to make the snapshot and to delete it.
    for (int i = 0; i < 2; i++)
        for (const char *t : {"snapshot", "snapshot-err"})
            out.push_back(msg(t));
    for (const char *t :
         {"xfermig: Connecting to NBD", "root", "root-err", "dropped",
          "dropped-err", "Migration finished", "migration context released"})
        out.push_back(msg(t));
    return out;
}

outcome RobustTest::migrate(unsigned int id, bool remove)
{
    outcome o;
    PHXNBD_MIG_CTX ctx = nullptr;
    o.init = lib().init(id, record_log, record_progress, &rec, &ctx);
    // Without a context there is nothing to release. After a failed query the context is still
    // released, and transfer stays -1, which tells "not run" from a returned 0.
    if (o.init != 1)
        return o;
    PHXNBD_MIG_DISK_INFO info = nullptr;
    o.query = lib().query(ctx, &info, &o.disks);
    if (o.query == 1) {
        set_endpoints(info, o.disks);
        o.transfer = lib().transfer(ctx);
        (void)lib().complete(ctx);
    }
    lib().release(ctx, remove ? 1 : 0);
    return o;
}

void RobustTest::reap_leftovers()
{
    // Blocks until each child has exited; with none left waitpid returns -1 and the loop ends.
    while (waitpid(-1, nullptr, 0) > 0) {
    }
}

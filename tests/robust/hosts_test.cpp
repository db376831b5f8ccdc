// Hostile hosts: a whole migration (two additional disks, removal) in a
// host that has odd descriptors, odd signal actions, closed standard
// streams, a timer interrupting every call, or a second thread allocating.
// Each must succeed, relay every line, and leave the host as it was.

#include "robust.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <thread>

namespace
{

volatile sig_atomic_t handled;
void count_signal(int)
{
    handled = handled + 1;
}
void count_siginfo(int, siginfo_t *, void *)
{
    handled = handled + 1;
}
void reap_any(int)
{
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// Handlers for SIGINT, SIGQUIT and SIGPIPE with flags and masks of their
// own, which every run must give back exactly.
void install_handlers()
{
    struct sigaction a {
    };
    a.sa_sigaction = count_siginfo;
    a.sa_flags = SA_SIGINFO | SA_RESTART | SA_NODEFER;
    sigemptyset(&a.sa_mask);
    sigaddset(&a.sa_mask, SIGUSR1);
    sigaddset(&a.sa_mask, SIGTERM);
    sigaction(SIGINT, &a, nullptr);
    a.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGQUIT, &a, nullptr);
    struct sigaction p {
    };
    p.sa_handler = count_signal;
    p.sa_flags = SA_RESTART;
    sigemptyset(&p.sa_mask);
    sigaddset(&p.sa_mask, SIGHUP);
    sigaction(SIGPIPE, &p, nullptr);
}

void set_sigchld(void (*handler)(int), int flags)
{
    struct sigaction a {
    };
    a.sa_handler = handler;
    a.sa_flags = flags;
    sigemptyset(&a.sa_mask);
    sigaction(SIGCHLD, &a, nullptr);
}

// State a case keeps between its set-up and its tear-down.
struct host_state {
    std::vector<int> fds;
    int saved_std[3] = {-1, -1, -1};
    struct rlimit nofile {
    };
    std::atomic<bool> stop{false};
    std::thread busy;
};

void close_std(host_state &s, std::initializer_list<int> which)
{
    for (int fd : which) {
        s.saved_std[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 200);
        close(fd);
    }
}

void restore_std(host_state &s)
{
    for (int fd = 0; fd < 3; fd++) {
        if (s.saved_std[fd] >= 0) {
            dup2(s.saved_std[fd], fd);
            close(s.saved_std[fd]);
            s.saved_std[fd] = -1;
        }
    }
}

// A timer that interrupts the host every 500 us, its handler installed
// without SA_RESTART, so that a blocking call fails with EINTR.
void start_timer(host_state &)
{
    struct sigaction a {
    };
    a.sa_handler = count_signal;
    sigemptyset(&a.sa_mask);
    a.sa_flags = 0;
    sigaction(SIGALRM, &a, nullptr);
    struct itimerval t {
    };
    t.it_interval.tv_usec = 500;
    t.it_value.tv_usec = 500;
    setitimer(ITIMER_REAL, &t, nullptr);
}

void stop_timer(host_state &)
{
    struct itimerval t {
    };
    setitimer(ITIMER_REAL, &t, nullptr);
}

struct host_case {
    const char *name;
    void (*setup)(host_state &);
    void (*teardown)(host_state &);
};

void PrintTo(const host_case &c, std::ostream *os)
{
    *os << c.name;
}

void nothing(host_state &) {}

const host_case host_cases[] = {
    {"HandlersInstalled", [](host_state &) { install_handlers(); }, nothing},
    {"DescriptorsAbove1023",
     [](host_state &s) {
         getrlimit(RLIMIT_NOFILE, &s.nofile);
         struct rlimit r = s.nofile;
         r.rlim_cur = std::min<rlim_t>(4096, r.rlim_max);
         setrlimit(RLIMIT_NOFILE, &r);
         // Fill everything below 1100, so that the run's pipes land above.
         while (true) {
             int fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
             if (fd < 0 || fd >= 1100) {
                 if (fd >= 0)
                     s.fds.push_back(fd);
                 break;
             }
             s.fds.push_back(fd);
         }
     },
     [](host_state &s) {
         for (int fd : s.fds)
             close(fd);
         setrlimit(RLIMIT_NOFILE, &s.nofile);
     }},
    {"SigchldIgnored", [](host_state &) { set_sigchld(SIG_IGN, 0); }, nothing},
    {"SigchldIgnoredNoWait",
     [](host_state &) { set_sigchld(SIG_DFL, SA_NOCLDWAIT); }, nothing},
    {"SigchldReapsEveryChild",
     [](host_state &) { set_sigchld(reap_any, SA_RESTART); }, nothing},
    {"StandardInputClosed", [](host_state &s) { close_std(s, {0}); },
     restore_std},
    {"StandardOutputClosed", [](host_state &s) { close_std(s, {1}); },
     restore_std},
    {"StandardErrorClosed", [](host_state &s) { close_std(s, {2}); },
     restore_std},
    {"AllStandardStreamsClosed",
     [](host_state &s) {
         close_std(s, {0, 1, 2});
     },
     restore_std},
    {"TimerInterruptsEveryCall", start_timer, stop_timer},
    {"SecondThreadAllocating",
     [](host_state &s) {
         FILE *f = fopen("/dev/null", "we");
         s.busy = std::thread([&s, f] {
             while (!s.stop.load(std::memory_order_relaxed)) {
                 void *p[16];
                 for (void *&q : p)
                     q = malloc(64 + (rand() & 4095));
                 fprintf(f, "%p\n", p[3]);
                 for (void *q : p)
                     free(q);
             }
             fclose(f);
         });
     },
     [](host_state &s) {
         s.stop = true;
         s.busy.join();
     }},
};

class HostileHost : public RobustTest,
                    public ::testing::WithParamInterface<host_case>
{
};

} // namespace

TEST_P(HostileHost, WholeMigrationSucceedsAndLeavesTheHostAsItWas)
{
    migration_programs();
    // Whatever the test process had, the case's own actions are restored
    // at the end, so each case starts from and ends in the same state.
    signal_state outer = signal_state::now();
    struct sigaction saved[NSIG];
    for (int sig = 1; sig < NSIG; sig++)
        sigaction(sig, nullptr, &saved[sig]);

    host_state hs;
    const host_case &hc = GetParam();
    int rounds = strcmp(hc.name, "SecondThreadAllocating") == 0 ? 20 : 2;
    std::vector<outcome> results;
    signal_state before, after;
    int fds_in = 0, fds_out = 0;
    {
        watchdog w(120);
        hc.setup(hs);
        before = signal_state::now();
        fds_in = count_open_fds();
        for (int i = 0; i < rounds; i++)
            results.push_back(migrate(101));
        fds_out = count_open_fds();
        after = signal_state::now();
        hc.teardown(hs);
        EXPECT_FALSE(w.fired());
    }
    for (int sig = 1; sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &saved[sig], nullptr);
    handled = 0;

    for (const outcome &o : results) {
        EXPECT_TRUE(o.ok());
        EXPECT_EQ(o.disks, 3u);
    }
    auto t = texts();
    auto want = expected_lines();
    for (const std::string &line : want)
        EXPECT_EQ(std::count(t.begin(), t.end(), line),
                  rounds * std::count(want.begin(), want.end(), line))
            << line;
    EXPECT_TRUE(before == after) << "before:\n"
                                 << describe(before) << "\nafter:\n"
                                 << describe(after);
    EXPECT_EQ(fds_out, fds_in);
    EXPECT_EQ(count_children(), 0);
    EXPECT_TRUE(signal_state::now() == outer);
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostileHost, ::testing::ValuesIn(host_cases),
                         [](const auto &p) {
                             return std::string(p.param.name);
                         });

namespace
{

struct timer_wait_case {
    const char *name;
    const char *copy;       // the body of the additional disks' copies
    const char *conversion; // the body of the root disk's conversion
};

void PrintTo(const timer_wait_case &c, std::ostream *os)
{
    *os << c.name;
}

// Waits that block while the timer interrupts them: for a copy after the
// conversion has ended, and for a conversion after its output has ended.
const timer_wait_case timer_wait_cases[] = {
    {"CopyOutlastsTheConversion", "sleep 0.3; echo \"copy $6\"",
     "echo 'xfermig: Connecting to NBD'"},
    {"ConversionClosesItsOutputAndGoesOn", "echo \"copy $6\"",
     "echo 'xfermig: Connecting to NBD'; exec >&- 2>&-; sleep 0.3"},
};

class TimerHost : public RobustTest,
                  public ::testing::WithParamInterface<timer_wait_case>
{
};

} // namespace

TEST_P(TimerHost, WaitsThatTheTimerInterruptsGoOn)
{
    migration_programs();
    program(XFER_MULTIDISK, GetParam().copy);
    program(XFER, GetParam().conversion);
    struct sigaction saved;
    sigaction(SIGALRM, nullptr, &saved);
    host_state hs;
    outcome o;
    {
        watchdog w(60);
        handled = 0;
        start_timer(hs);
        o = migrate(101, false);
        stop_timer(hs);
        EXPECT_FALSE(w.fired());
    }
    sigaction(SIGALRM, &saved, nullptr);
    EXPECT_GT(handled, 100); // the timer did interrupt, 0.3 s at least
    handled = 0;
    EXPECT_TRUE(o.ok());
    for (const char *u : {"{01234567-89ab-cdef-0123-456789abcdef}",
                          "{11111111-2222-3333-4444-555555555555}"})
        EXPECT_TRUE(logged(msg(std::string("copy ") + u))) << u;
    EXPECT_TRUE(logged(msg("Migration finished")));
    EXPECT_EQ(count_children(), 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, TimerHost,
                         ::testing::ValuesIn(timer_wait_cases),
                         [](const auto &p) {
                             return std::string(p.param.name);
                         });

namespace
{
using Signals = RobustTest;

int handler_fd = -1;
void note_handler(int)
{
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", (int)getpid());
    (void)!write(handler_fd, text, (size_t)n);
}
} // namespace

namespace
{

// Every signal at its default action, with the previous actions kept.
struct all_default {
    struct sigaction saved[NSIG];
    sigset_t mask;
    all_default()
    {
        struct sigaction dfl {
        };
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        for (int sig = 1; sig < NSIG; sig++) {
            sigaction(sig, nullptr, &saved[sig]);
            if (sig != SIGKILL && sig != SIGSTOP)
                sigaction(sig, &dfl, nullptr);
        }
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    }
    ~all_default()
    {
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        for (int sig = 1; sig < NSIG; sig++)
            if (sig != SIGKILL && sig != SIGSTOP)
                sigaction(sig, &saved[sig], nullptr);
    }
};

std::string sigset_hex(std::initializer_list<int> sigs)
{
    unsigned long long bits = 0;
    for (int sig : sigs)
        bits |= 1ull << (sig - 1);
    char text[17];
    snprintf(text, sizeof text, "%016llx", bits);
    return text;
}

} // namespace

// Programs start as exec leaves them: what the host ignores stays ignored,
// except SIGINT, SIGQUIT and SIGPIPE, which start at their defaults; what
// the host catches starts at its default; nothing is blocked.  So in the
// foreground runs and in the parallel copies alike.
TEST_F(Signals, ProgramsStartAsExecLeavesThem)
{
    all_default clean;
    struct sigaction ign {
    }, h{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    h.sa_handler = count_signal;
    sigemptyset(&h.sa_mask);
    for (int sig : {SIGHUP, SIGPIPE, SIGUSR1, SIGINT, SIGQUIT})
        sigaction(sig, &ign, nullptr);
    for (int sig : {SIGUSR2, SIGALRM, SIGWINCH})
        sigaction(sig, &h, nullptr);
    sigset_t block;
    sigemptyset(&block);
    for (int sig : {SIGTERM, SIGUSR1, SIGALRM, SIGHUP, SIGCHLD})
        sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);

    migration_programs();
    const std::string report =
        "grep -E '^Sig(Blk|Ign)' /proc/$$/status | tr '\\t' ' '";
    program(XFER, "{ " + report + "; } | sed 's/^/root /'");
    program(XFER_MULTIDISK, "{ " + report + "; } | sed 's/^/copy /'");
    program(DROPSRC, "{ " + report + "; } | sed 's/^/drop /'");
    outcome o = migrate();
    EXPECT_TRUE(o.ok());

    auto t = texts();
    for (const char *who : {"root", "copy", "drop"}) {
        for (const std::string &want :
             {std::string(who) + " SigBlk: " + sigset_hex({}),
              std::string(who) + " SigIgn: " + sigset_hex({SIGHUP, SIGUSR1})}) {
            EXPECT_EQ(std::count(t.begin(), t.end(), msg(want)),
                      strcmp(who, "copy") == 0 ? 2 : 1)
                << want;
        }
    }
}

// A host started under nohup (SIGHUP ignored) whose process group gets a
// SIGHUP in the middle of a transfer (its terminal closed) keeps its
// programs: the copies and the conversion go on and the transfer succeeds.
TEST_F(Signals, NohupHostSurvivesAHangupDuringATransfer)
{
    migration_programs();
    // The copies are still running when the conversion hangs up the group.
    program(XFER_MULTIDISK, "sleep 0.5; echo \"copy $6\"");
    program(XFER, "kill -HUP 0; sleep 0.2; echo root");
    watchdog w(60);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A process group of its own, so that the hangup reaches nothing
        // but this host and its programs.
        setpgid(0, 0);
        struct sigaction ign {
        };
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGHUP, &ign, nullptr);
        outcome o = migrate();
        _exit(o.ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(w.fired());
    ASSERT_TRUE(WIFEXITED(status))
        << "host died by signal "
        << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(logged(msg("root")));
    EXPECT_TRUE(logged(msg("copy {01234567-89ab-cdef-0123-456789abcdef}")));
    EXPECT_TRUE(logged(msg("copy {11111111-2222-3333-4444-555555555555}")));
    EXPECT_TRUE(logged(msg("Migration finished")));
}

// A signal that arrives in a program's child between fork and exec never
// runs a handler of the host there: signals are blocked until the actions
// are back at their defaults.
TEST_F(Signals, NoHostHandlerRunsBetweenForkAndExec)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    handler_fd = fds[1];
    struct sigaction h {
    }, old{};
    h.sa_handler = note_handler;
    sigemptyset(&h.sa_mask);
    ASSERT_EQ(sigaction(SIGWINCH, &h, &old), 0);
    shim_raise_in_child(SIGWINCH);
    standard_programs();
    program(DROPSRC, "echo ran");
    PHXNBD_MIG_CTX ctx = init();
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    EXPECT_EQ(lib().query(ctx, &info, &n), 1);
    lib().release(ctx, 1);
    shim_raise_in_child(0);
    sigaction(SIGWINCH, &old, nullptr);
    char buf[256];
    ssize_t got = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    close(fds[1]);
    EXPECT_LT(got, 1) << std::string(buf, got > 0 ? (size_t)got : 0);
    EXPECT_TRUE(logged(msg("ran")));
    EXPECT_FALSE(logged(msg("Failed to remove container...")));
    EXPECT_EQ(execs().size(), 3u);
}

namespace
{

using SmallStack = RobustTest;

struct lean_host {
    long messages = 0;
    long errors = 0;
};

void lean_log(void *cookie, HXNBD_MIG_MSG_TYPE type, const char *, const char *,
              unsigned int, const wchar_t *, unsigned int)
{
    auto *h = static_cast<lean_host *>(cookie);
    h->messages++;
    h->errors += type == HxNbdMsgError;
}

BOOL lean_progress(void *, HXNBD_MIG_STAGE, uint64_t)
{
    return 1;
}

// A whole migration with two additional disks, with callbacks that need
// next to no stack, run on the thread it is given.
struct small_stack_run {
    lean_host host;
    outcome o;
    char *top = nullptr; // the stack pointer when the migration began
};

void *migrate_lean(void *arg)
{
    auto *r = static_cast<small_stack_run *>(arg);
    char here;
    r->top = &here;
    PHXNBD_MIG_CTX ctx = nullptr;
    r->o.init = lib().init(101, lean_log, lean_progress, &r->host, &ctx);
    PHXNBD_MIG_DISK_INFO info = nullptr;
    r->o.query = lib().query(ctx, &info, &r->o.disks);
    if (r->o.query == 1) {
        for (unsigned int i = 0; i < r->o.disks; i++) {
            info[i].ip_addr = "127.0.0.1";
            info[i].port = (uint16_t)(10809 + i);
        }
        r->o.transfer = lib().transfer(ctx);
    }
    lib().release(ctx, 1);
    return nullptr;
}

} // namespace

// A thread with a 64 KiB stack and a guard page below it, and writable
// memory below the guard: a whole migration succeeds there, the memory
// below the guard is untouched, and the library's calls stay within
// 16 KiB of the stack.
TEST_F(SmallStack, WholeMigrationOnA64KiBStackLeavesTheMemoryBelowAlone)
{
    migration_programs();
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    const size_t below = 64 * 1024, stack = 64 * 1024;
    char *base = static_cast<char *>(mmap(nullptr, below + page + stack,
                                          PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    memset(base, 0xa5, below);
    ASSERT_EQ(mprotect(base + below, page, PROT_NONE), 0);
    char *stk = base + below + page;
    memset(stk, 0x5a, stack);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstack(&attr, stk, stack), 0);
    small_stack_run run;
    pthread_t t;
    watchdog w(120);
    ASSERT_EQ(pthread_create(&t, &attr, migrate_lean, &run), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_FALSE(w.fired());

    EXPECT_TRUE(run.o.ok());
    EXPECT_EQ(run.o.disks, 3u);
    // The lines on standard error of the programs run in this process (the
    // copies' are counted in the copies).
    EXPECT_EQ(run.host.errors, 4);
    size_t changed = 0;
    for (size_t i = 0; i < below; i++)
        changed += (unsigned char)base[i] != 0xa5;
    EXPECT_EQ(changed, 0u) << "bytes changed below the guard page";
    size_t low = 0;
    while (low < stack && (unsigned char)stk[low] == 0x5a)
        low++;
    // Under the sanitizers frames are larger by design and locals may live
    // on a stack of their own: the depth is measured in the plain build.
    if (shim_fails_allocations() && run.top > stk && run.top < stk + stack) {
        const size_t used = (size_t)(run.top - (stk + low));
        printf("stack used by a whole migration below the host's frame: "
               "%zu bytes\n",
               used);
        EXPECT_LT(used, 16u * 1024);
    }
    munmap(base, below + page + stack);
}

#include "init.h"

#include "fail.h"
#include "newroot.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char **environ;

namespace sandbox
{

int exit_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return own_failure;
}

namespace
{

// The signals the sandbox passes on; with SIGCHLD they stay blocked in the
// sandbox's processes and are taken with sigwaitinfo.
sigset_t handled_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&set, s);
    return set;
}

// The parent death signal is set again after every change of credentials
// (which clears it); the parent may have gone before, which the pipe shows.
void die_with_parent(int life)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0)
        fail_errno("cannot set the parent death signal");
    struct pollfd p = {life, POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    if (r != 0)
        _exit(own_failure);
}

void loopback_up()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        fail_errno("cannot open a socket");
    struct ifreq ifr = {};
    std::strcpy(ifr.ifr_name, "lo");
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    int e = errno;
    close(s);
    errno = e;
    if (!ok)
        fail_errno("cannot bring up the loopback interface");
}

void become_guest_root(int userns)
{
    if (setns(userns, CLONE_NEWUSER) < 0)
        fail_errno("cannot enter the user namespace");
    if (setgroups(0, nullptr) < 0 || setresgid(0, 0, 0) < 0 ||
        setresuid(0, 0, 0) < 0)
        fail_errno("cannot become root of the user namespace");
}

// In the command's process, after fork: the signals as a fresh program
// expects them, the environment exactly as given.
[[noreturn]] void exec_command(const Options &o)
{
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP)
            signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    umask(022);
    if (chdir(o.chdir.c_str()) < 0) {
        report("cannot enter " + o.chdir + ": " + std::strerror(errno));
        _exit(own_failure);
    }
    std::vector<char *> env, argv;
    for (const auto &e : o.env)
        env.push_back(const_cast<char *>(e.c_str()));
    env.push_back(nullptr);
    for (const auto &a : o.command)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // execvp looks the command up in the PATH of the environment given.
    environ = env.data();
    execvp(argv[0], argv.data());
    int e = errno;
    report("cannot run " + o.command[0] + ": " + std::strerror(e));
    _exit(e == ENOENT ? 127 : 126);
}

// Returns the command's wait status once it has ended.
int supervise(pid_t command)
{
    sigset_t set = handled_signals();
    for (;;) {
        siginfo_t info;
        int s = sigwaitinfo(&set, &info);
        if (s < 0) {
            if (errno == EINTR)
                continue;
            fail_errno("cannot wait for signals");
        }
        if (s != SIGCHLD) {
            kill(command, s);
            continue;
        }
        for (;;) {
            int status;
            pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid < 0 && errno == EINTR)
                continue;
            if (pid <= 0)
                break;
            if (pid == command)
                return status;
        }
    }
}

// Closes every descriptor from 3 up but the two kept (the parent's lock,
// cgroup directory and the rest stay with the parent).
void close_all_but(int a, int b)
{
    if (a > b)
        std::swap(a, b);
    unsigned from = 3;
    for (int keep : {a, b}) {
        if (keep >= static_cast<int>(from)) {
            if (keep > static_cast<int>(from))
                close_range(from, static_cast<unsigned>(keep) - 1, 0);
            from = static_cast<unsigned>(keep) + 1;
        }
    }
    close_range(from, ~0U, 0);
}

void setup_and_run(const InitSetup &s)
{
    die_with_parent(s.life);
    if (s.cgroup_procs >= 0) {
        // Best effort, as the cgroup itself.
        ssize_t n;
        do
            n = write(s.cgroup_procs, "0", 1);
        while (n < 0 && errno == EINTR);
    }
    close_all_but(s.userns, s.life);
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS |
                CLONE_NEWCGROUP) < 0)
        fail_errno("cannot create the namespaces");
    const Options &o = *s.options;
    if (sethostname(o.hostname.data(), o.hostname.size()) < 0 ||
        setdomainname("(none)", 6) < 0)
        fail_errno("cannot set the host name");
    loopback_up();
    enter_new_root(o, s.base, s.userns);

    become_guest_root(s.userns);
    close(s.userns);
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) < 0 ||
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
        fail_errno("cannot restrict the sandbox's first process");
    die_with_parent(s.life);
    close(s.life);
    // No controlling terminal: the guest cannot push input into the
    // caller's terminal (TIOCSTI) or signal its process group.
    if (setsid() < 0)
        fail_errno("cannot start a session");

    pid_t command = fork();
    if (command < 0)
        fail_errno("cannot fork");
    if (command == 0)
        exec_command(o);
    int status = supervise(command);
    kill(-1, SIGKILL);
    _exit(exit_status(status));
}

} // namespace

void run_init(const InitSetup &setup)
{
    try {
        setup_and_run(setup);
    } catch (const Failure &f) {
        report(f.what());
    } catch (const std::exception &e) {
        report(e.what());
    }
    _exit(own_failure);
}

} // namespace sandbox

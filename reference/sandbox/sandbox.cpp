// sandbox: runs a command in a new root as its root user, with none of the
// host's privileges. See init.h, newroot.h, idrange.h and cgroup.h for the
// parts, and docs/conversion.md for what it defends against.
#include "cgroup.h"
#include "fail.h"
#include "idrange.h"
#include "init.h"
#include "options.h"
#include "userns.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace sandbox;

namespace
{

// Descriptors 0 to 2 are there (on /dev/null if the caller closed one), and
// no other descriptor inherited from the caller stays open.
void tidy_descriptors()
{
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0) {
            int n = open("/dev/null", O_RDWR);
            if (n >= 0 && n != fd)
                close(n);
        }
    if (syscall(SYS_close_range, 3U, ~0U, 0U) < 0) {
        for (int fd = 3; fd < 65536; ++fd)
            close(fd);
    }
}

void require_host_root()
{
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 1, outside = 1, count = 0;
    map >> inside >> outside >> count;
    if (getuid() != 0 || geteuid() != 0 || inside != 0 || outside != 0 ||
        count != 4294967295UL)
        fail("must be run as root of the host, not in a user namespace");
}

// The first process, PID 1 of a new pid namespace, started by clone3 like
// fork (same stack, copied). Forking after unshare(CLONE_NEWPID) instead
// would leave this process unable to start any further process or thread
// once that first one has gone.
pid_t start_init(const InitSetup &setup, Fd &life_w)
{
    struct clone_args args = {};
    args.flags = CLONE_NEWPID;
    args.exit_signal = SIGCHLD;
    long pid = syscall(SYS_clone3, &args, sizeof args);
    if (pid < 0)
        fail_errno("cannot start the sandbox's first process");
    if (pid == 0) {
        life_w.reset();
        run_init(setup);
    }
    return static_cast<pid_t>(pid);
}

// Passes SIGTERM, SIGINT and SIGHUP to the sandbox's first process until it
// has ended; returns its wait status.
int supervise(pid_t init, const sigset_t &set)
{
    for (;;) {
        siginfo_t info;
        int s = sigwaitinfo(&set, &info);
        if (s < 0) {
            if (errno == EINTR)
                continue;
            // The first process is killed with the sandbox.
            kill(init, SIGKILL);
            return wait_for(init);
        }
        if (s != SIGCHLD) {
            kill(init, s);
            continue;
        }
        int status;
        pid_t pid;
        do
            pid = waitpid(init, &status, WNOHANG);
        while (pid < 0 && errno == EINTR);
        if (pid == init)
            return status;
    }
}

int run(int argc, char **argv)
{
    // Blocked from the start, so that a signal during the setup is passed on
    // (or ends the sandbox) like any other, with the cleanup done.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&set, s);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) < 0)
        fail_errno("cannot block signals");

    Options o = parse_options(argc, argv);
    require_host_root();
    IdRange ids = take_id_range();
    Fd userns = make_user_namespace(ids.base, range_size);
    Cgroup cgroup = Cgroup::create(ids.slot);
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        fail_errno("cannot make a pipe");
    Fd life_r(p[0]), life_w(p[1]);
    pid_t init = start_init(
        InitSetup{&o, ids.base, userns.get(), cgroup.procs(), life_r.get()},
        life_w);
    life_r.reset();
    userns.reset();
    int status = supervise(init, set);
    cgroup.remove();
    return exit_status(status);
}

} // namespace

int main(int argc, char **argv)
{
    tidy_descriptors();
    try {
        return run(argc, argv);
    } catch (const Failure &f) {
        report(f.what());
    } catch (const std::exception &e) {
        report(e.what());
    }
    return own_failure;
}

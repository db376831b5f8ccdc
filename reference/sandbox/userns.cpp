/*
 * Makes a user namespace without entering it. A forked child unshares one and reports over a pipe;
 * the parent then writes the child's id maps and opens the namespace through /proc, while the
 * child is kept waiting so that its /proc entry stays. The child is killed and reaped on every way
 * out.
 */
#include "userns.h"

#include "fail.h"

#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>

namespace sandbox
{

int wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            fail_errno("cannot wait for process " + std::to_string(pid));
    return status;
}

namespace
{

ssize_t read_retry(int fd, void *buf, size_t size)
{
    ssize_t n;
    do
        n = read(fd, buf, size);
    while (n < 0 && errno == EINTR);
    return n;
}

void write_file(const std::string &path, const std::string &text)
{
    Fd f(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!f)
        fail_errno("cannot open " + path);
    // The kernel takes an id map in a single write and only once, so a short write is an error and
    // is not continued.
    ssize_t n;
    do
        n = write(f.get(), text.data(), text.size());
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(text.size()))
        fail_errno("cannot write " + path);
}

// The child: unshares its user namespace, says so, then waits for the
// parent to close its end of HOLD.
[[noreturn]] void hold_namespace(int ready, int hold)
{
    char ok = unshare(CLONE_NEWUSER) == 0 ? 'y' : 'n';
    ssize_t n;
    do
        n = write(ready, &ok, 1);
    while (n < 0 && errno == EINTR);
    // No byte is ever sent; the read only keeps the child there while the parent works on its
    // /proc files.
    char c;
    read_retry(hold, &c, 1);
    _exit(0);
}

} // namespace

Fd make_user_namespace(uid_t base, uid_t count)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) < 0)
        fail_errno("cannot make a pipe");
    Fd ready_r(p[0]), ready_w(p[1]);
    if (pipe2(p, O_CLOEXEC) < 0)
        fail_errno("cannot make a pipe");
    Fd hold_r(p[0]), hold_w(p[1]);

    pid_t pid = fork();
    if (pid < 0)
        fail_errno("cannot fork");
    if (pid == 0)
        hold_namespace(ready_w.get(), hold_r.get());
    // With this end closed, a child that dies before reporting gives end of file below instead of
    // a read that never returns.
    ready_w.reset();
    hold_r.reset();
    // Whatever happens below, the child ends and is reaped.
    struct Reap {
        pid_t pid;
        Fd &hold;
        // Also runs when a failure is thrown. It has its own wait loop because wait_for can throw,
        // which a destructor must not do.
        ~Reap()
        {
            hold.reset();
            kill(pid, SIGKILL);
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    } reap{pid, hold_w};

    // The maps must wait for this byte: before the unshare, /proc/PID/uid_map is that of the
    // parent's own namespace.
    char ok = 0;
    if (read_retry(ready_r.get(), &ok, 1) != 1 || ok != 'y')
        fail("cannot create a user namespace");
    std::string proc = "/proc/" + std::to_string(pid);
    // First id inside, first id outside, length: "0 100000 65536" makes the host's 100000 the
    // guest's root.
    std::string map =
        "0 " + std::to_string(base) + " " + std::to_string(count) + "\n";
    write_file(proc + "/uid_map", map);
    write_file(proc + "/gid_map", map);
    // The open descriptor keeps the namespace alive once the child, its only member, is gone.
    Fd ns(open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns)
        fail_errno("cannot open the new user namespace");
    return ns;
}

} // namespace sandbox

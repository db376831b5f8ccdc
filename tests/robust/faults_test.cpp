// Fault injection across whole migrations: every call of each system call
// and allocation that the library makes is failed once, in turn, wherever
// it is made (the host process, a program's child between fork and exec, a
// parallel copy).  Each time the failure is reported with its documented
// message, fails what it must fail, leaves no descriptor, child or signal
// action behind, and the next migration in the same process succeeds.

#include "robust.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>

namespace
{

struct fault_site {
    const char *call;
    int err;
    // Only the host process's own calls are failed (sigaction: the resets
    // in a program's child are checked by the signal tests).
    bool here_only;
    // The messages the failure may produce, by their start.
    std::vector<std::string> messages;
    // The failure always fails a step of the migration.
    bool must_fail;
};

void PrintTo(const fault_site &c, std::ostream *os)
{
    *os << c.call;
}

const fault_site fault_sites[] = {
    {"pipe2", EMFILE, false, {"pipe() error"}, true},
    {"fork", EAGAIN, false, {"fork() failed"}, true},
    {"dup2",
     EBADF,
     false,
     {"dup2(stdout) failed", "dup2(stderr) failed"},
     true},
    {"execve", EACCES, false, {"execve(/"}, true},
    // A failed wait for output or read of it ends the relay; the run is
    // then judged by the program's exit status.
    {"poll", ENOMEM, false, {"poll() failed"}, false},
    {"read", EIO, false, {"read failed", "Failed to read UUID from "}, false},
    {"waitpid", ECHILD, false, {"Error in waitpid()"}, true},
    {"open", ENFILE, false, {"Can't open "}, true},
    {"sigaction", EINVAL, true, {"sigaction() failed"}, false},
    {"calloc", ENOMEM, false, {"Can't alloc memory"}, true},
    // Messages need no memory: what allocates is a UUID of the listing or
    // an endpoint's text, and either fails its step, said.
    {"malloc", ENOMEM, false, {"Can't alloc memory"}, true},
};

void on_signal(int) {}

class Fault : public RobustTest,
              public ::testing::WithParamInterface<fault_site>
{
  protected:
    bool step_failed(const outcome &o) const
    {
        return o.init == 0 || o.query == 0 || o.transfer == 0 ||
               logged(msg("Failed to remove container...")) ||
               logged(msg("Failed to delete snapshot"));
    }
    // The call's failure as the host saw it: one of its messages, with
    // the injected errno as its code.
    bool reported() const
    {
        const fault_site &fs = GetParam();
        const std::string prefix = msg("");
        for (const record &r : logs()) {
            if (r.code != (unsigned)fs.err || r.severity != HxNbdMsgError)
                continue;
            for (const std::string &m : fs.messages)
                if (r.text.compare(0, prefix.size() + m.size(), prefix + m) ==
                    0)
                    return true;
        }
        return false;
    }
};

} // namespace

TEST_P(Fault, EveryCallInTurn)
{
    const fault_site &fs = GetParam();
    if ((strcmp(fs.call, "malloc") == 0 || strcmp(fs.call, "calloc") == 0) &&
        !shim_fails_allocations())
        GTEST_SKIP() << "allocations are not failed under the sanitizers";
    migration_programs();
    watchdog w(240);

    // How many such calls one whole migration makes.
    ASSERT_TRUE(migrate().ok());
    shim_reset();
    (void)shim_calls_anywhere(fs.call); // counting starts before any fork
    ASSERT_TRUE(migrate().ok());
    const int calls =
        fs.here_only ? shim_calls(fs.call) : shim_calls_anywhere(fs.call);
    ASSERT_GT(calls, 0) << "the shim does not see the library's " << fs.call;

    // Handlers of the host's own, with flags and masks, that every failure
    // path must give back exactly.
    struct sigaction mine {
    }, saved[3];
    const int host_signals[3] = {SIGINT, SIGQUIT, SIGPIPE};
    mine.sa_handler = on_signal;
    mine.sa_flags = SA_RESTART | SA_NODEFER;
    sigemptyset(&mine.sa_mask);
    sigaddset(&mine.sa_mask, SIGUSR1);
    for (int i = 0; i < 3; i++)
        sigaction(host_signals[i], &mine, &saved[i]);
    struct sigaction chld_before {
    };
    sigaction(SIGCHLD, nullptr, &chld_before);
    const signal_state signals = signal_state::now();
    const int fds = count_open_fds();
    int failed = 0, reports = 0;
    for (int nth = 1; nth <= calls; nth++) {
        SCOPED_TRACE(std::string(fs.call) + " call " + std::to_string(nth) +
                     " of " + std::to_string(calls));
        ftruncate(rec.fd, 0);
        shim_reset();
        if (fs.here_only)
            shim_fail_here(fs.call, nth, fs.err);
        else
            shim_fail_anywhere(fs.call, nth, fs.err);
        outcome o = migrate();
        bool fired = fs.here_only ? shim_calls(fs.call) >= nth
                                  : shim_failed_anywhere(fs.call);
        shim_reset();
        // A failed wait leaves its child to be collected by the host.
        if (strcmp(fs.call, "waitpid") == 0)
            reap_leftovers();
        if (!fired)
            continue; // this migration made fewer calls
        failed++;
        bool seen = reported();
        reports += seen;
        if (fs.must_fail) {
            EXPECT_TRUE(seen);
            EXPECT_TRUE(step_failed(o));
        } else if (step_failed(o)) {
            // What fails a step is always said.
            EXPECT_TRUE(seen);
        }
        EXPECT_EQ(count_open_fds(), fds);
        EXPECT_EQ(count_children(), 0);
        signal_state now = signal_state::now();
        if (!(now == signals)) {
            // Only a failed restore (which the kernel never refuses for a
            // saved action) may leave an action changed.
            EXPECT_STREQ(fs.call, "sigaction") << describe(now);
            for (int sig : {SIGINT, SIGQUIT})
                sigaction(sig, &mine, nullptr);
            sigaction(SIGCHLD, &chld_before, nullptr);
        }

        ftruncate(rec.fd, 0);
        outcome next = migrate();
        EXPECT_TRUE(next.ok());
        auto t = texts();
        auto want = expected_lines();
        for (const std::string &line : want)
            EXPECT_EQ(std::count(t.begin(), t.end(), line),
                      std::count(want.begin(), want.end(), line))
                << line;
    }
    for (int i = 0; i < 3; i++)
        sigaction(host_signals[i], &saved[i], nullptr);
    EXPECT_GT(failed, 0);
    printf("%s: %d calls per migration, %d failed in turn, %d reported\n",
           fs.call, calls, failed, reports);
    EXPECT_FALSE(w.fired());
}

INSTANTIATE_TEST_SUITE_P(Faults, Fault, ::testing::ValuesIn(fault_sites),
                         [](const auto &p) {
                             return std::string(p.param.call);
                         });

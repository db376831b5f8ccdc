// Running a program and relaying its output, seen through the container
// removal (progress on) and the disk query (progress off).

#include "fixture.h"

#include <ostream>

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using Runner = MigrationTest;

} // namespace

TEST_F(Runner, ThreeLinesInOneWriteAreThreeMessagesInOrder)
{
    // The doubled backslashes leave \n for the shell's printf to expand, so the lines have to be
    // split at newlines and not by how the output was read.
    auto rs = removal("printf 'one\\ntwo\\nthree\\n'");
    ASSERT_EQ(rs.size(), 3u);
    const char *want[] = {"one", "two", "three"};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(rs[i].text, msg(want[i]));
        EXPECT_EQ(rs[i].severity, HxNbdMsgInfo);
        EXPECT_EQ(rs[i].function, "read_script");
        // The relay runs in the host process, so its records carry the host's pid and not the
        // program's.
        EXPECT_EQ(rs[i].pid, getpid());
    }
}

TEST_F(Runner, StandardErrorIsLoggedAsErrorsAndNeverGivesStages)
{
    // The first line holds a marker that gives stage 5 on standard output. Here the expected list
    // has no stage entry, so the stream decides and not the text.
    auto rs = removal("echo 'xfermig: Connecting to NBD' >&2; echo two >&2");
    EXPECT_EQ(texts_of(rs),
              (std::vector<std::string>{msg("xfermig: Connecting to NBD"),
                                        msg("two")}));
    for (const record &r : rs)
        EXPECT_EQ(r.severity, HxNbdMsgError);
}

TEST_F(Runner, EmptyLinesAndATailWithoutNewlineAreMessages)
{
    // The program writes a, two newlines and b. The nothing between the newlines is a message with
    // an empty text, and b is handed on when the output ends.
    auto rs = removal("printf 'a\\n\\nb'");
    EXPECT_EQ(texts_of(rs),
              (std::vector<std::string>{msg("a"), msg(""), msg("b")}));
}

TEST_F(Runner, ProgramOutputIsNeverAFormat)
{
    // The shell's printf turns each %% into one %, so the line that arrives is "%n%s%d %x". A
    // host-side formatting pass over it would change the text or read arguments that do not exist.
    auto rs = removal("printf '%%n%%s%%d %%x\\n'");
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].text, msg("%n%s%d %x"));
}

TEST_F(Runner, MarkersReportTheirStageBeforeTheLineIsLogged)
{
    auto rs =
        removal("echo '12:00:01 xfermig: Connecting to NBD, port 10809'\n"
                "echo 'xfermig: Unmounting NBD xfermig: Connecting to NBD'\n"
                "echo 'xfermig: connecting to NBD'\n"
                "echo 'xfermig: Checking packages availability'\n"
                "echo 'xfermig: Writing GRUB to NBD (stage1)'\n"
                "echo 'xfermig: Copying data, take a while...'\n"
                "echo 'xfermig: Installing packages...'\n"
                "echo 'xfermig: Unmounting NBD'");
    // A marker counts behind other text, as the time in the first line shows. The second line
    // holds two markers and gives stage 5, not the 9 of the one that stands first, so position in
    // the line does not decide. The third differs by a small c and gives no stage. Each stage
    // entry stands before the line that caused it.
    EXPECT_EQ(
        texts_of(rs),
        (std::vector<std::string>{
            "stage 5", msg("12:00:01 xfermig: Connecting to NBD, port 10809"),
            "stage 5",
            msg("xfermig: Unmounting NBD xfermig: Connecting to NBD"),
            msg("xfermig: connecting to NBD"), "stage 12",
            msg("xfermig: Checking packages availability"), "stage 6",
            msg("xfermig: Writing GRUB to NBD (stage1)"), "stage 8",
            msg("xfermig: Copying data, take a while..."), "stage 13",
            msg("xfermig: Installing packages..."), "stage 9",
            msg("xfermig: Unmounting NBD")}));
    for (const record &r : rs) {
        if (r.kind == 'P') {
            EXPECT_EQ(r.value, 0u);
        }
    }
}

// Each marker with one byte of its head changed, at every one of the nine
// places, after text of a few lengths: lines that report no stage.
TEST_F(Runner, MarkerWithAnyByteOfItsHeadChangedReportsNoStage)
{
    const char *markers[] = {"xfermig: Checking packages availability",
                             "xfermig: Connecting to NBD",
                             "xfermig: Writing GRUB to NBD (stage1)",
                             "xfermig: Copying data, take a while...",
                             "xfermig: Installing packages...",
                             "xfermig: Unmounting NBD"};
    std::string text;
    std::vector<std::string> want;
    for (const char *m : markers) {
        for (size_t at = 0; at < 9; at++) {
            for (size_t pad : {0, 20, 70}) {
                std::string line = std::string(pad, '-') + m;
                // Flipping the lowest bit always gives another byte: x becomes y, the colon a
                // semicolon, the blank an exclamation mark. None of the nine turns into a newline,
                // so the text stays at 6 * 9 * 3 = 162 lines, one expected message for each.
                line[pad + at] = (char)(line[pad + at] ^ 1);
                text += line + "\n";
                want.push_back(msg(line));
            }
        }
    }
    // Going through a file keeps the lines clear of the shell's quoting rules.
    write_file(file("lines.txt"), text);
    EXPECT_EQ(texts_of(removal("cat '" + file("lines.txt") + "'")), want);
}

TEST_F(Runner, MarkerWrittenInTwoPiecesIsOneLineAndOneStage)
{
    // The pause makes the halves arrive in separate reads. Neither "xfermig: Conne" nor "cting to
    // NBD" is a marker, so the stage shows up only if the halves are joined before the check.
    auto rs =
        removal("printf 'xfermig: Conne'; sleep 0.3; printf 'cting to NBD\\n'");
    EXPECT_EQ(texts_of(rs), (std::vector<std::string>{
                                "stage 5", msg("xfermig: Connecting to NBD")}));
}

TEST_F(Runner, LongLinesArriveWholeInPiecesThatFitAMessage)
{
    // Every piece fits a message behind the prefix, so every byte of a
    // long line reaches the host once, in order.  3000 bytes: pieces of
    // 1011, 1011 and 978; the second piece starts with a marker, which is
    // seen only if the cut is exactly there.
    const std::string prefix = msg("");
    // The longest message is 1023 bytes with the prefix included; a prefix of 12 bytes leaves the
    // 1011 used in the example above.
    const size_t room = 1023 - prefix.size();
    std::string line(3000, 'x');
    std::string marker = "xfermig: Unmounting NBD";
    line.replace(room, marker.size(), marker);
    // Scattered letters make a lost or swapped piece visible, which a run of equal bytes would
    // hide. The step of 97 touches 970 and 1067 and so misses the marker at 1011 to 1033; another
    // step or prefix length needs that checked again.
    for (size_t i = 0; i < line.size(); i += 97)
        line[i] = (char)('a' + i % 26);
    write_file(file("long.txt"), line + "\n" + std::string(room, 'y') + "\n" +
                                     std::string(room + 1, 'z') + "\n");
    auto rs = removal("cat '" + file("long.txt") + "'");
    // Three pieces and one stage for the long line, one message for the y line and two for the z
    // line make seven.
    ASSERT_EQ(rs.size(), 7u);
    EXPECT_EQ(rs[0].text, prefix + line.substr(0, room));
    EXPECT_EQ(rs[1].kind, 'P');
    // In a record of kind 'P' the severity field carries the stage.
    EXPECT_EQ(rs[1].severity, HxNbdDstUmount);
    EXPECT_EQ(rs[2].text, prefix + line.substr(room, room));
    EXPECT_EQ(rs[3].text, prefix + line.substr(2 * room));
    // A line that fills a message exactly is one message, not a piece and
    // an empty line; one byte more is a second message.
    EXPECT_EQ(rs[4].text, prefix + std::string(room, 'y'));
    EXPECT_EQ(rs[5].text, prefix + std::string(room, 'z'));
    EXPECT_EQ(rs[6].text, prefix + "z");
    // These are the pieces cut at the full size. Records 3 and 6 are the remainders of their lines
    // and are shorter.
    for (int i : {0, 2, 4, 5})
        EXPECT_EQ(rs[i].text.size(), 1023u);
}

// A line of up to 1023 bytes is one line for the marker check, however
// it is cut into messages: a marker across the cut still reports its
// stage, before either message.
TEST_F(Runner, MarkerAcrossTheMessageCutOfA1023ByteLineIsSeen)
{
    const std::string prefix = msg("");
    const size_t room = 1023 - prefix.size();
    const std::string marker = "xfermig: Unmounting NBD";
    // With room for 1011 bytes the marker of 23 starts at 989, 999 and 1000. The first leaves just
    // its last byte for the second message, the second splits it 12 to 11, and the third makes the
    // line exactly 1023 bytes long.
    for (size_t start : {room - 22, room - 12, 1023 - marker.size()}) {
        std::string line = std::string(start, 'p') + marker;
        ASSERT_LE(line.size(), 1023u);
        write_file(file("line.txt"), line + "\n");
        // Emptied for each start value, so that records of the pass before do not add to the count
        // of three.
        ftruncate(rec.fd, 0);
        auto rs = removal("cat '" + file("line.txt") + "'");
        ASSERT_EQ(rs.size(), 3u) << start;
        EXPECT_EQ(rs[0].kind, 'P') << start;
        EXPECT_EQ(rs[0].severity, HxNbdDstUmount) << start;
        EXPECT_EQ(rs[1].text, prefix + line.substr(0, room)) << start;
        EXPECT_EQ(rs[2].text, prefix + line.substr(room)) << start;
    }
}

TEST_F(Runner, StandardErrorIsReadToItsEndAfterStandardOutputCloses)
{
    // The shell closes its standard output well before it writes the reason for the failure. A
    // relay that stopped at the first stream to end would lose that line. The exit status is
    // reported after both streams are drained.
    auto rs = removal(
        "echo out; exec 1>&-; sleep 0.3; echo 'why it failed' >&2; exit 4");
    EXPECT_EQ(texts_of(rs),
              (std::vector<std::string>{
                  msg("out"), msg("why it failed"),
                  msg(std::string(DROPSRC) + " failed, exitcode=4"),
                  msg("Failed to remove container...")}));
}

TEST_F(Runner, NoOutputAndSuccessLogsNothing)
{
    EXPECT_TRUE(removal("exit 0").empty());
}

TEST_F(Runner, ExitStatusIsJudged)
{
    // 1 and 3 are also the statuses the forked child gives when dup2 or execve fails, and 127 is
    // the shell's own for a command not found; all are reported alike. 255 is the highest status a
    // process can return.
    for (int code : {1, 2, 3, 127, 255}) {
        auto rs = removal("exit " + std::to_string(code));
        EXPECT_EQ(texts_of(rs),
                  (std::vector<std::string>{
                      msg(std::string(DROPSRC) +
                          " failed, exitcode=" + std::to_string(code)),
                      msg("Failed to remove container...")}))
            << code;
        ASSERT_EQ(rs.size(), 2u);
        // Two layers report one failure: the runner names the status, and the release call then
        // says what it meant for the container.
        EXPECT_EQ(rs[0].function, "runscript");
        EXPECT_EQ(rs[0].severity, HxNbdMsgError);
        EXPECT_EQ(rs[1].function, "hxNbdMigRelease");
        EXPECT_EQ(rs[1].severity, HxNbdMsgError);
        ftruncate(rec.fd, 0);
    }
}

TEST_F(Runner, DeathBySignalIsReportedWithThePid)
{
    auto rs = removal("kill -9 $$");
    auto ex = execs();
    ASSERT_EQ(ex.size(), 1u);
    ASSERT_EQ(rs.size(), 2u);
    // execve keeps the pid of the forked child, so the pid in the exec log is the one that was
    // waited for.
    EXPECT_EQ(rs[0].text,
              msg(std::to_string(ex[0].pid) + " process got signal 9"));
    EXPECT_EQ(rs[0].function, "runscript");
    EXPECT_EQ(rs[0].severity, HxNbdMsgError);
    EXPECT_EQ(rs[1].text, msg("Failed to remove container..."));
}

TEST_F(Runner, MissingProgramFailsInTheChildWithStatus3)
{
    standard_programs();
    // The program is removed after the set has been written, so the fork succeeds and execve is
    // the call that fails, with ENOENT.
    unlink((dir + DROPSRC).c_str());
    PHXNBD_MIG_CTX ctx = init();
    lib().release(ctx, 1);
    auto rs = between_removal_and_release();
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[0].text, msg("execve(" DROPSRC "...) failed"));
    EXPECT_EQ(rs[0].function, "runscript");
    EXPECT_EQ(rs[0].code, (unsigned)ENOENT);
    // The child logs the failed execve itself before it exits with 3, hence a foreign pid here and
    // the host's pid on the exit report that follows.
    EXPECT_NE(rs[0].pid, getpid());
    EXPECT_EQ(rs[1].text, msg(DROPSRC " failed, exitcode=3"));
    EXPECT_EQ(rs[1].pid, getpid());
    EXPECT_EQ(rs[2].text, msg("Failed to remove container..."));
}

TEST_F(Runner, ProgramGetsOnlyTheFixedEnvironmentAndItsExactArguments)
{
    setenv("HXNBDMIG_TEST_SECRET", "hunter2", 1);
    // This /proc entry shows the environment as it was handed to execve, separated by zero bytes,
    // so variables the shell sets later do not appear in it. The exec log below checks the same
    // from the calling side.
    auto rs = removal("tr '\\0' '\\n' < /proc/$$/environ");
    unsetenv("HXNBDMIG_TEST_SECRET");
    EXPECT_EQ(texts_of(rs), (std::vector<std::string>{msg(TOOL_PATH_ENV)}));
    auto ex = execs();
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].path, DROPSRC);
    EXPECT_EQ(ex[0].argv, (std::vector<std::string>{DROPSRC, "101"}));
    EXPECT_EQ(ex[0].envp, (std::vector<std::string>{TOOL_PATH_ENV}));
}

TEST_F(Runner, ProgramInheritsNoDescriptorOfTheLibrary)
{
    // Standard output and error are the only pipes the program gets from
    // the library; any other pipe it holds is one the host left open to
    // children on purpose.
    std::vector<std::string> want = {"1", "2"};
    for (int fd = 3; fd < 1024; fd++) {
        int flags = fcntl(fd, F_GETFD);
        char link[64], target[256];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        // A closed descriptor gives negative flags. readlink does not terminate its result, so the
        // length is checked before the five bytes are compared.
        if (flags >= 0 && !(flags & FD_CLOEXEC) && n > 5 &&
            strncmp(target, "pipe:", 5) == 0)
            want.push_back(std::to_string(fd));
    }
    // Both lists are sorted as text, where "10" comes before "2"; that does no harm as long as the
    // two use the same order.
    std::sort(want.begin(), want.end());
    // The shell strips the directory from each entry and prints lines such as "1 pipe:[4711]". The
    // part before the blank is the descriptor number that is compared.
    auto rs = removal("for f in /proc/$$/fd/*; do printf '%s ' \"${f##*/}\";"
                      " readlink \"$f\"; done");
    std::vector<std::string> pipes;
    for (const record &r : rs) {
        std::string t = r.text.substr(msg("").size());
        if (t.find(" pipe:") != std::string::npos)
            pipes.push_back(t.substr(0, t.find(' ')));
    }
    std::sort(pipes.begin(), pipes.end());
    EXPECT_EQ(pipes, want);
    EXPECT_EQ(count_open_fds(), fds_before + 1); // the record file
}

TEST_F(Runner, WorksWithDescriptorsAbove1023)
{
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max < 2048)
        GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = rl;
    raised.rlim_cur = 2048;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> held;
    while (true) {
        // Each duplicate takes the lowest free number, so the loop leaves no gap up to 1100 and
        // the pipes of the run must land above that, past the 1024 descriptors an fd_set can hold.
        // Close-on-exec keeps the duplicates out of the program.
        int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
        if (fd >= 1100)
            break;
    }
    auto rs = removal("echo fine; echo err >&2");
    for (int fd : held)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &rl);
    EXPECT_EQ(texts_of(rs),
              (std::vector<std::string>{msg("fine"), msg("err")}));
}

namespace
{
// A type that a signal handler may write while the interrupted code reads it.
volatile sig_atomic_t sigint_seen;
void on_sigint(int)
{
    sigint_seen = sigint_seen + 1;
}
} // namespace

TEST_F(Runner, HostIgnoresSigintDuringARunAndGetsItsHandlerBack)
{
    struct sigaction mine {
    }, old{}, after{};
    mine.sa_handler = on_sigint;
    sigemptyset(&mine.sa_mask);
    // The extra signal in the mask and the restart flag are there to be found again: putting back
    // just the handler would fail the checks on the action after the run.
    sigaddset(&mine.sa_mask, SIGUSR2);
    mine.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGINT, &mine, &old), 0);
    sigint_seen = 0;
    // The parent of the shell is this test process. The pause keeps the run going while the
    // signals arrive. The default action of SIGQUIT would end the test, so reaching the next line
    // shows that it was held off too.
    auto rs =
        removal("kill -INT $PPID; kill -QUIT $PPID; sleep 0.2; echo done");
    EXPECT_EQ(sigint_seen, 0);
    EXPECT_EQ(texts_of(rs), (std::vector<std::string>{msg("done")}));
    ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, on_sigint);
    EXPECT_EQ(after.sa_flags & ~0x04000000 /* SA_RESTORER */, SA_RESTART);
    EXPECT_TRUE(sigismember(&after.sa_mask, SIGUSR2));
    // raise() returns after the handler has run in this thread, so the count can be checked at
    // once.
    raise(SIGINT);
    EXPECT_EQ(sigint_seen, 1);
    sigaction(SIGINT, &old, nullptr);
}

namespace
{

// One injected failure: the nth use of the named call fails with err, which is also the code
// expected in the first message.
struct fault_case {
    const char *call;
    int nth;
    int err;
    // Messages between "Removing container..." and the release message.
    std::vector<std::string> want;
    const char *function; // of the first message
    bool from_child;      // the first message comes from the forked child
};

// Names the case in test listings.
void PrintTo(const fault_case &c, std::ostream *os)
{
    *os << c.call << c.nth;
}

// The removal script is "echo hi" unless a case says otherwise.
const fault_case runner_faults[] = {
    {"pipe2",
     1,
     EMFILE,
     {"pipe() error", "Failed to remove container..."},
     "runscript",
     false},
    {"pipe2",
     2,
     EMFILE,
     {"pipe() error", "Failed to remove container..."},
     "runscript",
     false},
    {"fork",
     1,
     EAGAIN,
     {"fork() failed", "Failed to remove container..."},
     "runscript",
     false},
    {"sigaction",
     2,
     EINVAL,
     {"sigaction() failed", "Failed to remove container..."},
     "runscript",
     false},
    {"dup2",
     1,
     EBADF,
     {"dup2(stdout) failed", DROPSRC " failed, exitcode=1",
      "Failed to remove container..."},
     "runscript",
     true},
    {"dup2",
     2,
     EBADF,
     {"dup2(stderr) failed", DROPSRC " failed, exitcode=1",
      "Failed to remove container..."},
     "runscript",
     true},
    {"execve",
     1,
     EACCES,
     {"execve(" DROPSRC "...) failed", DROPSRC " failed, exitcode=3",
      "Failed to remove container..."},
     "runscript",
     true},
    {"waitpid",
     1,
     ECHILD,
     {"Error in waitpid(): 10", "Failed to remove container..."},
     "runscript",
     false},
    {"poll", 1, ENOMEM, {"poll() failed"}, "runscript", false},
};

// Who fails decides what follows. Failures of pipe2, fork, sigaction and waitpid are logged by the
// host and fail the removal. dup2 and execve fail in the child, which exits with 1 or 3, so an
// exit report comes in between. A failed poll ends just the relay: the program's status 0 still
// counts, and no "Failed to remove container..." is expected.
class RunnerFault : public Runner,
                    public ::testing::WithParamInterface<fault_case>
{
};

} // namespace

TEST_P(RunnerFault, IsLoggedAndFailsTheRun)
{
    const fault_case &fc = GetParam();
    standard_programs();
    // The program prints nothing and succeeds, so whatever is logged stems from the injected
    // failure.
    program(DROPSRC, "exit 0");
    struct sigaction before {
    };
    sigaction(SIGCHLD, nullptr, &before);
    PHXNBD_MIG_CTX ctx = init();
    // Armed after init(), so that the failure cannot hit a call made there.
    shim_fail(fc.call, fc.nth, fc.err);
    lib().release(ctx, 1);
    // The failed wait leaves the child uncollected. It is collected here, or the check for
    // leftover children would find it.
    if (strcmp(fc.call, "waitpid") == 0)
        while (waitpid(-1, nullptr, 0) > 0) {
        }
    auto rs = between_removal_and_release();
    std::vector<std::string> want;
    for (const std::string &w : fc.want)
        want.push_back(msg(w));
    EXPECT_EQ(texts_of(rs), want);
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs[0].function, fc.function);
    EXPECT_EQ(rs[0].severity, HxNbdMsgError);
    EXPECT_EQ(rs[0].code, (unsigned)fc.err);
    EXPECT_EQ(rs[0].pid != getpid(), fc.from_child);
    // Nothing of the run is left: no descriptor, no child, and the
    // host's SIGCHLD action is back.
    EXPECT_EQ(count_open_fds(), fds_before + 1);
    EXPECT_FALSE(has_children());
    struct sigaction after {
    };
    sigaction(SIGCHLD, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

INSTANTIATE_TEST_SUITE_P(Runner, RunnerFault,
                         ::testing::ValuesIn(runner_faults),
                         [](const ::testing::TestParamInfo<fault_case> &p) {
                             // Call and number together give names such as pipe21 and pipe22,
                             // which differ between the rows and hold just letters and digits, as
                             // the test framework demands.
                             return std::string(p.param.call) +
                                    std::to_string(p.param.nth);
                         });

// When the relay stops early, the incomplete last line of each stream
// still reaches the host: after a failed wait, and after a failed read of
// the other stream.
TEST_F(Runner, RelayThatStopsEarlyStillHandsOnItsIncompleteLines)
{
    // In the poll cases the first wait delivers the text without a newline and the second fails
    // while it is still held back. In the last case the first read takes the half line from
    // standard error and the second, for "out", fails, so "out" is never logged. The failure is
    // logged before the held text. No removal failure follows, as the programs end with status 0.
    const struct {
        const char *name;
        const char *body;
        const char *call;
        int nth;
        std::vector<std::string> want;
        int severity; // of the incomplete line
    } cases[] = {
        {"StdoutAfterFailedPoll",
         "printf 'no newline yet'; sleep 0.3",
         "poll",
         2,
         {"poll() failed", "no newline yet"},
         HxNbdMsgInfo},
        {"StderrAfterFailedPoll",
         "printf 'no newline yet' >&2; sleep 0.3",
         "poll",
         2,
         {"poll() failed", "no newline yet"},
         HxNbdMsgError},
        {"StderrAfterFailedReadOfStdout",
         "printf 'half an error' >&2; sleep 0.3; echo out; sleep 0.3",
         "read",
         2,
         {"read failed", "half an error"},
         HxNbdMsgError},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ftruncate(rec.fd, 0);
        standard_programs();
        program(DROPSRC, c.body);
        PHXNBD_MIG_CTX ctx = init();
        shim_fail_here(c.call, c.nth, ENOMEM);
        lib().release(ctx, 1);
        // Disarmed before the next case starts its own setup.
        shim_reset();
        auto rs = between_removal_and_release();
        std::vector<std::string> want;
        for (const std::string &w : c.want)
            want.push_back(msg(w));
        EXPECT_EQ(texts_of(rs), want);
        ASSERT_EQ(rs.size(), 2u);
        // The held line keeps the severity of its stream: information for standard output, error
        // for standard error.
        EXPECT_EQ(rs[1].severity, c.severity);
        EXPECT_EQ(rs[1].function, "read_script");
    }
}

TEST_F(Runner, FailedReadEndsTheRelayButNotTheRun)
{
    standard_programs();
    program(DROPSRC, "exit 0");
    PHXNBD_MIG_CTX ctx = init();
    shim_fail("read", 1, EIO);
    lib().release(ctx, 1);
    auto rs = between_removal_and_release();
    // A single record means that the exit status was still collected and judged a success;
    // otherwise the removal failure would follow.
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].text, msg("read failed"));
    EXPECT_EQ(rs[0].function, "read_script");
    EXPECT_EQ(rs[0].file, "runner.cpp");
    EXPECT_EQ(rs[0].severity, HxNbdMsgError);
    EXPECT_EQ(rs[0].code, (unsigned)EIO);
}

// The transfer: snapshot, parallel copies, root conversion, verdicts.

#include "fixture.h"

#include <ostream>

#include <errno.h>
#include <regex>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Sorts before U2 and is the one UUID of the two that contains "0123", so the shell pattern *0123*
// in the tests below picks out the first additional disk alone.
const char *const U1 = "{01234567-89ab-cdef-0123-456789abcdef}";
const char *const U2 = "{11111111-2222-3333-4444-555555555555}";

class Transfer : public MigrationTest
{
  protected:
    // Programs for a container with `disks` additional disks (10 and 20
    // KiB); the copies and the conversion say who they are.
    void programs(int disks)
    {
        // One listing line per additional disk, sizes in KiB. With 0 disks the listing is empty
        // and the query yields the root record alone; with 2 it yields three records, the root at
        // index 0 and U1 and U2 behind it.
        std::string list;
        if (disks > 0)
            list += std::string(U1) + ": 10\n";
        if (disks > 1)
            list += std::string(U2) + ": 20\n";
        standard_programs("disksizer: 1:2:3\n", list);
        // The sixth argument is the value of --uuid: in "-d 1 --size 10 --uuid U1" the words count
        // from $1, so each copy prints the UUID of its own disk.
        program(XFER_MULTIDISK, "echo \"copy $6\"");
        program(XFER, "echo 'xfermig: Connecting to NBD'; echo root");
    }

    // The scripts must be in place before queried(), because the query runs the calculators. A
    // test that replaces a transfer script can do so before or after the query, as long as it
    // comes before transfer().
    PHXNBD_MIG_CTX ready(int disks, PHXNBD_MIG_DISK_INFO *info, unsigned int *n)
    {
        programs(disks);
        PHXNBD_MIG_CTX ctx = queried(101, info, n);
        set_endpoints(*info, *n);
        return ctx;
    }

    // The programs the transfer ran, without the two calculator runs.
    std::vector<exec_record> transfer_execs() const
    {
        auto ex = execs();
        // Needs a completed query of a single context: its two runs must be the first two records,
        // since erasing past the end of a shorter log is undefined. Tests whose query fails, or
        // that query several times, use execs() directly.
        ex.erase(ex.begin(), ex.begin() + 2);
        return ex;
    }
};

bool is_snapshot_uuid(const std::string &s)
{
    // Static, so the expression is compiled once however often the check runs. It accepts
    // lower-case hexadecimal only, in groups of 8-4-4-4-12 inside braces.
    static const std::regex re(
        "\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}");
    return std::regex_match(s, re);
}

} // namespace

TEST_F(Transfer, WithoutAdditionalDisksRunsSnapshotConversionAndDeletion)
{
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    PHXNBD_MIG_CTX ctx = ready(0, &info, &n);
    // The record holds bytes while the program takes KiB: 5120 << 10 is 5242880 bytes and must
    // arrive as "--size 5120". The value differs from the queried summary 1:2:3, which shows that
    // the changed record is what gets used.
    info[0].dstUsed = 5120ull << 10; // the host's word counts
    ASSERT_EQ(lib().transfer(ctx), 1);
    auto ex = transfer_execs();
    ASSERT_EQ(ex.size(), 3u);
    // The UUID is new for each transfer, so it is taken from the first program's arguments and
    // then required in the others.
    std::string snap = ex[0].argv.at(1);
    EXPECT_TRUE(is_snapshot_uuid(snap)) << snap;
    EXPECT_EQ(ex[0].argv, (std::vector<std::string>{SNAPSHOT, snap, "101"}));
    EXPECT_EQ(ex[1].argv, (std::vector<std::string>{XFER, "-d", "1", "--size",
                                                    "5120", "--snapuuid", snap,
                                                    "101", "127.0.0.1:10809"}));
    EXPECT_EQ(ex[2].argv,
              (std::vector<std::string>{SNAPSHOT, "-r", snap, "101"}));
    // Compares the whole environment, so a variable of the host that slipped through to a program
    // would fail this as surely as a missing path.
    for (const exec_record &e : ex)
        EXPECT_EQ(e.envp, (std::vector<std::string>{TOOL_PATH_ENV}));
    auto t = texts();
    EXPECT_NE(std::find(t.begin(), t.end(), msg("Migration started")), t.end());
    EXPECT_EQ(t.back(), msg("Migration finished"));
    // The query's stage, the snapshot's, then the conversion's marker.
    EXPECT_EQ(stages(),
              (std::vector<int>{HxNbdSrcQuery, HxNbdConnect, HxNbdDstMount}));
    lib().release(ctx, 0);
}

TEST_F(Transfer, CopiesRunInParallelWithTheirOwnArguments)
{
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    PHXNBD_MIG_CTX ctx = ready(2, &info, &n);
    ASSERT_EQ(n, 3u);
    // Only the first additional disk gets its own endpoint. The second keeps the one from
    // set_endpoints(), whose ports rise with the index: 10809 for the root, 10810, then 10811.
    info[1].ip_addr = "10.1.2.3";
    info[1].port = 7000;
    ASSERT_EQ(lib().transfer(ctx), 1);
    auto ex = transfer_execs();
    // Snapshot, two copies, conversion and deletion. The snapshot is first and the deletion last,
    // but the parallel copies and the conversion may be logged in any order between them, so the
    // copies are picked out by path.
    ASSERT_EQ(ex.size(), 5u);
    std::string snap = ex[0].argv.at(1);
    std::vector<exec_record> copies;
    for (const exec_record &e : ex)
        if (e.path == XFER_MULTIDISK)
            copies.push_back(e);
    ASSERT_EQ(copies.size(), 2u);
    // Sorting by the UUID argument makes the comparison independent of which copy reached its exec
    // first. Index 6 here is $6 in the script, since argv[0] is the program itself.
    std::sort(copies.begin(), copies.end(),
              [](const exec_record &a, const exec_record &b) {
                  return a.argv[6] < b.argv[6];
              });
    EXPECT_EQ(copies[0].argv,
              (std::vector<std::string>{XFER_MULTIDISK, "-d", "1", "--size",
                                        "10", "--uuid", U1, "--snapuuid", snap,
                                        "101", "10.1.2.3:7000"}));
    EXPECT_EQ(copies[1].argv,
              (std::vector<std::string>{XFER_MULTIDISK, "-d", "1", "--size",
                                        "20", "--uuid", U2, "--snapuuid", snap,
                                        "101", "127.0.0.1:10811"}));
    EXPECT_EQ(ex.back().argv,
              (std::vector<std::string>{SNAPSHOT, "-r", snap, "101"}));

    // The copies relay their lines from their own processes.
    auto rs = logs();
    for (const char *u : {U1, U2}) {
        const record *r = find(rs, msg(std::string("copy ") + u));
        ASSERT_NE(r, nullptr) << u;
        EXPECT_NE(r->pid, getpid());
        EXPECT_EQ(r->function, "read_script");
    }
    EXPECT_EQ(texts().back(), msg("Migration finished"));
    // Every copy must have been collected by the time transfer() returns, or the host would be
    // left with children it knows nothing of.
    EXPECT_FALSE(has_children());
    lib().release(ctx, 0);
}

TEST_F(Transfer, CopiesReportNoStages)
{
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    programs(2);
    // This line is a marker that would be reported as a stage if the conversion printed it. The
    // conversion is made silent, so a further stage in the list could only come from the copies.
    program(XFER_MULTIDISK, "echo 'xfermig: Installing packages...'");
    program(XFER, "exit 0");
    PHXNBD_MIG_CTX ctx = queried(101, &info, &n);
    set_endpoints(info, n);
    ASSERT_EQ(lib().transfer(ctx), 1);
    EXPECT_EQ(stages(), (std::vector<int>{HxNbdSrcQuery, HxNbdConnect}));
    lib().release(ctx, 0);
}

TEST_F(Transfer, EndpointReachesTheProgramAsOneArgument)
{
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    PHXNBD_MIG_CTX ctx = ready(1, &info, &n);
    // Holds a leading dash, blanks, a semicolon, a command substitution and both kinds of quotes.
    // If a shell ever parsed the command line, the text would be split or changed and no longer
    // equal the last argument.
    const char *hostile = "-x a b;touch /tmp/owned $(id) 'q' \"d\"";
    info[0].ip_addr = hostile;
    info[1].ip_addr = hostile;
    ASSERT_EQ(lib().transfer(ctx), 1);
    int seen = 0;
    for (const exec_record &e : transfer_execs()) {
        if (e.path == XFER || e.path == XFER_MULTIDISK) {
            EXPECT_EQ(e.argv.back(),
                      std::string(hostile) + ":" +
                          std::to_string(e.path == XFER ? 10809 : 10810));
            seen++;
        }
    }
    // Guards the loop above, which would pass without checking anything if neither program had
    // run: one conversion and one copy are expected.
    EXPECT_EQ(seen, 2);
    lib().release(ctx, 0);
}

TEST_F(Transfer, TwoTransfersUseTwoSnapshots)
{
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    PHXNBD_MIG_CTX ctx = ready(1, &info, &n);
    ASSERT_EQ(lib().transfer(ctx), 1);
    ASSERT_EQ(lib().transfer(ctx), 1);
    auto ex = transfer_execs();
    // Each transfer runs four programs (snapshot, one copy, conversion, deletion), so the second
    // transfer's snapshot is record 4.
    ASSERT_EQ(ex.size(), 8u);
    std::string first = ex[0].argv[1], second = ex[4].argv[1];
    EXPECT_TRUE(is_snapshot_uuid(second));
    EXPECT_NE(first, second);
    // Every program of one transfer names the same snapshot.
    for (int i = 0; i < 4; i++) {
        const auto &a = ex[i].argv;
        EXPECT_NE(std::find(a.begin(), a.end(), first), a.end()) << i;
    }
    lib().release(ctx, 0);
}

TEST_F(Transfer, FailingCopyFailsTheTransferButTheSnapshotGoes)
{
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    programs(2);
    // Only the copy of U1 exits with 7; for U2 no pattern matches and the script ends with 0. One
    // failed copy among several is enough to fail the transfer.
    program(XFER_MULTIDISK, "case $6 in *0123*) exit 7;; esac");
    PHXNBD_MIG_CTX ctx = queried(101, &info, &n);
    set_endpoints(info, n);
    ASSERT_EQ(lib().transfer(ctx), 0);
    auto rs = logs();
    // The copy's own run reports the program's status; the transfer then
    // reports the copy's.
    const record *inner = find(rs, msg(XFER_MULTIDISK " failed, exitcode=7"));
    ASSERT_NE(inner, nullptr);
    // The program's status 7 is logged by the copy process, which then exits with 255 itself. The
    // transfer sees only that status, so its message names the copy's process id, known here from
    // the inner record.
    pid_t copy = inner->pid;
    EXPECT_NE(copy, getpid());
    const record *outer =
        find(rs, msg("Failed " + std::to_string(copy) + ", exitcode=255"));
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(outer->function, "hxNbdMigTransfer");
    EXPECT_EQ(outer->severity, HxNbdMsgError);
    EXPECT_FALSE(logged(msg("Migration finished")));
    // "Migration failed" belongs to a failing conversion. Here the conversion succeeds, so neither
    // closing message may appear.
    EXPECT_FALSE(logged(msg("Migration failed")));
    EXPECT_EQ(transfer_execs().back().argv.at(1), "-r");
    lib().release(ctx, 0);
}

TEST_F(Transfer, CopyKilledBySignalIsReported)
{
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    programs(1);
    // The copy itself (the process running the script's run) is killed.
    program(XFER_MULTIDISK, "kill -TERM $PPID");
    PHXNBD_MIG_CTX ctx = queried(101, &info, &n);
    set_endpoints(info, n);
    ASSERT_EQ(lib().transfer(ctx), 0);
    // The process id cannot be known beforehand, hence the pattern. Signal 15 is SIGTERM, which
    // the script sends to its parent, the copy process.
    std::regex re("nbdmig\\[101\\] [0-9]+ process got signal 15");
    bool found = false;
    for (const record &r : logs())
        if (std::regex_match(r.text, re) && r.function == "hxNbdMigTransfer")
            found = true;
    EXPECT_TRUE(found);
    EXPECT_EQ(transfer_execs().back().argv.at(1), "-r");
    lib().release(ctx, 0);
}

TEST_F(Transfer, FailingConversionStillWaitsForTheCopies)
{
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    programs(1);
    // The copy leaves its mark only after half a second, well after the conversion has failed. The
    // deletion script looks for that mark and complains on stderr if it is absent, so a snapshot
    // deleted under a running copy shows up as a logged line.
    program(XFER_MULTIDISK, "sleep 0.5; touch '" + file("copy.done") + "'");
    program(XFER, "echo broken >&2; exit 5");
    program(SNAPSHOT, "if [ \"$1\" = -r ]; then test -e '" + file("copy.done") +
                          "' || echo 'copy still running' >&2; fi");
    PHXNBD_MIG_CTX ctx = queried(101, &info, &n);
    set_endpoints(info, n);
    ASSERT_EQ(lib().transfer(ctx), 0);
    auto rs = logs();
    const record *r = find(rs, msg("Migration failed"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->severity, HxNbdMsgInfo);
    EXPECT_EQ(r->function, "hxNbdMigTransfer");
    EXPECT_TRUE(logged(msg(XFER " failed, exitcode=5")));
    EXPECT_FALSE(logged(msg("copy still running")));
    EXPECT_FALSE(logged(msg("Migration finished")));
    EXPECT_FALSE(has_children());
    lib().release(ctx, 0);
}

TEST_F(Transfer, CopyThatCannotBeWaitedForFailsTheTransfer)
{
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    programs(2);
    // The first copy outlasts the others: the snapshot still goes only
    // after it has ended.
    program(XFER_MULTIDISK, "case $6 in *0123*) sleep 0.5; touch '" +
                                file("copy.done") + "';; esac");
    program(SNAPSHOT, "if [ \"$1\" = -r ]; then test -e '" + file("copy.done") +
                          "' || echo 'copy still running' >&2; fi");
    PHXNBD_MIG_CTX ctx = queried(101, &info, &n);
    set_endpoints(info, n);
    // Waits: the snapshot's run, the conversion's, then the first copy.
    int waits_before = shim_calls("waitpid");
    // The count starts at the next call, so the query's waits do not matter. It has to be the
    // variant for this process alone, because a forked copy waits for its own program and would
    // otherwise count and fail too. The five waits expected below are the snapshot, the
    // conversion, the failed one, the second copy and the deletion.
    shim_fail_here("waitpid", 3, ECHILD);
    EXPECT_EQ(lib().transfer(ctx), 0);
    auto rs = logs();
    const record *r = find(rs, msg("Error in waitpid()"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->function, "hxNbdMigTransfer");
    EXPECT_EQ(r->severity, HxNbdMsgError);
    EXPECT_EQ(r->code, (unsigned)ECHILD);
    EXPECT_FALSE(logged(msg("Migration finished")));
    // The next copy is still collected and the snapshot deleted, after
    // every copy has ended.
    EXPECT_EQ(shim_calls("waitpid") - waits_before, 5);
    EXPECT_EQ(transfer_execs().back().argv.at(1), "-r");
    EXPECT_FALSE(logged(msg("copy still running")));
    EXPECT_FALSE(has_children());
    lib().release(ctx, 0);
}

TEST_F(Transfer, SnapshotThatCannotBeMadeStopsEverything)
{
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    programs(1);
    program(SNAPSHOT, "exit 1");
    PHXNBD_MIG_CTX ctx = queried(101, &info, &n);
    set_endpoints(info, n);
    ASSERT_EQ(lib().transfer(ctx), 0);
    auto ex = transfer_execs();
    // A snapshot that was never made is not deleted either: the failed creation is the only
    // program run, and the stage list stops at the query's.
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].path, SNAPSHOT);
    auto rs = logs();
    const record *r = find(rs, msg("Failed to create snapshot"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->function, "do_snapshot");
    EXPECT_EQ(r->severity, HxNbdMsgError);
    EXPECT_EQ(stages(), (std::vector<int>{HxNbdSrcQuery}));
    lib().release(ctx, 0);
}

TEST_F(Transfer, SnapshotThatCannotBeDeletedKeepsTheResult)
{
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    programs(0);
    // The test is true for the creation, whose first argument is a UUID, and false for "-r", so
    // only the deletion exits with 1.
    program(SNAPSHOT, "[ \"$1\" != -r ]");
    PHXNBD_MIG_CTX ctx = queried(101, &info, &n);
    set_endpoints(info, n);
    EXPECT_EQ(lib().transfer(ctx), 1);
    auto t = texts();
    // The indexes below count back from the end; with fewer than three messages the unsigned
    // subtraction would wrap around.
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[t.size() - 3], msg("Migration finished"));
    EXPECT_EQ(t[t.size() - 2], msg(SNAPSHOT " failed, exitcode=1"));
    EXPECT_EQ(t.back(), msg("Failed to delete snapshot"));
    lib().release(ctx, 0);
}

TEST_F(Transfer, CopyThatCannotBeStartedWaitsForTheOthersFirst)
{
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    programs(2);
    program(XFER_MULTIDISK, "sleep 0.5; touch '" + file("copy.done") + "'");
    program(SNAPSHOT, "if [ \"$1\" = -r ]; then test -e '" + file("copy.done") +
                          "' || echo 'copy still running' >&2; fi");
    PHXNBD_MIG_CTX ctx = queried(101, &info, &n);
    set_endpoints(info, n);
    // Forks: the snapshot's run, the first copy, then the second copy.
    shim_fail_here("fork", 3, EAGAIN);
    // The first copy is already running when the second fork fails. The transfer must wait for it,
    // skip the conversion and still delete the snapshot, which the checks below follow in that
    // order of concern.
    ASSERT_EQ(lib().transfer(ctx), 0);
    auto rs = logs();
    const record *r = find(rs, msg("fork() failed"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->function, "runscript_parallel");
    EXPECT_EQ(r->severity, HxNbdMsgError);
    r = find(rs, msg("Migration additional dimg failed"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->severity, HxNbdMsgInfo);
    EXPECT_FALSE(logged(msg("copy still running")));
    auto ex = transfer_execs();
    for (const exec_record &e : ex)
        EXPECT_NE(e.path, XFER);
    EXPECT_EQ(ex.back().argv.at(1), "-r");
    EXPECT_FALSE(has_children());
    lib().release(ctx, 0);
}

namespace
{

struct uuid_fault {
    const char *name;
    const char *call;      // made to fail, or null
    const char *file_text; // UUID file content, or null for the kernel's
    const char *message;
};

// Names the case in test listings.
void PrintTo(const uuid_fault &c, std::ostream *os)
{
    *os << c.name;
}

// The first two cases make a system call fail; the third supplies a file of 17 bytes, fewer than
// the 36 characters of a UUID, and must give the same message as a failed read.
const uuid_fault uuid_faults[] = {
    {"OpenFails", "open", nullptr, "Can't open /proc/sys/kernel/random/uuid"},
    {"ReadFails", "read", nullptr,
     "Failed to read UUID from /proc/sys/kernel/random/uuid"},
    {"ShortRead", nullptr, "0123456789abcdef\n",
     "Failed to read UUID from /proc/sys/kernel/random/uuid"},
};

// Combines the fixture's helpers with GetParam(). WithParamInterface is used because TestWithParam
// would bring in a second ::testing::Test base.
class UuidFault : public Transfer,
                  public ::testing::WithParamInterface<uuid_fault>
{
};

} // namespace

TEST_P(UuidFault, RunsNothing)
{
    const uuid_fault &uf = GetParam();
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    PHXNBD_MIG_CTX ctx = ready(1, &info, &n);
    if (uf.file_text) {
        write_file(file("uuid"), uf.file_text);
        shim_set_uuid_file(file("uuid").c_str());
    }
    // Armed after ready(), so that the next open or read counted is the transfer's and not one
    // made by the query.
    if (uf.call)
        shim_fail(uf.call, 1, EIO);
    EXPECT_EQ(lib().transfer(ctx), 0);
    EXPECT_TRUE(transfer_execs().empty());
    auto ls = logs();
    EXPECT_EQ(ls.back().text, msg(uf.message));
    EXPECT_EQ(ls.back().function, "hxNbdMigTransfer");
    EXPECT_EQ(ls.back().severity, HxNbdMsgError);
    // Exactly one descriptor more than fds_before may be open, so a UUID file left open when
    // reading it fails would be noticed here.
    EXPECT_EQ(count_open_fds(), fds_before + 1);
    lib().release(ctx, 0);
}

INSTANTIATE_TEST_SUITE_P(Transfer, UuidFault, ::testing::ValuesIn(uuid_faults),
                         [](const ::testing::TestParamInfo<uuid_fault> &p) {
                             return std::string(p.param.name);
                         });

TEST_F(Transfer, SnapshotUuidIsTheKernelTextInBraces)
{
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    PHXNBD_MIG_CTX ctx = ready(0, &info, &n);
    // 36 characters of UUID and one more: the X must not reach the snapshot's name, and no newline
    // is needed behind the text.
    write_file(file("uuid"), "abcdefab-1111-2222-3333-444455556666X");
    shim_set_uuid_file(file("uuid").c_str());
    ASSERT_EQ(lib().transfer(ctx), 1);
    EXPECT_EQ(transfer_execs().at(0).argv.at(1),
              "{abcdefab-1111-2222-3333-444455556666}");
    lib().release(ctx, 0);
}

namespace
{
// One SIGCHLD can stand for several ended children, so the handler collects until none is left to
// take; WNOHANG keeps it from blocking on those still running. waitpid() may set errno, which the
// interrupted code might be about to read, so it is put back.
void reap_all(int)
{
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}
} // namespace

TEST_F(Transfer, HostThatIgnoresOrReapsChildrenStillSucceeds)
{
    for (int mode = 0; mode < 2; mode++) {
        struct sigaction act {
        }, old{}, after{};
        sigemptyset(&act.sa_mask);
        // Mode 0 ignores SIGCHLD, so the kernel discards the children's statuses; mode 1 has a
        // handler that may collect them before the library can. Either way the library's own wait
        // can end in ECHILD, which must not count as a failure here.
        act.sa_handler = mode == 0 ? SIG_IGN : reap_all;
        act.sa_flags = mode == 0 ? 0 : SA_RESTART;
        ASSERT_EQ(sigaction(SIGCHLD, &act, &old), 0);
        PHXNBD_MIG_DISK_INFO info;
        unsigned int n;
        PHXNBD_MIG_CTX ctx = ready(2, &info, &n);
        // The conversion outlasts the copies, so they end between runs.
        program(XFER, "sleep 0.5");
        EXPECT_EQ(lib().transfer(ctx), 1) << mode;
        EXPECT_FALSE(logged(msg("Error in waitpid()"))) << mode;
        lib().release(ctx, 0);
        // Restores the old action and fetches the current one in a single call. It must still be
        // the one the test installed, so the library may not leave its own change of SIGCHLD
        // behind.
        ASSERT_EQ(sigaction(SIGCHLD, &old, &after), 0);
        EXPECT_EQ(after.sa_handler, act.sa_handler) << mode;
        // Empties the recorded messages, so the second round's checks do not see those of the
        // first.
        ftruncate(rec.fd, 0);
    }
}

TEST_F(Transfer, RecordWithoutEndpointIsRefusedBeforeAnythingRuns)
{
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    PHXNBD_MIG_CTX ctx = ready(2, &info, &n);
    // The last record lacks an address while the first two are complete, so the check must cover
    // all records before the first program starts. The message counts disks from 1: index 2 is
    // disk 3.
    info[2].ip_addr = nullptr;
    EXPECT_EQ(lib().transfer(ctx), 0);
    EXPECT_TRUE(transfer_execs().empty());
    auto ls = logs();
    EXPECT_EQ(ls.back().text, msg("No NBD endpoint set for disk 3"));
    EXPECT_EQ(ls.back().severity, HxNbdMsgError);
    EXPECT_EQ(ls.back().function, "hxNbdMigTransfer");
    lib().release(ctx, 0);
}

TEST_F(Transfer, TransferWithoutASuccessfulQueryIsMisuse)
{
    programs(0);
    // The failing calculator makes the query fail, so transfer() is tried both before any query
    // and after an unsuccessful one; neither may run a program.
    program(DISKSIZER, "exit 1");
    PHXNBD_MIG_CTX ctx = init();
    PHXNBD_MIG_DISK_INFO info = nullptr;
    unsigned int n = 0;
    EXPECT_EQ(lib().transfer(ctx), 0);
    EXPECT_EQ(lib().query(ctx, &info, &n), 0);
    EXPECT_EQ(lib().transfer(ctx), 0);
    auto ls = logs();
    EXPECT_EQ(ls.back().text, msg("API is misused"));
    EXPECT_EQ(ls.back().function, "hxNbdMigTransfer");
    EXPECT_EQ(ls.back().severity, HxNbdMsgError);
    EXPECT_EQ(execs().size(), 1u); // the failed query's calculator run
    lib().release(ctx, 0);
}

// Two contexts in one process (which the guide forbids): a transfer reads
// only the records its own query found, never past its array, and runs
// only while the process-wide table still holds what that query found.
TEST_F(Transfer, TransferReadsOnlyWhatItsOwnQueryFound)
{
    programs(2);
    PHXNBD_MIG_DISK_INFO a_info, b_info;
    unsigned int a_n, b_n;
    PHXNBD_MIG_CTX a = queried(101, &a_info, &a_n);
    set_endpoints(a_info, a_n);
    ASSERT_EQ(a_n, 3u);

    // A third context's failed query takes its entries back: the table
    // holds what the first query found again.
    write_file(file("multidisk.out"),
               std::string(U2) + ": 30\n" + std::string(U1) + ": 40\nbad\n");
    PHXNBD_MIG_CTX c = init(103);
    EXPECT_EQ(lib().query(c, &b_info, &b_n), 0);
    EXPECT_EQ(lib().transfer(a), 1);

    // A second context's query adds two more entries behind them.
    write_file(file("multidisk.out"),
               std::string(U2) + ": 30\n" + std::string(U1) + ": 40\n");
    PHXNBD_MIG_CTX b = queried(102, &b_info, &b_n);
    set_endpoints(b_info, b_n);
    // The table belongs to the process: the root, the two entries of the first query and the two
    // just added make five.
    ASSERT_EQ(b_n, 5u);
    ftruncate(rec.fd, 0);
    // With both the messages and the exec log emptied, the checks that follow see only what the
    // next transfer does.
    unlink(file("exec.log").c_str());
    EXPECT_EQ(lib().transfer(a), 0);
    EXPECT_TRUE(execs().empty());
    EXPECT_EQ(texts(), (std::vector<std::string>{msg("API is misused")}));
    EXPECT_EQ(logs().back().function, "hxNbdMigTransfer");

    // Its release empties the table: the first context still runs nothing.
    lib().release(b, 0);
    ftruncate(rec.fd, 0);
    EXPECT_EQ(lib().transfer(a), 0);
    EXPECT_EQ(texts(), (std::vector<std::string>{msg("API is misused")}));
    EXPECT_TRUE(execs().empty());

    // Nor when another query fills it again with as many disks of the same
    // sizes, but other ones.
    write_file(file("multidisk.out"),
               "{21111111-2222-3333-4444-555555555555}: 10\n"
               "{31111111-2222-3333-4444-555555555555}: 20\n");
    PHXNBD_MIG_CTX d = queried(104, &b_info, &b_n);
    // Three again, since the release emptied the table. Number and sizes (10 and 20) match the
    // first query's, and only the UUIDs differ, so comparing counts and sizes alone would let the
    // first context run.
    ASSERT_EQ(b_n, 3u);
    ftruncate(rec.fd, 0);
    unlink(file("exec.log").c_str());
    EXPECT_EQ(lib().transfer(a), 0);
    EXPECT_EQ(texts(), (std::vector<std::string>{msg("API is misused")}));
    EXPECT_TRUE(execs().empty());
    lib().release(d, 0);
    lib().release(a, 0);
    lib().release(c, 0);
}

// What the host has buffered in its own stdio streams before a transfer is
// written once, by the host: not again by every parallel copy.
TEST_F(Transfer, HostOutputBufferedBeforeTheCopiesIsWrittenOnce)
{
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    PHXNBD_MIG_CTX ctx = ready(2, &info, &n);
    FILE *f = fopen(file("host.txt").c_str(), "we");
    ASSERT_NE(f, nullptr);
    // Full buffering keeps the 10 bytes written next in memory, where each forked copy inherits
    // them. A copy that flushed its stdio streams on exit would write them to the file again;
    // setvbuf() has to come before the first output.
    ASSERT_EQ(setvbuf(f, nullptr, _IOFBF, 4096), 0);
    fputs("host line\n", f);
    EXPECT_EQ(lib().transfer(ctx), 1);
    // The host's own flush, the only one allowed: one line must be in the file, where two flushing
    // copies would have made it three.
    fclose(f);
    EXPECT_EQ(read_file(file("host.txt")), "host line\n");
    lib().release(ctx, 0);
}

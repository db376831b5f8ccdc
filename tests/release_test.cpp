// The release: removal of the container, freeing, the last reports; and
// many migrations in one process.

#include "fixture.h"

#include <malloc.h>
#include <unistd.h>

namespace
{

// Checks what releasing a context runs, logs and leaves behind, with and without removal of the
// container. A test sets up small scripts as the programs the library runs, takes a context
// through some or all of init, query, transfer and complete, releases it, and inspects the records
// or the process. The last test repeats whole migrations and compares descriptors, children and
// heap with a baseline. The identifiers here head lines of the additional-disk listing, each
// followed by a colon and a number.
const char *const U1 = "{01234567-89ab-cdef-0123-456789abcdef}";
const char *const U2 = "{11111111-2222-3333-4444-555555555555}";
const char *const U3 = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";

using Release = MigrationTest;

} // namespace

TEST_F(Release, WithoutRemovalRunsNothingAndDisconnectsLast)
{
    standard_programs();
    for (bool queried_first : {false, true}) {
        PHXNBD_MIG_CTX ctx = init();
        if (queried_first) {
            PHXNBD_MIG_DISK_INFO info;
            unsigned int n;
            ASSERT_EQ(lib().query(ctx, &info, &n), 1);
        }
        // Taken after the optional query, which runs programs of its own.
        size_t before = execs().size();
        lib().release(ctx, 0);
        EXPECT_EQ(execs().size(), before);
        auto rs = records();
        ASSERT_GE(rs.size(), 2u);
        // Records pile up over both rounds, so these two are addressed from the end.
        const record &msgrec = rs[rs.size() - 2], &last = rs.back();
        EXPECT_EQ(msgrec.text, msg("migration context released"));
        EXPECT_EQ(msgrec.severity, HxNbdMsgInfo);
        EXPECT_EQ(msgrec.function, "hxNbdMigRelease");
        EXPECT_EQ(last.kind, 'P');
        EXPECT_EQ(last.severity, HxNbdDisconnect);
        EXPECT_EQ(last.value, 0u);
    }
}

TEST_F(Release, RemovalRunsDropsrcWithProgress)
{
    standard_programs();
    program(DROPSRC, "echo 'xfermig: Unmounting NBD'");
    PHXNBD_MIG_CTX ctx = init(202);
    lib().release(ctx, 1);
    auto ex = execs();
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].argv, (std::vector<std::string>{DROPSRC, "202"}));
    auto rs = records();
    std::vector<std::string> seen;
    // Log texts and progress stages go into one list, so that the comparison also fixes their
    // order: stage 9 comes before the output line that belongs to it, stage 11 after everything
    // else.
    for (const record &r : rs)
        seen.push_back(r.kind == 'P' ? "stage " + std::to_string(r.severity)
                                     : r.text);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        msg("migration context created", 202),
                        msg("Removing container...", 202), "stage 9",
                        msg("xfermig: Unmounting NBD", 202),
                        msg("migration context released", 202), "stage 11"}));
    EXPECT_EQ(rs[1].severity, HxNbdMsgInfo);
    EXPECT_EQ(rs[1].function, "hxNbdMigRelease");
}

TEST_F(Release, FailedRemovalIsLoggedAndTheReleaseCompletes)
{
    standard_programs();
    program(DROPSRC, "exit 2");
    PHXNBD_MIG_CTX ctx = init();
    lib().release(ctx, 1);
    auto rs = records();
    ASSERT_GE(rs.size(), 4u);
    // The last four records are, in order, the program's failure, the failed removal, the release
    // message and the disconnect.
    EXPECT_EQ(rs[rs.size() - 4].text, msg(DROPSRC " failed, exitcode=2"));
    EXPECT_EQ(rs[rs.size() - 3].text, msg("Failed to remove container..."));
    EXPECT_EQ(rs[rs.size() - 3].severity, HxNbdMsgError);
    EXPECT_EQ(rs[rs.size() - 3].function, "hxNbdMigRelease");
    EXPECT_EQ(rs[rs.size() - 2].text, msg("migration context released"));
    EXPECT_EQ(rs.back().severity, HxNbdDisconnect);
}

TEST_F(Release, EmptiesTheTableForTheNextMigration)
{
    standard_programs("disksizer: 1:2:3\n",
                      std::string(U1) + ": 1\n" + U2 + ": 2\n" + U3 + ": 3\n");
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    PHXNBD_MIG_CTX ctx = queried(101, &info, &n);
    ASSERT_EQ(n, 4u);
    lib().release(ctx, 0);

    // With the listing now empty, a count above 1 would mean that rows of the first migration,
    // which had 1 + 3 = 4, were still in the table.
    write_file(file("multidisk.out"), "");
    ctx = queried(102, &info, &n);
    EXPECT_EQ(n, 1u);
    lib().release(ctx, 0);
}

// A whole migration with two additional disks, again and again: nothing
// may pile up in the host process.
TEST_F(Release, RepeatedMigrationsLeaveNothingBehind)
{
    standard_programs("disksizer: 1:2:3\n",
                      std::string(U1) + ": 1\n" + U2 + ": 2\n");
    program(XFER, "echo 'xfermig: Connecting to NBD'; echo done >&2");
    auto migrate = [&](unsigned int id) {
        PHXNBD_MIG_CTX ctx = init(id);
        PHXNBD_MIG_DISK_INFO info;
        unsigned int n = 0;
        EXPECT_EQ(lib().query(ctx, &info, &n), 1);
        EXPECT_EQ(n, 3u);
        set_endpoints(info, n);
        EXPECT_EQ(lib().transfer(ctx), 1);
        EXPECT_EQ(lib().complete(ctx), 1);
        lib().release(ctx, 1);
    };
    for (unsigned int i = 0; i < 5; i++) // the host's own buffers settle
        migrate(1 + i);
    ftruncate(rec.fd, 0);
    int fds = count_open_fds();
    // Bytes in use according to malloc, compared exactly at the end: one 16-byte block left per
    // migration would add at least 3200 bytes over the 200 rounds.
    size_t heap = mallinfo2().uordblks;
    for (unsigned int i = 0; i < 200; i++) {
        migrate(1000 + i);
        ftruncate(rec.fd, 0);
        unlink(file("exec.log").c_str());
    }
    EXPECT_EQ(count_open_fds(), fds);
    EXPECT_FALSE(has_children());
    EXPECT_EQ(mallinfo2().uordblks, heap);
}

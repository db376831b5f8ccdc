// Context creation, the trivial entry points and the preconditions.

#include "fixture.h"

#include <unistd.h>

#include <ostream>

#include <errno.h>
#include <stddef.h>

// Calls the library's entry points through lib() and compares what they return, log and run with
// exact expectations. The fixture collects log and progress records and the programs run, so a
// test acts first and then reads them back. The function declared here gives a size of the disk
// structure to compare with the C++ one. Breached preconditions abort the process, so they sit in
// a table of small functions, run one by one as death tests.
extern "C" size_t c_header_disk_info_size(void);

TEST(Interface, LayoutIsTheSameInCAndCxx)
{
    EXPECT_EQ(c_header_disk_info_size(), sizeof(HXNBD_MIG_DISK_INFO));
    // Equal sizes would not show two members swapped, so the offset of one member is pinned as
    // well.
    EXPECT_EQ(offsetof(HXNBD_MIG_DISK_INFO, port), 48u);
}

using Context = MigrationTest;

TEST_F(Context, InitLogsCreationThroughTheNewContext)
{
    PHXNBD_MIG_CTX ctx = init(101);
    ASSERT_NE(ctx, nullptr);
    auto rs = records();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].kind, 'L');
    EXPECT_EQ(rs[0].text, "nbdmig[101] migration context created");
    EXPECT_EQ(rs[0].severity, HxNbdMsgInfo);
    EXPECT_EQ(rs[0].function, "hxNbdMigInit");
    EXPECT_EQ(rs[0].file, "context.cpp");
    EXPECT_GT(rs[0].line, 0u);
    lib().release(ctx, 0);
}

TEST_F(Context, PrefixCarriesTheWholeUnsignedId)
{
    // This is the largest 32-bit unsigned value; printed as signed it would read -1 in the prefix.
    PHXNBD_MIG_CTX ctx = init(4294967295u);
    EXPECT_EQ(texts().at(0), "nbdmig[4294967295] migration context created");
    lib().release(ctx, 0);
}

TEST_F(Context, CompleteAndSupportFormattedDoNothing)
{
    standard_programs();
    program(XFER, "exit 1");
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    PHXNBD_MIG_CTX ctx = queried(101, &info, &n);
    set_endpoints(info, n);
    ASSERT_EQ(lib().transfer(ctx), 0);
    size_t before = records().size();
    lib().support_formatted();
    EXPECT_EQ(lib().complete(ctx), 1);
    EXPECT_EQ(records().size(), before);
    lib().release(ctx, 0);
}

TEST_F(Context, NullCallbacksReportNothingAndChangeNothingElse)
{
    standard_programs("disksizer: 1:2:3\n",
                      "{01234567-89ab-cdef-0123-456789abcdef}: 8\n");
    // Gives output on both streams, which would reach the callbacks if there were any; the
    // transfer must still return 1.
    program(XFER, "echo 'xfermig: Connecting to NBD'; echo oops >&2");
    PHXNBD_MIG_CTX ctx = nullptr;
    ASSERT_EQ(lib().init(7, nullptr, nullptr, nullptr, &ctx), 1);
    PHXNBD_MIG_DISK_INFO info = nullptr;
    unsigned int n = 0;
    ASSERT_EQ(lib().query(ctx, &info, &n), 1);
    ASSERT_EQ(n, 2u);
    set_endpoints(info, n);
    EXPECT_EQ(lib().transfer(ctx), 1);
    lib().release(ctx, 1);
    EXPECT_TRUE(records().empty());
    // query (2), snapshot, copy, root, snapshot, removal
    EXPECT_EQ(execs().size(), 7u);
}

TEST_F(Context, InitAllocationFailureIsReportedThroughTheCallArguments)
{
    if (!shim_fails_allocations())
        GTEST_SKIP() << "allocations are not failed under the sanitizers";
    // A recognisable non-null value: had the pointer started as null, a failed init that overwrote
    // it with null would go unnoticed.
    PHXNBD_MIG_CTX ctx = reinterpret_cast<PHXNBD_MIG_CTX>(0x1234);
    shim_fail("calloc", 1, ENOMEM);
    EXPECT_EQ(lib().init(55, record_log, record_progress, &rec, &ctx), 0);
    EXPECT_EQ(ctx, reinterpret_cast<PHXNBD_MIG_CTX>(0x1234));
    auto ls = logs();
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(ls[0].text, "nbdmig[55] Can't alloc memory");
    EXPECT_EQ(ls[0].severity, HxNbdMsgError);
    EXPECT_EQ(ls[0].function, "hxNbdMigInit");
    EXPECT_EQ(ls[0].code, (unsigned)ENOMEM);
}

// What the library sees of a context; only used to build one with a zero
// container id, which the entry points never create.
struct context_body {
    // Has to sit where the library's own context keeps its id, because the address of this struct
    // is cast to a context pointer.
    unsigned int srcId;
    void *diskInfo, *logFn, *progFn, *customCtx;
};

// One row per breach. The name becomes the test's suffix, so it must be unique and made of
// letters, digits or underscores; call is a lambda without captures, which converts to a plain
// function pointer; report is matched as a regular expression against stderr.
struct precondition {
    const char *name;
    void (*call)();
    const char *report;
};

// Names the case in test listings.
void PrintTo(const precondition &c, std::ostream *os)
{
    *os << c.name;
}

const precondition preconditions[] = {
    {"InitZeroId",
     [] {
         PHXNBD_MIG_CTX c;
         lib().init(0, nullptr, nullptr, nullptr, &c);
     },
     "hxNbdMigInit: Assertion `ctId' failed"},
    {"InitNullOut", [] { lib().init(1, nullptr, nullptr, nullptr, nullptr); },
     "hxNbdMigInit: Assertion `ppCtx' failed"},
    {"QueryNullContext",
     [] {
         PHXNBD_MIG_DISK_INFO i;
         unsigned int n;
         lib().query(nullptr, &i, &n);
     },
     "hxNbdMigQueryDiskInfo: Assertion `pCtx' failed"},
    {"QueryNullOut",
     [] {
         PHXNBD_MIG_CTX c;
         lib().init(1, nullptr, nullptr, nullptr, &c);
         unsigned int n;
         lib().query(c, nullptr, &n);
     },
     "hxNbdMigQueryDiskInfo: Assertion `ppInfo' failed"},
    {"QueryZeroId",
     [] {
         // The braces zero the members, so the query gets a non-null context whose srcId is 0.
         context_body body{};
         PHXNBD_MIG_DISK_INFO i;
         unsigned int n;
         lib().query(reinterpret_cast<PHXNBD_MIG_CTX>(&body), &i, &n);
     },
     "hxNbdMigQueryDiskInfo: Assertion `pCtx->srcId' failed"},
};

class Precondition : public ::testing::TestWithParam<precondition>
{
};

// The library is built like a release (NDEBUG) and still stops here.
TEST_P(Precondition, AbortsWithTheExpression)
{
    // The threadsafe style runs the test binary anew for the child instead of going on from a bare
    // fork; the abort stays in that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GetParam().call(), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(Interface, Precondition,
                         ::testing::ValuesIn(preconditions),
                         [](const ::testing::TestParamInfo<precondition> &p) {
                             return std::string(p.param.name);
                         });

// Messages are built without memory of their own: with every allocation
// of the library failing once in turn, no message is lost, and a run
// allocates nothing at all, in the host or in the child it forks (where a
// failure message is logged between fork and exec).
TEST_F(Context, MessagesNeedNoMemoryAndNoneIsLost)
{
    if (!shim_fails_allocations())
        GTEST_SKIP() << "allocations are not failed under the sanitizers";
    standard_programs();
    program(DROPSRC, "echo one; echo two >&2");
    PHXNBD_MIG_CTX ctx = nullptr;
    ASSERT_EQ(lib().init(9, record_log, record_progress, &rec, &ctx), 1);
    // Reset after init, so that what creating the context allocates is not counted against the
    // release.
    shim_reset();
    (void)shim_calls_anywhere("malloc");
    shim_fail_anywhere("malloc", 1, ENOMEM);
    lib().release(ctx, 1);
    // Zero calls also means the armed failure did not fire, so the messages below come from an
    // undisturbed run.
    EXPECT_EQ(shim_calls_anywhere("malloc"), 0);
    EXPECT_EQ(texts(),
              (std::vector<std::string>{msg("migration context created", 9),
                                        msg("Removing container...", 9),
                                        msg("one", 9), msg("two", 9),
                                        msg("migration context released", 9)}));

    // The child that cannot run its program logs without allocating.
    ftruncate(rec.fd, 0);
    ASSERT_EQ(lib().init(9, record_log, record_progress, &rec, &ctx), 1);
    shim_reset();
    (void)shim_calls_anywhere("malloc");
    shim_fail("execve", 1, EACCES);
    lib().release(ctx, 1);
    EXPECT_EQ(shim_calls_anywhere("malloc"), 0);
    EXPECT_TRUE(logged(msg("execve(" DROPSRC "...) failed", 9)));
    // Said by the host, which sees the child that failed to run its program end with status 3; the
    // message above comes from the child itself.
    EXPECT_TRUE(logged(msg(DROPSRC " failed, exitcode=3", 9)));
}

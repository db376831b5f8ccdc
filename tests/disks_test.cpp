// The disk query: the calculator's summary and listing, the disk array
// and the process-wide table of additional disks.

#include "fixture.h"

#include <ostream>

#include <errno.h>
#include <unistd.h>

namespace
{

// Runs the library's disk query against scripted programs and checks the disk array, the log and
// the list of programs that were started. The calculator is run first with "--disk" for the root
// disk's summary, then with "--multidisk" for the listing of additional disks. Tables of outputs
// drive the parameterised tests, while the single tests script the timing, with pauses that split
// the output into separate reads. Output variables are preset so that a failed query can be seen
// to leave them alone, and several tests query again on the same context to show that a failure
// keeps no disks.
const char *const U1 = "{01234567-89ab-cdef-0123-456789abcdef}";
const char *const U2 = "{11111111-2222-3333-4444-555555555555}";
const char *const U3 = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";
const char *const U4 = "{99999999-8888-7777-6666-000000000000}";
const char *const U5 = "{12345678-1234-1234-1234-123456789012}";

// The size is text rather than a number, so that cases can give sizes such as "-8" or one with a
// thousand leading zeros.
std::string listing(const char *uuid, const std::string &kib)
{
    return std::string(uuid) + ": " + kib + "\n";
}

// The text without its newline.
std::string line_of(const std::string &s)
{
    // Text without a newline comes back whole: find gives npos, which substr takes as "up to the
    // end".
    return s.substr(0, s.find('\n'));
}

using Query = MigrationTest;

struct summary_case {
    const char *name;
    const char *disk_out; // what "--disk" prints
    bool ok;
    uint64_t src, dst, size; // KiB, when ok
};

// Names the case in test listings.
void PrintTo(const summary_case &c, std::ostream *os)
{
    *os << c.name;
}

// Blanks and tabs may follow a colon but not come before one, and signs are refused. The size
// limit comes from turning KiB into bytes: 18014398509481983 is 2^54 - 1, and shifted left by 10
// it is 2^64 - 1024, which still fits. One more would be 2^64 and wrap to 0.
const summary_case summary_cases[] = {
    {"Plain", "disksizer: 1:2:3\n", true, 1, 2, 3},
    {"BlanksBeforeNumbers", "disksizer:1: 2:\t3\n", true, 1, 2, 3},
    {"TextAfterTheLastNumber", "disksizer: 10:20:30 KiB used\n", true, 10, 20,
     30},
    {"NoNewline", "disksizer: 4:5:6", true, 4, 5, 6},
    {"LargestSize", "disksizer: 0:0:18014398509481983\n", true, 0, 0,
     18014398509481983ull},
    {"TwoNumbers", "disksizer: 1:2\n", false, 0, 0, 0},
    {"BlankBeforeColon", "disksizer: 1 :2:3\n", false, 0, 0, 0},
    {"NotAtStart", " disksizer: 1:2:3\n", false, 0, 0, 0},
    {"NegativeNumber", "disksizer: -1:2:3\n", false, 0, 0, 0},
    {"PlusSign", "disksizer: 1:+2:3\n", false, 0, 0, 0},
    {"SizeWouldWrap", "disksizer: 1:2:18014398509481984\n", false, 0, 0, 0},
    {"HugeNumber", "disksizer: 99999999999999999999999:2:3\n", false, 0, 0, 0},
    {"PrecededByAnotherLineInTheSameBlock", "hello\ndisksizer: 1:2:3\n", false,
     0, 0, 0},
    {"Empty", "", false, 0, 0, 0},
};

class Summary : public MigrationTest,
                public ::testing::WithParamInterface<summary_case>
{
};

} // namespace

// Each case runs a whole query. A good summary must give exactly the root record, in bytes and
// with no endpoint yet; a bad one must fail, leave the outputs alone and end the log with a
// message quoting the line that was refused.
TEST_P(Summary, IsParsedIntoTheRootRecord)
{
    const summary_case &sc = GetParam();
    standard_programs(sc.disk_out);
    PHXNBD_MIG_CTX ctx = init();
    PHXNBD_MIG_DISK_INFO info = nullptr;
    // A count that no case here can give, so the failure branch can tell that it was not written.
    unsigned int n = 77;
    BOOL r = lib().query(ctx, &info, &n);
    ASSERT_EQ(r, sc.ok ? 1 : 0);
    // Both runs of the calculator took place either way.
    ASSERT_EQ(execs().size(), 2u);
    if (sc.ok) {
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(info[0].drive, L'1');
        // The calculator speaks KiB and the record bytes: 1 becomes 1024.
        EXPECT_EQ(info[0].srcUsed, sc.src << 10);
        EXPECT_EQ(info[0].dstUsed, sc.dst << 10);
        EXPECT_EQ(info[0].size, sc.size << 10);
        EXPECT_EQ(info[0].image, nullptr);
        EXPECT_EQ(info[0].ip_addr, nullptr);
        EXPECT_EQ(info[0].port, 0);
    } else {
        EXPECT_EQ(info, nullptr);
        EXPECT_EQ(n, 77u);
        std::string first = sc.disk_out;
        // For "hello" followed by a valid summary the message quotes "hello"; for empty output
        // nothing follows its closing blank.
        first = first.substr(0, first.find('\n'));
        auto ls = logs();
        const record &last = ls.back();
        EXPECT_EQ(last.text,
                  msg("failed to parse QueryDiskInfo result " + first));
        EXPECT_EQ(last.function, "hxNbdMigQueryDiskInfo");
        EXPECT_EQ(last.severity, HxNbdMsgError);
    }
    // Every line of the summary run is relayed.
    if (sc.disk_out[0] != '\0') {
        EXPECT_TRUE(logged(msg(line_of(sc.disk_out))));
    }
    lib().release(ctx, 0);
}

// GoogleTest makes the returned string part of the test's name, so case names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Query, Summary, ::testing::ValuesIn(summary_cases),
                         [](const ::testing::TestParamInfo<summary_case> &p) {
                             return std::string(p.param.name);
                         });

TEST_F(Query, FirstLineOfTheLastBlockIsTheSummary)
{
    // A line on standard error after the summary is the last block.
    standard_programs();
    // The pause lets the summary arrive in a read of its own. The late line then forms the last
    // block, and the query fails although a good summary was printed.
    program(DISKSIZER, "case $2 in --disk) echo 'disksizer: 1:2:3'; sleep 0.3;"
                       " echo late >&2;; esac");
    PHXNBD_MIG_CTX ctx = init();
    PHXNBD_MIG_DISK_INFO info = nullptr;
    unsigned int n = 0;
    EXPECT_EQ(lib().query(ctx, &info, &n), 0);
    EXPECT_TRUE(logged(msg("failed to parse QueryDiskInfo result late")));
    lib().release(ctx, 0);
}

// The summary is taken as if the output had been read in reads of at most
// 1023 bytes, whatever the relay's block: a summary followed by chatter in
// one 2047-byte write is not the first line of the last such read.
TEST_F(Query, SummaryDoesNotDependOnTheReadSize)
{
    std::string out = "disksizer: 1:2:3\n";
    for (int i = 0; i < 40; i++)
        out += "chatter " + std::string(40, (char)('a' + i % 26)) + "\n";
    std::string last = "last " + std::string(2047 - out.size() - 6, 'z');
    out += last + "\n";
    // 2047 is 2 * 1023 + 1, so in reads of 1023 bytes the third would hold just the newline that
    // closes the "last" line. That line is therefore the one judged and quoted.
    ASSERT_EQ(out.size(), 2047u);
    standard_programs(out);
    PHXNBD_MIG_CTX ctx = init();
    PHXNBD_MIG_DISK_INFO info = nullptr;
    unsigned int n = 0;
    EXPECT_EQ(lib().query(ctx, &info, &n), 0);
    EXPECT_EQ(texts().back(),
              msg("failed to parse QueryDiskInfo result " + last));
    lib().release(ctx, 0);

    // The same summary alone in the last 1023 bytes is found.
    ftruncate(rec.fd, 0);
    std::string chatter;
    while (chatter.size() < 1023)
        chatter += "chatter line\n";
    // The loop stops at 1027 bytes, 79 lines of 13. The pause after them puts the summary into a
    // later read, where it is the first line of the last block.
    program(DISKSIZER, "case $2 in --disk) cat '" + file("chatter.txt") +
                           "'; sleep 0.3; echo 'disksizer: 7:8:9';; esac");
    write_file(file("chatter.txt"), chatter);
    ctx = queried(101, &info, &n);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info[0].size, 9ull << 10);
    lib().release(ctx, 0);
}

// A summary line of exactly 1023 bytes whose newline comes in a later
// read is found, and relayed whole in messages that fit.
TEST_F(Query, SummaryOf1023BytesWithALateNewlineIsFound)
{
    // These 18 bytes are filled up to 1023 with "k", and the file gets no newline. The script's
    // bare echo supplies it after the pause, so the line already fills a whole read before its end
    // is known.
    std::string line = "disksizer: 1:2:3 ";
    line += std::string(1023 - line.size(), 'k');
    write_file(file("summary.txt"), line);
    standard_programs();
    program(DISKSIZER, "case $2 in --disk) cat '" + file("summary.txt") +
                           "'; sleep 0.3; echo;; esac");
    PHXNBD_MIG_DISK_INFO info = nullptr;
    unsigned int n = 0;
    PHXNBD_MIG_CTX ctx = queried(101, &info, &n);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info[0].size, 3ull << 10);
    // msg("") is the text that surrounds every message. What it leaves of 1023 bytes is the room
    // for the first piece of the line; the second piece carries the rest.
    const size_t room = 1023 - msg("").size();
    EXPECT_TRUE(logged(msg(line.substr(0, room))));
    EXPECT_TRUE(logged(msg(line.substr(room))));
    lib().release(ctx, 0);
}

TEST_F(Query, SummarySplitAcrossReadsIsParsedWhole)
{
    standard_programs();
    // The first read ends inside the second number. Parsed too early, "100:2" would lack its third
    // number; joined, the line reads 100:200:300.
    program(DISKSIZER,
            "case $2 in --disk) printf 'disksizer: 100:2'; sleep 0.3;"
            " printf '00:300\\n';; esac");
    PHXNBD_MIG_DISK_INFO info = nullptr;
    unsigned int n = 0;
    PHXNBD_MIG_CTX ctx = queried(101, &info, &n);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info[0].dstUsed, 200ull << 10);
    EXPECT_EQ(info[0].size, 300ull << 10);
    lib().release(ctx, 0);
}

TEST_F(Query, AdditionalDisksFollowTheRootInTableOrder)
{
    standard_programs("disksizer: 1:2:3\n",
                      listing(U1, "10") + listing(U2, "20"));
    PHXNBD_MIG_DISK_INFO info = nullptr;
    unsigned int n = 0;
    PHXNBD_MIG_CTX ctx = queried(101, &info, &n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(info[1].drive, L'2');
    EXPECT_EQ(info[2].drive, L'3');
    for (int i : {1, 2}) {
        // The listing gives one size per disk, and the record repeats it as the used space of both
        // sides: 10 KiB is 10240 in all three fields.
        uint64_t want = (i == 1 ? 10ull : 20ull) << 10;
        EXPECT_EQ(info[i].size, want);
        EXPECT_EQ(info[i].srcUsed, want);
        EXPECT_EQ(info[i].dstUsed, want);
        EXPECT_EQ(info[i].ip_addr, nullptr);
    }
    // The pointer r refers into rs, so the records must stay in a named variable until the last
    // check on it.
    auto rs = logs();
    const record *r = find(rs, msg(std::string("Additional dimg with UUID: ") +
                                   U1 + " and size: 10 successfully queried"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->severity, HxNbdMsgInfo);
    EXPECT_EQ(r->function, "scan_multidisk");
    // The listing itself is parsed, not relayed.
    EXPECT_FALSE(logged(msg(line_of(listing(U1, "10")))));
    lib().release(ctx, 0);
}

namespace
{

// The uuid is kept apart from the printed text because the log shows it in its parsed form, which
// can differ from what the calculator wrote.
struct listing_case {
    const char *name;
    std::string out;    // what "--multidisk" prints
    unsigned int disks; // records after the root
    std::string uuid;   // of the first additional disk, when there is one
    uint64_t kib;       // its size
};

// Names the case in test listings.
void PrintTo(const listing_case &c, std::ostream *os)
{
    *os << c.name;
}

// The blank after the colon is optional and text after the size is ignored. A blank just inside
// the brace is dropped, so the expected uuid of that case is the plain one. The largest size is
// again 2^54 - 1 KiB, the last that fits in 64 bits as bytes.
const listing_case listing_cases[] = {
    {"OneBlank", listing(U1, "8"), 1, U1, 8},
    {"NoBlank", std::string(U1) + ":8\n", 1, U1, 8},
    {"TextAfterTheSize", std::string(U1) + ": 8 KiB\n", 1, U1, 8},
    {"BlankInsideTheBraceIsSkipped",
     "{ 01234567-89ab-cdef-0123-456789abcdef}: 8\n", 1, U1, 8},
    {"LargestSize", listing(U1, "18014398509481983"), 1, U1,
     18014398509481983ull},
    {"ThreeLinesInOneRead",
     listing(U1, "1") + listing(U2, "2") + listing(U3, "3"), 3, U1, 1},
};

class Listing : public MigrationTest,
                public ::testing::WithParamInterface<listing_case>
{
};

} // namespace

TEST_P(Listing, AddsTheDisksItCanParse)
{
    const listing_case &lc = GetParam();
    standard_programs("disksizer: 1:2:3\n", lc.out);
    PHXNBD_MIG_DISK_INFO info = nullptr;
    unsigned int n = 0;
    PHXNBD_MIG_CTX ctx = queried(101, &info, &n);
    // The count includes the root record, so three listed disks give 4.
    ASSERT_EQ(n, lc.disks + 1);
    if (lc.disks > 0) {
        EXPECT_EQ(info[1].size, lc.kib << 10);
        std::string want = "Additional dimg with UUID: " + lc.uuid +
                           " and size: " + std::to_string(lc.kib) +
                           " successfully queried";
        EXPECT_TRUE(logged(msg(want)));
    }
    // The newline that ends the last line must not be taken for the start of one more, empty,
    // line, which would be refused with nothing quoted.
    EXPECT_FALSE(logged(msg("failed to parse QueryDiskInfo result ")));
    lib().release(ctx, 0);
}

INSTANTIATE_TEST_SUITE_P(Query, Listing, ::testing::ValuesIn(listing_cases),
                         [](const ::testing::TestParamInfo<listing_case> &p) {
                             return std::string(p.param.name);
                         });

namespace
{

// A listing that cannot be read whole, from a calculator that exits 0.
struct bad_listing {
    const char *name;
    std::string out;     // what "--multidisk" prints
    std::string message; // what scan_multidisk says, by its start
    const char *fault;   // an allocation made to fail, or null
};

void PrintTo(const bad_listing &c, std::ostream *os)
{
    *os << c.name;
}

// This has to stand above the table. Objects in one source file are initialised in the order of
// their definitions, and the table uses this string while it is being built.
const std::string zeros_1000(1000, '0');

// Messages are compared by their start, so a case may give just the part that matters. FiveDisks
// is one over the maximum of 4. Cases with a good line ahead of the bad one check that a disk
// already accepted is given up again. In BlankBeforeTheBrace the two blanks are the message's own
// and the first byte of the refused line.
const bad_listing bad_listings[] = {
    {"FiveDisks",
     listing(U1, "1") + listing(U2, "2") + listing(U3, "3") + listing(U4, "4") +
         listing(U5, "5"),
     "The maximum of additional disks supported: 4", nullptr},
    {"EmptyLineBetweenGoodOnes", listing(U1, "1") + "\n" + listing(U2, "2"),
     "failed to parse QueryDiskInfo result ", nullptr},
    {"BlankBeforeTheBrace", listing(U1, "1") + " " + listing(U2, "2"),
     "failed to parse QueryDiskInfo result  " + line_of(listing(U2, "2")),
     nullptr},
    {"ShortFirstGroup", "{0123456-89ab-cdef-0123-456789abcdef}: 8\n",
     "failed to parse QueryDiskInfo result "
     "{0123456-89ab-cdef-0123-456789abcdef}: 8",
     nullptr},
    {"NegativeSize", listing(U1, "-8"),
     "failed to parse QueryDiskInfo result " + line_of(listing(U1, "-8")),
     nullptr},
    {"SizeWouldWrap", listing(U1, "18014398509481984"),
     "failed to parse QueryDiskInfo result " +
         line_of(listing(U1, "18014398509481984")),
     nullptr},
    // A valid line of 1042 bytes (leading zeros in the size) is longer
    // than one piece: never parsed from its first piece.
    {"LineLongerThanAPiece", listing(U1, zeros_1000 + "8"),
     "failed to parse QueryDiskInfo result " + std::string(U1) + ": 000",
     nullptr},
    {"UuidCannotBeAllocated", listing(U1, "1") + listing(U2, "2"),
     "Can't alloc memory", "malloc"},
};

class BadListing : public MigrationTest,
                   public ::testing::WithParamInterface<bad_listing>
{
};

} // namespace

// Goes through three steps on one context: a query that must fail and leave its outputs alone, a
// retry with a good listing, and a transfer. The transfer shows from outside how many additional
// disks the library holds, as it starts one copy for each.
TEST_P(BadListing, FailsTheQueryAndTakesItsDisksBack)
{
    const bad_listing &bl = GetParam();
    if (bl.fault && !shim_fails_allocations())
        GTEST_SKIP() << "allocations are not failed under the sanitizers";
    standard_programs("disksizer: 1:2:3\n", bl.out);
    PHXNBD_MIG_CTX ctx = init();
    // An address that is only compared, never followed. It must still be there after the failure,
    // which a null could not show: a query that cleared its output would look the same.
    PHXNBD_MIG_DISK_INFO info = reinterpret_cast<PHXNBD_MIG_DISK_INFO>(0x99);
    unsigned int n = 77;
    // The failure is armed after init, so that no allocation made there can use it up, and cleared
    // right after the query, so that the retry runs normally.
    if (bl.fault)
        shim_fail_here(bl.fault, 1, ENOMEM);
    EXPECT_EQ(lib().query(ctx, &info, &n), 0);
    shim_reset();
    EXPECT_EQ(info, reinterpret_cast<PHXNBD_MIG_DISK_INFO>(0x99));
    EXPECT_EQ(n, 77u);
    const record *r = nullptr;
    const auto ls = logs();
    // Takes the first record that begins with the expected message; rfind from position 0 tests
    // the start of the text and looks no further.
    for (const record &l : ls)
        if (r == nullptr && l.text.rfind(msg(bl.message), 0) == 0)
            r = &l;
    ASSERT_NE(r, nullptr) << bl.message;
    EXPECT_EQ(r->function, "scan_multidisk");
    EXPECT_EQ(r->severity, HxNbdMsgError);
    // The bad listing comes from the second run, so the summary run before it is counted too.
    EXPECT_EQ(execs().size(), 2u);

    // The table holds nothing of the failed query: a retry with a good
    // listing gives exactly its disks.
    write_file(file("multidisk.out"), listing(U3, "30") + listing(U4, "40"));
    // Only the file that the script prints has changed, so the programs need not be installed
    // again.
    ASSERT_EQ(lib().query(ctx, &info, &n), 1);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(info[1].size, 30ull << 10);
    EXPECT_EQ(info[2].size, 40ull << 10);
    // The transfer copies exactly these two.
    set_endpoints(info, n);
    ftruncate(rec.fd, 0);
    // With the log and the list of started programs emptied, the count below sees nothing of the
    // two queries.
    unlink(file("exec.log").c_str());
    EXPECT_EQ(lib().transfer(ctx), 1);
    int copies = 0;
    // Each comparison adds 1 for a copy of an additional disk. The root disk is converted by a
    // different program and does not count, so leftovers of the failed query would show as more
    // than 2.
    for (const exec_record &e : execs())
        copies += e.path == XFER_MULTIDISK;
    EXPECT_EQ(copies, 2);
    lib().release(ctx, 0);
}

INSTANTIATE_TEST_SUITE_P(Query, BadListing, ::testing::ValuesIn(bad_listings),
                         [](const ::testing::TestParamInfo<bad_listing> &p) {
                             return std::string(p.param.name);
                         });

TEST_F(Query, ListingStandardErrorIsNeitherParsedNorLogged)
{
    standard_programs();
    // The line on standard error comes before the listing. If it were parsed, the query would
    // fail; the count of 2 below shows that the listing itself was still read.
    program(DISKSIZER, "case $2 in --disk) echo 'disksizer: 1:2:3';;"
                       " --multidisk) echo 'garbage on stderr' >&2;"
                       " echo '" +
                           line_of(listing(U1, "8")) + "';; esac");
    PHXNBD_MIG_DISK_INFO info = nullptr;
    unsigned int n = 0;
    PHXNBD_MIG_CTX ctx = queried(101, &info, &n);
    EXPECT_EQ(n, 2u);
    for (const std::string &t : texts())
        EXPECT_EQ(t.find("garbage"), std::string::npos) << t;
    lib().release(ctx, 0);
}

TEST_F(Query, ListingLineSplitAcrossReadsKeepsItsWholeSize)
{
    standard_programs();
    // The size 1234 is cut after "12". That piece alone is already a valid line, so parsing it
    // before the newline has come would give a disk of 12 KiB with no error.
    program(DISKSIZER,
            std::string("case $2 in --disk) echo 'disksizer: 1:2:3';;"
                        " --multidisk) printf '") +
                U1 + ": 12'; sleep 0.3; printf '34\\n';; esac");
    PHXNBD_MIG_DISK_INFO info = nullptr;
    unsigned int n = 0;
    PHXNBD_MIG_CTX ctx = queried(101, &info, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(info[1].size, 1234ull << 10);
    lib().release(ctx, 0);
}

// A context takes one successful query. The refusal must come before any program is started, hence
// still two runs at the end, and must not touch the variables passed in.
TEST_F(Query, SecondQueryIsRefusedAndLeavesTheOutputsAlone)
{
    standard_programs();
    PHXNBD_MIG_DISK_INFO info = nullptr;
    unsigned int n = 0;
    PHXNBD_MIG_CTX ctx = queried(101, &info, &n);
    PHXNBD_MIG_DISK_INFO again = reinterpret_cast<PHXNBD_MIG_DISK_INFO>(0x99);
    unsigned int n2 = 42;
    EXPECT_EQ(lib().query(ctx, &again, &n2), 0);
    EXPECT_EQ(again, reinterpret_cast<PHXNBD_MIG_DISK_INFO>(0x99));
    EXPECT_EQ(n2, 42u);
    auto ls = logs();
    EXPECT_EQ(ls.back().text, msg("API is misused"));
    EXPECT_EQ(ls.back().function, "hxNbdMigQueryDiskInfo");
    EXPECT_EQ(ls.back().severity, HxNbdMsgError);
    EXPECT_EQ(execs().size(), 2u);
    lib().release(ctx, 0);
}

TEST_F(Query, FailedSummaryRunSkipsTheListing)
{
    standard_programs();
    program(DISKSIZER, "exit 1");
    PHXNBD_MIG_CTX ctx = init();
    PHXNBD_MIG_DISK_INFO info = nullptr;
    unsigned int n = 0;
    EXPECT_EQ(lib().query(ctx, &info, &n), 0);
    // One run instead of two: the calculator was not asked for the listing once its summary run
    // had failed.
    EXPECT_EQ(execs().size(), 1u);
    EXPECT_EQ(texts().back(), msg(DISKSIZER " failed, exitcode=1"));
    EXPECT_EQ(stages(), (std::vector<int>{HxNbdSrcQuery}));
    lib().release(ctx, 0);
}

TEST_F(Query, CalculatorGetsTheContainerIdAndItsMode)
{
    standard_programs();
    PHXNBD_MIG_DISK_INFO info = nullptr;
    unsigned int n = 0;
    // This id is above the largest signed 32-bit value. Printed as a signed number it would reach
    // the calculator as -294967296.
    PHXNBD_MIG_CTX ctx = queried(4000000000u, &info, &n);
    auto ex = execs();
    ASSERT_EQ(ex.size(), 2u);
    EXPECT_EQ(ex[0].argv,
              (std::vector<std::string>{DISKSIZER, "4000000000", "--disk"}));
    EXPECT_EQ(ex[1].argv, (std::vector<std::string>{DISKSIZER, "4000000000",
                                                    "--multidisk"}));
    // The complete environment is compared, so a variable that leaked in from the host would fail
    // the test.
    EXPECT_EQ(ex[0].envp, (std::vector<std::string>{TOOL_PATH_ENV}));
    lib().release(ctx, 0);
}

namespace
{

// How a query that found two disks can fail afterwards.
struct late_failure {
    const char *name;
    const char *disk_out;
    // Kept as text because it is pasted into the shell script after "exit".
    const char *multidisk_exit;
    const char *fault; // a call made to fail after the listing, or null
    const char *message;
};

// Names the case in test listings.
void PrintTo(const late_failure &c, std::ostream *os)
{
    *os << c.name;
}

// In each case the listing is good and names two disks, but the query fails for another reason: a
// summary with one number too few, a listing run with exit code 2, or no memory for the array. The
// disks found by then must not survive.
const late_failure late_failures[] = {
    {"SummaryUnparsable", "disksizer: 1:2\n", "0", nullptr,
     "failed to parse QueryDiskInfo result disksizer: 1:2"},
    {"ListingRunFails", "disksizer: 1:2:3\n", "2", nullptr,
     DISKSIZER " failed, exitcode=2"},
    {"ArrayAllocationFails", "disksizer: 1:2:3\n", "0", "calloc",
     "Can't alloc memory"},
};

class RetriedQuery : public MigrationTest,
                     public ::testing::WithParamInterface<late_failure>
{
};

} // namespace

// First checks that the late failure is reported last and gives no array, then repairs the script
// and queries again. Since both listings name the same two disks, anything kept from the first
// attempt would show up as duplicates.
TEST_P(RetriedQuery, FindsEachDiskOnce)
{
    const late_failure &lf = GetParam();
    if (lf.fault && !shim_fails_allocations())
        GTEST_SKIP() << "allocations are not failed under the sanitizers";
    standard_programs(lf.disk_out, listing(U1, "1") + listing(U2, "2"));
    // Only the listing branch uses the exit code of the case, so the summary run succeeds and the
    // disks are printed before the run fails.
    program(DISKSIZER, "case \"$2\" in\n"
                       "--disk) cat '" +
                           file("disk.out") +
                           "' ;;\n"
                           "--multidisk) cat '" +
                           file("multidisk.out") + "'; exit " +
                           lf.multidisk_exit +
                           " ;;\n"
                           "esac");
    PHXNBD_MIG_CTX ctx = init();
    PHXNBD_MIG_DISK_INFO info = nullptr;
    unsigned int n = 0;
    // Armed after init, so that an allocation made there cannot take the failure meant for the
    // query.
    if (lf.fault)
        shim_fail(lf.fault, 1, ENOMEM);
    EXPECT_EQ(lib().query(ctx, &info, &n), 0);
    EXPECT_EQ(texts().back(), msg(lf.message));
    EXPECT_EQ(info, nullptr);

    // The host mends the cause and asks again on the same context.
    program(DISKSIZER, "case \"$2\" in\n"
                       "--disk) echo 'disksizer: 1:2:3' ;;\n"
                       "--multidisk) cat '" +
                           file("multidisk.out") +
                           "' ;;\n"
                           "esac");
    ASSERT_EQ(lib().query(ctx, &info, &n), 1);
    // The root and two disks. Had those of the failed query stayed, the count would be 5.
    EXPECT_EQ(n, 3u);
    lib().release(ctx, 0);
}

INSTANTIATE_TEST_SUITE_P(Query, RetriedQuery,
                         ::testing::ValuesIn(late_failures),
                         [](const ::testing::TestParamInfo<late_failure> &p) {
                             return std::string(p.param.name);
                         });

// A read error must not pass for the end of the listing: the query would then succeed with the
// root disk alone and the other disks would be missed without a word.
TEST_F(Query, FailedReadOfTheListingIsItsOwnMessage)
{
    standard_programs();
    PHXNBD_MIG_CTX ctx = init();
    PHXNBD_MIG_DISK_INFO info = nullptr;
    unsigned int n = 0;
    // The summary run reads its line and the end of both streams; the
    // next read is the listing's.
    // A listing that was not read whole fails the query.
    shim_fail_here("read", 4, EIO);
    EXPECT_EQ(lib().query(ctx, &info, &n), 0);
    EXPECT_EQ(info, nullptr);
    auto rs = logs();
    const record *r = find(rs, msg("read failed"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->function, "read_multidisk");
    EXPECT_EQ(r->file, "runner.cpp");
    EXPECT_EQ(r->severity, HxNbdMsgError);
    // The record keeps the errno of the failed read as an unsigned code, so the injected error
    // must arrive unchanged.
    EXPECT_EQ(r->code, (unsigned)EIO);
    lib().release(ctx, 0);
}

// Hostile programs: floods, endless lines, odd bytes, streams closed early,
// processes left behind holding the pipes, deaths by signal, every exit
// status.  The host must get every line, stay small, and never hang.

#include "robust.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <ostream>
#include <regex>

namespace
{

using Programs = RobustTest;

// A host that keeps nothing: it counts what it is sent.
struct tally {
    long messages = 0;
    long full = 0;  // pieces of the full size
    long tails = 0; // the short last piece of each line
    long other = 0; // anything else
    long stages = 0;
};

constexpr size_t PREFIX = sizeof "nbdmig[101] " - 1;

void tally_log(void *cookie, HXNBD_MIG_MSG_TYPE, const char *function,
               const char *, unsigned int, const wchar_t *message, unsigned int)
{
    auto *t = static_cast<tally *>(cookie);
    const char *m = reinterpret_cast<const char *>(message);
    t->messages++;
    if (strcmp(function, "read_script") != 0) {
        t->other++;
        return;
    }
    size_t n = strlen(m);
    // Lines of 65535 'x': 64 pieces that fill a message (1011 bytes behind
    // the prefix) and a last piece of the 831 bytes left.
    bool xs = n > PREFIX && strspn(m + PREFIX, "x") == n - PREFIX;
    if (xs && n == 1023)
        t->full++;
    else if (xs && n == PREFIX + 65535 - 64 * (1023 - PREFIX))
        t->tails++;
    else
        t->other++;
}

BOOL tally_progress(void *cookie, HXNBD_MIG_STAGE, uint64_t)
{
    static_cast<tally *>(cookie)->stages++;
    return 1;
}

bool sanitized()
{
    return !shim_fails_allocations();
}

} // namespace

TEST_F(Programs, GigabyteOfLongLinesKeepsTheHostFlat)
{
    // Under the sanitizers freed memory is held back on purpose, so only
    // the relay is checked there, on less output.
    const long lines = sanitized() ? 1024 : 16384; // of 64 KiB: 1 GiB
    standard_programs();
    // Written in blocks of 64 KiB, as a program with a buffered standard
    // output writes.
    program(DROPSRC,
            "yes \"$(head -c 65535 /dev/zero | tr '\\0' x)\" | head -n " +
                std::to_string(lines) +
                " | dd bs=64K iflag=fullblock status=none");
    tally t;
    PHXNBD_MIG_CTX ctx = nullptr;
    ASSERT_EQ(lib().init(101, tally_log, tally_progress, &t, &ctx), 1);
    bool peak_reset = reset_peak_rss();
    long start = rss_kib();
    const int reads_before = shim_calls("read");
    const int pauses_before = shim_calls("nanosleep");
    {
        watchdog w(240);
        lib().release(ctx, 1);
        EXPECT_FALSE(w.fired());
    }
    long peak = peak_rss_kib();
    // A block is read whole, at most a few in pieces, and none is followed
    // by the pause meant for a program that writes a line at a time.
    const int reads = shim_calls("read") - reads_before;
    const int pauses = shim_calls("nanosleep") - pauses_before;
    EXPECT_LE(reads, lines + lines / 4 + 8) << "blocks of 64 KiB: " << lines;
    EXPECT_LE(pauses, 2 + lines / 100) << "reads: " << reads;
    EXPECT_EQ(t.full, lines * 64);
    EXPECT_EQ(t.tails, lines);
    // "migration context created", "Removing container...", "migration
    // context released".
    EXPECT_EQ(t.other, 3);
    EXPECT_EQ(t.stages, 1); // HxNbdDisconnect
    if (!sanitized() && peak_reset) {
        EXPECT_LT(peak - start, 4 * 1024)
            << "peak RSS grew from " << start << " KiB to " << peak << " KiB";
        printf("peak RSS while relaying %ld MiB: %ld KiB at start, %ld KiB "
               "peak (+%ld KiB)\n",
               lines / 16, start, peak, peak - start);
    }
}

// A program that writes a line at a time, as fast as it can: the relay
// lets lines gather before it reads, so it reads far less often than the
// program writes.
TEST_F(Programs, LineAtATimeWriterIsReadInFarFewerReads)
{
    const int lines = 20000;
    standard_programs();
    program(DROPSRC, "perl -e '$| = 1; print \"line $_\\n\" for 1.." +
                         std::to_string(lines) + "'");
    tally t;
    PHXNBD_MIG_CTX ctx = nullptr;
    ASSERT_EQ(lib().init(101, tally_log, tally_progress, &t, &ctx), 1);
    const int reads_before = shim_calls("read");
    const int pauses_before = shim_calls("nanosleep");
    lib().release(ctx, 1);
    const int reads = shim_calls("read") - reads_before;
    const int pauses = shim_calls("nanosleep") - pauses_before;
    EXPECT_EQ(t.messages, lines + 3);
    EXPECT_LT(reads * 4, lines) << "pauses: " << pauses;
}

TEST_F(Programs, MegabyteLineWithoutNewlineArrivesInOrderedPieces)
{
    std::string text;
    for (size_t i = 0; i < (1u << 20); i++)
        text += (char)('a' + (i * 7 + i / 1011) % 26);
    write_file(file("line.txt"), text);
    auto rs = removal("cat '" + file("line.txt") + "'");
    // Each piece fills a message behind the prefix: every byte arrives.
    const size_t room = 1023 - PREFIX;
    const size_t pieces = (text.size() + room - 1) / room;
    ASSERT_EQ(rs.size(), pieces);
    for (size_t k = 0; k < pieces; k++) {
        std::string want = text.substr(k * room, room);
        ASSERT_EQ(rs[k].text, msg(want)) << "piece " << k;
        ASSERT_EQ(rs[k].severity, HxNbdMsgInfo);
    }
}

TEST_F(Programs, OddBytesPassUnchanged)
{
    // Invalid UTF-8 is passed on as it is.  A message is a C string, so a
    // line is shown up to its first NUL byte; the lines after it, and
    // their markers, are untouched.
    auto rs = removal("printf 'a\\000b\\n\\377\\376\\300\\n\\303(\\n"
                      "\\000xfermig: Connecting to NBD\\n"
                      "\\033[31mred\\r\\n"
                      "xfermig: Unmounting NBD\\n'");
    EXPECT_EQ(texts_of(rs), (std::vector<std::string>{
                                msg("a"), msg("\377\376\300"), msg("\303("),
                                msg(""), msg("\033[31mred\r"), "stage 9",
                                msg("xfermig: Unmounting NBD")}));
}

namespace
{

struct one_stream_case {
    const char *name;
    const char *body;
    int severity; // of the lines written after the other stream closed
};

void PrintTo(const one_stream_case &c, std::ostream *os)
{
    *os << c.name;
}

const one_stream_case one_stream_cases[] = {
    {"StdoutClosed",
     "echo first; exec 1>&-; i=0; while [ $i -lt 3000 ]; do "
     "echo \"line $i\" >&2; i=$((i+1)); done",
     HxNbdMsgError},
    {"StderrClosed",
     "echo first; exec 2>&-; i=0; while [ $i -lt 3000 ]; do "
     "echo \"line $i\"; i=$((i+1)); done",
     HxNbdMsgInfo},
};

class OneStream : public Programs,
                  public ::testing::WithParamInterface<one_stream_case>
{
};

} // namespace

TEST_P(OneStream, IsReadToItsEnd)
{
    auto rs = removal(GetParam().body);
    ASSERT_EQ(rs.size(), 3001u);
    EXPECT_EQ(rs[0].text, msg("first"));
    for (int i = 0; i < 3000; i++) {
        ASSERT_EQ(rs[1 + i].text, msg("line " + std::to_string(i)));
        ASSERT_EQ(rs[1 + i].severity, GetParam().severity);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, OneStream,
                         ::testing::ValuesIn(one_stream_cases),
                         [](const auto &p) {
                             return std::string(p.param.name);
                         });

namespace
{

struct left_behind_case {
    const char *name;
    const char *redirect; // of the process left behind
};

void PrintTo(const left_behind_case &c, std::ostream *os)
{
    *os << c.name;
}

const left_behind_case left_behind_cases[] = {
    {"HoldsBothStreams", ""},
    {"HoldsStandardError", ">/dev/null"},
    {"HoldsStandardOutput", "2>/dev/null"},
};

class LeftBehind : public Programs,
                   public ::testing::WithParamInterface<left_behind_case>
{
};

} // namespace

// The program exits at once; a process it started keeps the pipes until it
// sees in the host's log that the host was told, then writes and ends.  The
// run waits for it, says why, and relays what it wrote at last.
TEST_P(LeftBehind, HostIsToldAndTheRunWaitsForIt)
{
    const std::string told = "exited but its output is still held open";
    std::string wait_for_notice = "i=0; while [ $i -lt 600 ] && ! grep -q '" +
                                  told + "' '" + file("host.log") +
                                  "'; do sleep 0.05; i=$((i+1)); done";
    std::string late =
        GetParam().redirect[0] == '>' ? "echo late >&2" : "echo late";
    watchdog w(60);
    auto rs = removal("( " + wait_for_notice + "; " + late + " ) " +
                      GetParam().redirect + " &\necho early; exit 0");
    EXPECT_FALSE(w.fired());
    auto t = texts_of(rs);
    ASSERT_EQ(t.size(), 3u) << ::testing::PrintToString(t);
    EXPECT_EQ(t[0], msg("early"));
    EXPECT_EQ(t[1],
              msg(DROPSRC " " + told +
                  " by a process it left behind; waiting for that to end"));
    EXPECT_EQ(rs[1].function, "runscript");
    EXPECT_EQ(rs[1].severity, HxNbdMsgError);
    EXPECT_EQ(t[2], msg("late"));
    EXPECT_FALSE(logged(msg("Failed to remove container...")));
    EXPECT_EQ(count_children(), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, LeftBehind,
                         ::testing::ValuesIn(left_behind_cases),
                         [](const auto &p) {
                             return std::string(p.param.name);
                         });

TEST_F(Programs, ProgramThatEndsWithItsPipesSaysNothingMore)
{
    // Output still buffered in the pipes when the program ends is not a
    // process left behind.
    auto rs = removal("i=0; while [ $i -lt 200 ]; do echo \"line $i\"; "
                      "echo \"err $i\" >&2; i=$((i+1)); done");
    EXPECT_EQ(rs.size(), 400u);
    for (const record &r : rs)
        EXPECT_EQ(r.function, "read_script");
}

TEST_F(Programs, DeathBySignalFailsTheRun)
{
    for (int sig : {SIGKILL, SIGSEGV, SIGPIPE, SIGTERM, SIGABRT}) {
        ftruncate(rec.fd, 0);
        unlink(file("exec.log").c_str());
        auto rs = removal("echo before; kill -" + std::to_string(sig) +
                          " $$; echo after");
        auto ex = execs();
        ASSERT_EQ(ex.size(), 1u);
        EXPECT_EQ(texts_of(rs),
                  (std::vector<std::string>{
                      msg("before"),
                      msg(std::to_string(ex[0].pid) + " process got signal " +
                          std::to_string(sig)),
                      msg("Failed to remove container...")}))
            << strsignal(sig);
    }
}

TEST_F(Programs, EveryExitStatusFailsTheConversion)
{
    standard_programs();
    for (int code = 0; code <= 255; code++) {
        ftruncate(rec.fd, 0);
        program(XFER, "echo converting; exit " + std::to_string(code));
        PHXNBD_MIG_DISK_INFO info;
        unsigned int n;
        PHXNBD_MIG_CTX ctx = queried(101, &info, &n);
        set_endpoints(info, n);
        EXPECT_EQ(lib().transfer(ctx), code == 0 ? 1 : 0) << code;
        if (code != 0) {
            EXPECT_TRUE(
                logged(msg(XFER " failed, exitcode=" + std::to_string(code))))
                << code;
            EXPECT_TRUE(logged(msg("Migration failed"))) << code;
        }
        lib().release(ctx, 0);
    }
    EXPECT_EQ(count_children(), 0);
}

// A listing that the query stops reading, from a calculator that goes on
// writing: the calculator gets the broken pipe it would get anywhere, even
// when the host ignores SIGPIPE, and the query fails instead of hanging.
TEST_F(Programs, CalculatorWritingIntoAStoppedListingDies)
{
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &ign, &old), 0);
    standard_programs();
    program(DISKSIZER, "case \"$2\" in\n"
                       "--disk) echo 'disksizer: 1:2:3' ;;\n"
                       "--multidisk) echo 'not a listing line'; exec yes ;;\n"
                       "esac");
    watchdog w(60);
    PHXNBD_MIG_CTX ctx = init();
    PHXNBD_MIG_DISK_INFO info = nullptr;
    unsigned int n = 0;
    EXPECT_EQ(lib().query(ctx, &info, &n), 0);
    lib().release(ctx, 0);
    EXPECT_FALSE(w.fired());
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_TRUE(
        logged(msg("failed to parse QueryDiskInfo result not a listing line")));
    std::regex re("nbdmig\\[101\\] [0-9]+ process got signal 13");
    bool found = false;
    for (const std::string &t : texts())
        found = found || std::regex_match(t, re);
    EXPECT_TRUE(found);
}

// How the output reaches the relay (one write, writes of any size, writes
// with pauses between them) never changes what the host is told: the same
// messages and stages, in the same order.
TEST_F(Programs, WriteSizesAndTimingsDoNotChangeWhatTheHostSees)
{
    const size_t room = 1023 - PREFIX;
    std::string text;
    for (int i = 0; i < 40; i++)
        text += "line " + std::to_string(i) + "\n";
    text += "\n\n" + std::string(3000, 'l') + "\n";
    text += std::string(room, 'r') + "\n" + std::string(room + 1, 's') + "\n";
    text += std::string(1023, 'u') + "\n" + std::string(2 * room, 'v') + "\n";
    for (const char *m :
         {"xfermig: Connecting to NBD", "xfermig: Unmounting NBD",
          "xfermig: Copying data, take a while..."})
        text += std::string(777, '.') + m + " and text\n";
    text += std::string(room - 5, 'p') + "xfermig: Connecting to NBD\n";
    text += "a tail without newline";
    write_file(file("out.txt"), text);
    const std::string out = file("out.txt");

    const std::vector<record> whole = removal("cat '" + out + "'");
    const std::vector<std::string> want = texts_of(whole);
    // 40 numbered lines, 2 empty, 3000 bytes in 3 pieces, 1 + 2 + 2 + 2
    // pieces, 3 marker lines with their stages, a line and its second piece
    // with a marker cut in two (no stage), the tail.
    ASSERT_EQ(want.size(), 40u + 2 + 3 + 1 + 2 + 2 + 2 + 6 + 2 + 1);

    std::vector<std::string> writers;
    for (int bs : {1, 7, 100, 1011, 1023, 1024, 4096, 65536, 100000})
        writers.push_back("dd if='" + out + "' bs=" + std::to_string(bs) +
                          " status=none");
    const size_t pieces = (text.size() + 776) / 777;
    writers.push_back("i=0; while [ $i -lt " + std::to_string(pieces) +
                      " ]; do dd if='" + out +
                      "' bs=777 skip=$i count=1 status=none; sleep 0.005; "
                      "i=$((i+1)); done");
    for (const std::string &w : writers) {
        ftruncate(rec.fd, 0);
        EXPECT_EQ(texts_of(removal(w)), want) << w;
    }
}

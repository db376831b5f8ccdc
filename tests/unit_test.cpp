// White-box tests of the text the library parses: the marker recogniser,
// the summary and listing formats, the line assembly and the message form.

#include "libhxnbdmig_internal.h"

#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

namespace
{

struct capture {
    std::vector<int> stages;
    std::vector<std::string> messages;
};

BOOL on_progress(void *c, HXNBD_MIG_STAGE s, uint64_t v)
{
    EXPECT_EQ(v, 0u);
    static_cast<capture *>(c)->stages.push_back(s);
    return 1;
}

void on_log(void *c, HXNBD_MIG_MSG_TYPE, const char *, const char *,
            unsigned int, const wchar_t *m, unsigned int)
{
    static_cast<capture *>(c)->messages.emplace_back(
        reinterpret_cast<const char *>(m));
}

struct _HXNBD_MIG_CTX context_for(capture *c)
{
    return {101, nullptr, on_log, on_progress, c};
}

} // namespace

TEST(Markers, FirstRowOfTheTableDecides)
{
    const struct {
        const char *line;
        std::vector<int> stages;
    } cases[] = {
        {"xfermig: Checking packages availability", {HxNbdDownloadPackages}},
        {"xfermig: Connecting to NBD", {HxNbdDstMount}},
        {"xfermig: Writing GRUB to NBD (stage1)", {HxNbdDstPrepare}},
        {"xfermig: Copying data, take a while...", {HxNbdDstRegUnlink}},
        {"xfermig: Installing packages...", {HxNbdInstallPackages}},
        {"xfermig: Unmounting NBD", {HxNbdDstUmount}},
        {"[12:00] xfermig: Connecting to NBD 127.0.0.1", {HxNbdDstMount}},
        {"xfermig: Unmounting NBD; xfermig: Connecting to NBD",
         {HxNbdDstMount}},
        {"xfermig: Installing packages... xfermig: Checking packages "
         "availability",
         {HxNbdDownloadPackages}},
        {"xfermig: connecting to NBD", {}},
        {"xfermig: Copying data", {}},
        {"xfermig:  Connecting to NBD", {}},
        {"", {}},
    };
    for (const auto &c : cases) {
        capture cap;
        auto ctx = context_for(&cap);
        read_progress(&ctx, c.line);
        EXPECT_EQ(cap.stages, c.stages) << c.line;
    }
}

TEST(Markers, NoCallbackNoReport)
{
    struct _HXNBD_MIG_CTX ctx = {1, nullptr, nullptr, nullptr, nullptr};
    read_progress(&ctx, "xfermig: Connecting to NBD");
    mig_log(&ctx, HxNbdMsgInfo, "f", "x.cpp", 1, 0, "%s", "dropped");
}

TEST(Messages, AreCutAt1023CharactersWithThePrefix)
{
    capture cap;
    auto ctx = context_for(&cap);
    std::string longtext(2000, 'z');
    mig_log(&ctx, HxNbdMsgInfo, "f", "x.cpp", 1, 0, "%s", longtext.c_str());
    mig_log(&ctx, HxNbdMsgInfo, "f", "x.cpp", 1, 0, "size: %llu of %i",
            18446744073709551615ull, -3);
    ASSERT_EQ(cap.messages.size(), 2u);
    EXPECT_EQ(cap.messages[0].size(), 1023u);
    EXPECT_EQ(cap.messages[0], "nbdmig[101] " + longtext.substr(0, 1011));
    EXPECT_EQ(cap.messages[1], "nbdmig[101] size: 18446744073709551615 of -3");
}

TEST(Summary, AcceptsWhatTheFormatAccepts)
{
    const struct {
        const char *line;
        bool ok;
        uint64_t a, b, c;
    } cases[] = {
        {"disksizer: 1:2:3", true, 1, 2, 3},
        {"disksizer:1:2:3", true, 1, 2, 3},
        {"disksizer: \t 1:\v2:\f3xyz", true, 1, 2, 3},
        {"disksizer: 007:08:09", true, 7, 8, 9},
        {"disksizer: 1:2:3:4", true, 1, 2, 3},
        {"disksizer: 0:0:0x10", true, 0, 0, 0},
        {"disksizer: 18014398509481983:0:1", true, 18014398509481983ull, 0, 1},
        {"disksizer: 18014398509481984:0:1", false, 0, 0, 0},
        {"disksizer: 1:2:184467440737095516160", false, 0, 0, 0},
        {"disksizer: 1:2:", false, 0, 0, 0},
        {"disksizer: 1:2", false, 0, 0, 0},
        {"disksizer: 1 :2:3", false, 0, 0, 0},
        {"disksizer: -1:2:3", false, 0, 0, 0},
        {"disksizer: 1:2:+3", false, 0, 0, 0},
        {"disksizer: 1:2:- 3", false, 0, 0, 0},
        {"Disksizer: 1:2:3", false, 0, 0, 0},
        {"disksizer 1:2:3", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        uint64_t a = 99, b = 99, d = 99;
        ASSERT_EQ(parse_summary(c.line, &a, &b, &d), c.ok ? 1 : 0) << c.line;
        if (c.ok) {
            EXPECT_EQ(a, c.a) << c.line;
            EXPECT_EQ(b, c.b) << c.line;
            EXPECT_EQ(d, c.c) << c.line;
        } else {
            EXPECT_EQ(a, 99u) << c.line;
        }
    }
}

TEST(Listing, AcceptsWhatTheFormatAccepts)
{
    const char *good = "{01234567-89ab-cdef-0123-456789abcdef}";
    const struct {
        std::string line;
        bool ok;
        std::string uuid;
        uint64_t kib;
    } cases[] = {
        {std::string(good) + ": 8", true, good, 8},
        {std::string(good) + ":8", true, good, 8},
        {std::string(good) + ":\t 8 trailing", true, good, 8},
        {"{ 01234567- 89ab-\tcdef-0123-456789abcdef}: 8", true, good, 8},
        {"{zzzzzzzz-!!!!-####-%%%%-............}: 1", true,
         "{zzzzzzzz-!!!!-####-%%%%-............}", 1},
        {std::string(good) + ": 18014398509481983", true, good,
         18014398509481983ull},
        {std::string(good) + ": 18014398509481984", false, "", 0},
        {std::string(good) + ": -8", false, "", 0},
        {std::string(good) + ": +8", false, "", 0},
        {std::string(good) + " : 8", false, "", 0},
        {std::string(good) + ":", false, "", 0},
        {" " + std::string(good) + ": 8", false, "", 0},
        {"{0123456-89ab-cdef-0123-456789abcdef}: 8", false, "", 0},
        {"{012345678-89ab-cdef-0123-456789abcdef}: 8", false, "", 0},
        {"{01234567-89ab-cdef-0123-456789abcde}: 8", false, "", 0},
        {"{01234567-89ab-cdef-0123-456789abcdef0}: 8", false, "", 0},
        {"{0123 567-89ab-cdef-0123-456789abcdef}: 8", false, "", 0},
        {"{01234567-89ab-cdef-0123-456789abcdef", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto &c : cases) {
        char uuid[UUID_TEXT_LEN + 1] = "unchanged";
        uint64_t kib = 99;
        ASSERT_EQ(parse_listing(c.line.c_str(), uuid, &kib), c.ok ? 1 : 0)
            << c.line;
        if (c.ok) {
            EXPECT_EQ(std::string(uuid), c.uuid) << c.line;
            EXPECT_EQ(strlen(uuid), (size_t)UUID_TEXT_LEN);
            EXPECT_EQ(kib, c.kib) << c.line;
        }
    }
}

namespace
{

std::vector<std::string> lines_seen;

int collect(PHXNBD_MIG_CTX, int err, int, char *line)
{
    lines_seen.push_back((err ? "E:" : "O:") + std::string(line));
    return 0;
}

// Feeds the chunks to the assembler as successive reads and returns the
// lines handled and the first line of the last read.
std::pair<std::vector<std::string>, std::string>
assemble(const std::vector<std::pair<int, std::string>> &chunks)
{
    lines_seen.clear();
    struct relay rl;
    relay_init(&rl);
    struct _HXNBD_MIG_CTX ctx = {1, nullptr, nullptr, nullptr, nullptr};
    for (const auto &[err, text] : chunks) {
        std::string copy = text;
        rl.seq++;
        rl.first_taken = false;
        relay_feed(&ctx, err, 0, copy.data(), (unsigned)copy.size(), &rl,
                   collect);
    }
    relay_finish(&ctx, 0, 0, &rl, collect);
    relay_finish(&ctx, 1, 0, &rl, collect);
    return {lines_seen, rl.first_taken ? rl.first : "<none>"};
}

} // namespace

TEST(LineAssembly, JoinsSplitsAndCuts)
{
    using V = std::vector<std::string>;
    const std::string k1023(1023, 'k'), k1024(1024, 'k');
    const struct {
        const char *name;
        std::vector<std::pair<int, std::string>> chunks;
        V lines;
        std::string first;
    } cases[] = {
        {"WholeLines", {{0, "a\nb\n"}}, {"O:a", "O:b"}, "a"},
        {"SplitLine", {{0, "ab"}, {0, "c\nd\n"}}, {"O:abc", "O:d"}, "abc"},
        {"TailAtEnd", {{0, "a\nb"}}, {"O:a", "O:b"}, "a"},
        {"StreamsKeepTheirOwnTails",
         {{0, "out-"}, {1, "err-"}, {0, "1\n"}, {1, "2\n"}},
         {"O:out-1", "E:err-2"},
         "err-2"},
        {"EmptyLines", {{0, "\n\n"}}, {"O:", "O:"}, ""},
        {"LastReadWithoutLinesOwnsTheTail",
         {{0, "summary"}, {1, "x\n"}, {0, " tail"}},
         {"E:x", "O:summary tail"},
         "summary tail"},
        {"ExactPieceThenNewline",
         {{0, k1023}, {0, "\nnext\n"}},
         {"O:" + k1023, "O:next"},
         "next"},
        {"LongLineInPieces", {{0, k1024 + "\n"}}, {"O:" + k1023, "O:k"}, k1023},
        {"PieceAcrossReads",
         {{0, std::string(1000, 'k')}, {0, std::string(24, 'k') + "\n"}},
         {"O:" + k1023, "O:k"},
         k1023},
    };
    for (const auto &c : cases) {
        auto [lines, first] = assemble(c.chunks);
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_EQ(first, c.first) << c.name;
    }
}

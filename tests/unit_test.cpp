// White-box tests of the text the library parses: the marker recogniser,
// the summary and listing formats, the line assembly and the message form.

#include "libhxnbdmig_internal.h"
#include "line_model.h" // test_context
#include "scan.h"

#include <gtest/gtest.h>

#include <random>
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
    return test_context(101, on_log, on_progress, c);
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

namespace
{

const struct {
    const char *text;
    int stage;
} marker_rows[] = {
    {"xfermig: Checking packages availability", HxNbdDownloadPackages},
    {"xfermig: Connecting to NBD", HxNbdDstMount},
    {"xfermig: Writing GRUB to NBD (stage1)", HxNbdDstPrepare},
    {"xfermig: Copying data, take a while...", HxNbdDstRegUnlink},
    {"xfermig: Installing packages...", HxNbdInstallPackages},
    {"xfermig: Unmounting NBD", HxNbdDstUmount},
};

std::vector<int> stages_of(const std::string &line)
{
    capture cap;
    auto ctx = context_for(&cap);
    read_progress_text(&ctx, line.data(), line.size());
    return cap.stages;
}

} // namespace

// For every two markers on one line, in either order, the earlier row of
// the table decides.
TEST(Markers, EveryPairIsDecidedByTheEarlierRow)
{
    for (size_t i = 0; i < 6; i++) {
        for (size_t j = 0; j < 6; j++) {
            if (i == j)
                continue;
            std::string line = std::string("at ") + marker_rows[i].text +
                               " then " + marker_rows[j].text + " end";
            int want = marker_rows[i < j ? i : j].stage;
            EXPECT_EQ(stages_of(line), (std::vector<int>{want})) << line;
        }
    }
}

// Wherever the marker sits, whatever surrounds it (lines full of the head's
// own characters, or of heads that are not markers), the result is the
// plain substring rule's; nothing behind a NUL byte counts.
TEST(Markers, FoundAtEveryOffsetWhateverSurroundsIt)
{
    const std::string fillers[] = {
        "x", ":", " ", "xfermig: ", "xfermig:x", "x      : ", "-"};
    for (const std::string &f : fillers) {
        for (size_t at = 0; at < 48; at++) {
            std::string pad;
            while (pad.size() < at)
                pad += f;
            pad.resize(at);
            for (const auto &m : marker_rows) {
                std::string line = pad + m.text + pad;
                EXPECT_EQ(stages_of(line), (std::vector<int>{m.stage}))
                    << "filler '" << f << "' at " << at;
                std::string cut = pad + std::string(m.text, strlen(m.text) - 1);
                EXPECT_EQ(stages_of(cut), (std::vector<int>{})) << cut;
                std::string hidden = pad + '\0' + m.text;
                EXPECT_EQ(stages_of(hidden), (std::vector<int>{}))
                    << "NUL at " << at;
            }
            std::string none = pad + pad + pad;
            EXPECT_EQ(stages_of(none), (std::vector<int>{})) << none;
        }
    }
}

// A head with any one of its nine bytes changed makes no marker, wherever
// the line puts it (short lines and long ones are scanned differently).
TEST(Markers, EveryByteOfTheHeadCounts)
{
    for (const auto &m : marker_rows) {
        for (size_t at = 0; at < 9; at++) {
            for (char other : {(char)(m.text[at] ^ 1), '#', '\0'}) {
                std::string marker = m.text;
                marker[at] = other;
                for (size_t pad : {0, 7, 20, 40, 63, 64, 100}) {
                    std::string line = std::string(pad, '-') + marker;
                    EXPECT_EQ(stages_of(line), (std::vector<int>{}))
                        << ::testing::PrintToString(line);
                }
            }
        }
    }
}

TEST(Markers, NoCallbackNoReport)
{
    struct _HXNBD_MIG_CTX ctx = test_context(1, nullptr, nullptr, nullptr);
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
        ASSERT_EQ(parse_summary(c.line, &a, &b, &d), c.ok) << c.line;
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
        ASSERT_EQ(parse_listing(c.line.c_str(), uuid, &kib), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(std::string(uuid), c.uuid) << c.line;
            EXPECT_EQ(strlen(uuid), (size_t)UUID_TEXT_LEN);
            EXPECT_EQ(kib, c.kib) << c.line;
        }
    }
}

namespace
{

// A line as the relay handed it on: stream, text, "+" for a piece that
// its line goes on behind, and the read it ends in.
std::vector<std::string> lines_seen;

int collect(struct relay *, const struct relay_line *l)
{
    EXPECT_EQ(l->text[l->len], '\0');
    lines_seen.push_back((l->err ? "E:" : "O:") + std::string(l->text, l->len) +
                         (l->cut ? "+" : "") + "@" + std::to_string(l->read));
    return 0;
}

// Feeds the chunks to the assembler as successive reads, with pieces of
// `piece` bytes, and returns the lines handed on.
std::vector<std::string>
assemble(const std::vector<std::pair<int, std::string>> &chunks,
         unsigned piece = LINE_PIECE_MAX)
{
    lines_seen.clear();
    struct _HXNBD_MIG_CTX ctx = test_context(1, nullptr, nullptr, nullptr);
    struct relay rl;
    relay_init(&rl, &ctx, collect, nullptr, 0, "test");
    rl.piece = piece;
    for (const auto &[err, text] : chunks) {
        std::string copy = text;
        relay_feed(&rl, err, copy.data(), copy.size());
    }
    relay_finish(&rl, 0);
    relay_finish(&rl, 1);
    return lines_seen;
}

// The pieces of `len` bytes that `line` is handed on in, from its start;
// those that end before byte `later` are numbered read 1, the rest read 2.
std::vector<std::string> small_pieces(const std::string &line, size_t len,
                                      size_t later)
{
    std::vector<std::string> out;
    for (size_t at = 0; at < line.size(); at += len)
        out.push_back("O:" + line.substr(at, len) +
                      (at + len < line.size() ? "+" : "") +
                      (at + len <= later ? "@1" : "@2"));
    return out;
}

} // namespace

TEST(LineAssembly, JoinsSplitsCutsAndNumbersTheReads)
{
    using V = std::vector<std::string>;
    const std::string k1023(1023, 'k'), k1024(1024, 'k');
    const struct {
        const char *name;
        std::vector<std::pair<int, std::string>> chunks;
        unsigned piece;
        V lines;
    } cases[] = {
        {"WholeLines", {{0, "a\nb\n"}}, 1023, {"O:a@1", "O:b@1"}},
        {"SplitLine", {{0, "ab"}, {0, "c\nd\n"}}, 1023, {"O:abc@2", "O:d@2"}},
        {"TailAtEnd", {{0, "a\nb"}}, 1023, {"O:a@1", "O:b@1"}},
        {"StreamsKeepTheirOwnTails",
         {{0, "out-"}, {1, "err-"}, {0, "1\n"}, {1, "2\n"}},
         1023,
         {"O:out-1@3", "E:err-2@4"}},
        {"EmptyLines", {{0, "\n\n"}}, 1023, {"O:@1", "O:@1"}},
        {"TailEndsInTheReadOfItsLastByte",
         {{0, "summary"}, {1, "x\n"}, {0, " tail"}},
         1023,
         {"E:x@2", "O:summary tail@3"}},
        // A line of exactly one piece whose newline comes later is one
        // line, ending in the read of its newline.
        {"ExactPieceThenNewline",
         {{0, k1023}, {0, "\nnext\n"}},
         1023,
         {"O:" + k1023 + "@2", "O:next@2"}},
        {"LongLineInPieces",
         {{0, k1024 + "\n"}},
         1023,
         {"O:" + k1023 + "+@1", "O:k@2"}},
        {"PieceAcrossReads",
         {{0, std::string(1000, 'k')}, {0, std::string(24, 'k') + "\n"}},
         1023,
         {"O:" + k1023 + "+@2", "O:k@2"}},
        // A block is numbered as reads of at most 1023 bytes.
        {"BlockCountsAsShortReads",
         {{0, std::string(1022, 'a') + "\nb\n"}, {1, "c\n"}},
         1023,
         {"O:" + std::string(1022, 'a') + "@1", "O:b@2", "E:c@3"}},
        // A line of up to 1023 bytes is handed on whole, whatever the
        // piece size; only a longer one comes in pieces.
        {"SmallPiecesLineOfAtMost1023",
         {{0, "0123456789abc\n0123456789\n"}},
         10,
         {"O:0123456789abc@1", "O:0123456789@1"}},
        // The pieces held when the 1024th byte shows the line goes on
        // end in the read of the last byte held.
        {"SmallPiecesLongLine",
         {{0, k1023}, {0, "abcdefghijklmnopqrstuvwxyz\n"}},
         10,
         small_pieces(k1023 + "abcdefghijklmnopqrstuvwxyz", 10, 1020)},
        {"LineOf1023BytesIsWholeWithPiecesOfAMessage",
         {{0, std::string(1000, 'k')}, {0, std::string(23, 'k') + "\n"}},
         1011,
         {"O:" + k1023 + "@2"}},
        {"SmallPieceFullAtTheEnd", {{0, "0123456789"}}, 10, {"O:0123456789@1"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(assemble(c.chunks, c.piece), c.lines) << c.name;
}

TEST(LineAssembly, PiecesFitAMessageBehindThePrefix)
{
    struct _HXNBD_MIG_CTX ctx = test_context(101, nullptr, nullptr, nullptr);
    struct relay rl;
    relay_init(&rl, &ctx, collect, nullptr, 0, "test");
    EXPECT_EQ(rl.piece, 1023u - (unsigned)strlen("nbdmig[101] "));
    ctx.srcId = 4000000000u;
    relay_init(&rl, &ctx, collect, nullptr, 0, "test");
    EXPECT_EQ(rl.piece, 1023u - (unsigned)strlen("nbdmig[4000000000] "));
}

namespace
{

// The masks of the window at `p`, byte by byte.
void model_masks(const char *p, uint64_t *nl, uint64_t *head)
{
    *nl = *head = 0;
    for (size_t i = 0; i < SCAN_WINDOW; i++) {
        if (p[i] == '\n')
            *nl |= 1ull << i;
        if (p[i] == 'x' && p[i + 8] == ' ')
            *head |= 1ull << i;
    }
}

struct scan_version {
    const char *name;
    window_fn fn;
};

std::vector<scan_version> scan_versions()
{
    std::vector<scan_version> v = {{"scalar", window_masks_scalar}};
#if defined(__x86_64__)
    v.push_back({"sse2", window_masks_sse2});
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        v.push_back({"avx2", window_masks_avx2});
#endif
    return v;
}

// Windows that put the bytes the scan looks for at every offset, among
// bytes that differ from them in one bit or in the sign.
std::vector<std::string> scan_windows()
{
    const std::string near("yz!\x0b\xf8\xa0\x8a\0a", 9);
    std::vector<std::string> out;
    for (char bg : near) {
        out.emplace_back(SCAN_LOOKS, bg);
        for (size_t i = 0; i < SCAN_LOOKS; i++) {
            std::string w(SCAN_LOOKS, bg);
            w[i] = '\n';
            out.push_back(w);
            if (i + 8 < SCAN_LOOKS) {
                w[i] = 'x';
                w[i + 8] = ' ';
                out.push_back(w);
                w[i + 8] = bg;
                out.push_back(w); // an "x" alone
                w[i] = bg;
                w[i + 8] = ' ';
                out.push_back(w); // a blank alone
            }
        }
    }
    for (char c : {'x', ' ', '\n'})
        out.emplace_back(SCAN_LOOKS, c);
    const std::string alphabet = "x \n" + near;
    std::mt19937 rng(17);
    for (int k = 0; k < 20000; k++) {
        std::string w(SCAN_LOOKS, ' ');
        for (char &c : w)
            c = alphabet[rng() % alphabet.size()];
        out.push_back(w);
    }
    return out;
}

} // namespace

// Every version of the scan gives the masks of the byte-by-byte rule.
TEST(Scan, EveryVersionFollowsTheByteRule)
{
    const auto windows = scan_windows();
    for (const scan_version &v : scan_versions()) {
        for (const std::string &w : windows) {
            uint64_t nl, head, want_nl, want_head;
            v.fn(w.data(), &nl, &head);
            model_masks(w.data(), &want_nl, &want_head);
            ASSERT_EQ(nl, want_nl)
                << v.name << " newlines of " << ::testing::PrintToString(w);
            ASSERT_EQ(head, want_head)
                << v.name << " heads of " << ::testing::PrintToString(w);
        }
    }
}

// The windows at the end of a text see NUL bytes behind it.
TEST(Scan, LastWindowsSeeTheTextAsIfNulFollowed)
{
    std::mt19937 rng(3);
    const std::string alphabet = "x \nab";
    for (size_t n = 1; n <= 3 * SCAN_LOOKS; n++) {
        std::string text(n, ' ');
        for (char &c : text)
            c = alphabet[rng() % alphabet.size()];
        std::string padded = text + std::string(SCAN_LOOKS, '\0');
        for (size_t w = 0; w < n; w += SCAN_WINDOW) {
            uint64_t nl, head, want_nl, want_head;
            scan_window(text.data(), n, w, &nl, &head);
            model_masks(padded.data() + w, &want_nl, &want_head);
            ASSERT_EQ(nl, want_nl) << n << " at " << w;
            ASSERT_EQ(head, want_head) << n << " at " << w;
        }
    }
}

// The library chooses the version this processor allows; the build that
// the "sse2." tests use chooses SSE2 whatever the processor has.
TEST(Scan, ChoosesItsVersionOnce)
{
#if defined(HXNBD_SCAN_NO_AVX2)
    EXPECT_EQ(window_masks, window_masks_sse2);
#elif defined(__x86_64__)
    __builtin_cpu_init();
    EXPECT_EQ(window_masks, __builtin_cpu_supports("avx2") ? window_masks_avx2
                                                           : window_masks_sse2);
#else
    EXPECT_EQ(window_masks, window_masks_scalar);
#endif
}

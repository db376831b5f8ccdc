// The host command's pure parts: the verdict and each disk's outcome from
// recorded events, the reading of the library's messages by their one
// definition (messages.h), the escaping of program text for a terminal,
// the refusal of endpoints, and the terminal's block.
#include "format.h"
#include "layout.h"
#include "match.h"
#include "messages.h"
#include "probe.h"
#include "verdict.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

constexpr pid_t MAIN = 100, COPY2 = 200, COPY3 = 300;

// The library's message as a host receives it, formatted as it does.
template <typename... A> std::string msg(const char *format, A... args)
{
    char b[MIG_MESSAGE_MAX + 1];
    int n = snprintf(b, sizeof b, MIG_PREFIX_FMT, 101u);
    snprintf(b + n, sizeof b - (size_t)n, format, args...);
    return b;
}

event log(pid_t pid, const char *function, int severity,
          const std::string &text, unsigned code = 0)
{
    event e{};
    e.h.kind = (char)event_kind::log;
    e.h.pid = pid;
    e.h.value = severity;
    e.h.code = code;
    e.h.text_len = (uint16_t)text.size();
    e.function = function;
    e.text = text;
    return e;
}

event kind(event_kind k, int value = 0, const std::string &text = "")
{
    event e{};
    e.h.kind = (char)k;
    e.h.pid = MAIN;
    e.h.value = value;
    e.text = text;
    return e;
}

event progress(pid_t pid, const char *prog, uint64_t done, uint64_t total,
               const std::string &ep)
{
    char b[256];
    snprintf(b, sizeof b, "%s: copied %llu of %llu bytes (%u%%) to %s", prog,
             (unsigned long long)done, (unsigned long long)total,
             (unsigned)percent(done, total), ep.c_str());
    return log(pid, MIG_FN_READ_SCRIPT, HxNbdMsgInfo, msg("%s", b));
}

// A run with a root disk and two additional disks, up to the copies.
std::vector<event> started()
{
    return {
        log(MAIN, "read_listing", HxNbdMsgInfo,
            msg(MIG_MSG_DIMG_QUERIED, "{aaaaaaaa-0000-4000-8000-000000000000}",
                1024ull)),
        log(MAIN, "read_listing", HxNbdMsgInfo,
            msg(MIG_MSG_DIMG_QUERIED, "{bbbbbbbb-0000-4000-8000-000000000000}",
                2048ull)),
        kind(event_kind::disk, 1, "h:10809"),
        kind(event_kind::disk, 2, "h:10810"),
        kind(event_kind::disk, 3, "h:10811"),
        kind(event_kind::transfer),
        kind(event_kind::stage, HxNbdConnect),
        progress(COPY2, "xfer_multidisk", 0, 1048576, "h:10810"),
        progress(COPY3, "xfer_multidisk", 0, 2097152, "h:10811"),
        progress(MAIN, "xfer", 0, 4096, "h:10809"),
    };
}

run_record fold(const std::vector<event> &events)
{
    run_record r;
    r.main_pid = MAIN;
    for (const auto &e : events)
        note(r, e);
    return r;
}

std::vector<std::string> words(const run_record &r, bool ok)
{
    std::vector<std::string> w;
    for (outcome o : outcomes(r, ok))
        w.push_back(outcome_word(o));
    return w;
}

std::vector<event> operator+(std::vector<event> a, const std::vector<event> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(Verdict, EachDiskOutcomeFromTheEvents)
{
    const std::vector<event> done2 = {
        progress(COPY2, "xfer_multidisk", 1048576, 1048576, "h:10810")};
    const event copy3_failed = log(MAIN, MIG_FN_TRANSFER, HxNbdMsgError,
                                   msg(MIG_MSG_COPY_FAILED, COPY3, 1));
    const event copy3_signaled = log(MAIN, MIG_FN_TRANSFER, HxNbdMsgError,
                                     msg(MIG_MSG_PROCESS_SIGNALED, COPY3, 2));
    const event root_failed =
        log(MAIN, MIG_FN_TRANSFER, HxNbdMsgInfo, msg(MIG_MSG_MIGRATION_FAILED));
    struct {
        const char *name;
        std::vector<event> events;
        bool ok;
        std::vector<std::string> want;
    } cases[] = {
        {"success", started() + done2, true, {"done", "done", "done"}},
        {"the query failed", {}, false, {}},
        {"refused before the transfer",
         {kind(event_kind::disk, 1, "h:1"), kind(event_kind::disk, 2, "h:2")},
         false,
         {"not copied", "not copied"}},
        {"the snapshot failed",
         {kind(event_kind::disk, 1, "h:1"), kind(event_kind::transfer)},
         false,
         {"not copied"}},
        {"the root disk's conversion failed",
         started() + done2 + std::vector<event>{root_failed},
         false,
         {"failed", "done", "done"}},
        {"an additional disk's copy failed",
         started() + done2 + std::vector<event>{copy3_failed},
         false,
         {"done", "done", "failed"}},
        {"an additional disk's copy died by a signal",
         started() + std::vector<event>{copy3_signaled},
         false,
         {"done", "done", "failed"}},
        {"interrupted: the root disk and the unfinished copies",
         started() + done2 +
             std::vector<event>{kind(event_kind::signal, SIGINT),
                                copy3_signaled},
         false,
         {"interrupted", "done", "interrupted"}},
        {"a failed copy that no disk owns",
         started() +
             std::vector<event>{log(MAIN, MIG_FN_TRANSFER, HxNbdMsgError,
                                    msg(MIG_MSG_COPY_FAILED, 999, 1))},
         false,
         {"done", "unknown", "unknown"}},
        {"a copy that could not start",
         {kind(event_kind::disk, 1, "h:1"), kind(event_kind::disk, 2, "h:2"),
          kind(event_kind::transfer), kind(event_kind::stage, HxNbdConnect),
          log(MAIN, MIG_FN_TRANSFER, HxNbdMsgInfo,
              msg(MIG_MSG_DIMG_START_FAILED))},
         false,
         {"done", "not copied"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(words(fold(c.events), c.ok), c.want) << c.name;
}

TEST(Verdict, ACopyThatFailsEarlyIsToldAtOnceAndOnlyOnce)
{
    run_record r = fold(started());
    event failed = log(COPY3, MIG_FN_RUNSCRIPT, HxNbdMsgError,
                       msg(MIG_MSG_PROGRAM_FAILED,
                           "/usr/share/libhxnbdmig/xfer_multidisk", 1));
    noted n = note(r, failed);
    ASSERT_NE(n.failed, nullptr);
    EXPECT_EQ(n.failed->drive, 3u);
    EXPECT_EQ(note(r, failed).failed, nullptr);
    EXPECT_EQ(words(r, false),
              (std::vector<std::string>{"done", "done", "failed"}));

    // One ended by an interruption was stopped, not failed.
    run_record s =
        fold(started() + std::vector<event>{kind(event_kind::signal, SIGTERM)});
    EXPECT_EQ(note(s, failed).failed, nullptr);
    // The command's own process is the root disk's, never an early failure.
    run_record t = fold(started());
    failed.h.pid = MAIN;
    EXPECT_EQ(note(t, failed).failed, nullptr);
}

TEST(Verdict, TheQueryNamesEachAdditionalDisksImage)
{
    run_record r = fold(started());
    ASSERT_EQ(r.disks.size(), 3u);
    EXPECT_EQ(r.disks[0].uuid, "");
    EXPECT_EQ(r.disks[1].uuid, "{aaaaaaaa-0000-4000-8000-000000000000}");
    EXPECT_EQ(r.disks[2].uuid, "{bbbbbbbb-0000-4000-8000-000000000000}");
}

TEST(Verdict, ReasonNamesTheWholeFirstError)
{
    // A line longer than a message comes in pieces of whole messages;
    // another process's line between them does not end it.
    std::string prefix = msg("%s", "");
    std::string line = "xfer: mke2fs: ";
    while (line.size() < 2500)
        line += "the disk is too small, ";
    line += "end";
    size_t room = MIG_MESSAGE_MAX - prefix.size();
    std::vector<event> ev;
    for (size_t at = 0; at < line.size(); at += room) {
        ev.push_back(log(MAIN, MIG_FN_READ_SCRIPT, HxNbdMsgError,
                         prefix + line.substr(at, room)));
        if (at == 0)
            ev.push_back(log(COPY2, MIG_FN_READ_SCRIPT, HxNbdMsgError,
                             msg("%s", "xfer_multidisk: other")));
    }
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(reason(fold(ev)), line);

    struct {
        const char *name;
        std::vector<event> events;
        std::string want;
    } cases[] = {
        {"nothing logged", {}, ""},
        {"a missing program",
         {log(MAIN, MIG_FN_RUNSCRIPT, HxNbdMsgError,
              msg(MIG_MSG_EXEC_FAILED, "/usr/share/libhxnbdmig/xfer"), ENOENT)},
         "/usr/share/libhxnbdmig/xfer is missing; the package "
         "hxnbdmig-reference-tools provides one"},
        {"a program that cannot run",
         {log(MAIN, MIG_FN_RUNSCRIPT, HxNbdMsgError,
              msg(MIG_MSG_EXEC_FAILED, "/usr/bin/disksizer"), EACCES)},
         "cannot run /usr/bin/disksizer: Permission denied"},
        {"a server that refused an additional disk's copy",
         started() +
             std::vector<event>{
                 log(COPY2, MIG_FN_READ_SCRIPT, HxNbdMsgError,
                     msg("%s", "nbdinfo: connect: Connection refused")),
                 log(COPY2, MIG_FN_READ_SCRIPT, HxNbdMsgError,
                     msg("%s", "xfer_multidisk: cannot reach h:10810"))},
         "the NBD server at h:10810 refused the connection"},
        {"the library's own failure, with its errno",
         {log(MAIN, "runscript", HxNbdMsgError, msg("%s", "pipe() error"),
              EMFILE)},
         "pipe() error: Too many open files"},
        {"a relayed line's errno says nothing",
         {log(MAIN, MIG_FN_READ_SCRIPT, HxNbdMsgError, msg("%s", "xfer: no"),
              EAGAIN)},
         "xfer: no"},
        {"escape sequences of a program",
         {log(MAIN, MIG_FN_READ_SCRIPT, HxNbdMsgError,
              msg("%s", "x\033]0;t\a"))},
         "x\\x1b]0;t\\x07"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(reason(fold(c.events)), c.want) << c.name;
}

TEST(Verdict, ReasonIsTheProgramsOwnLineNotTheGuests)
{
    // xfer's own failure line comes first, then the guest's last lines
    // and where its log is kept. A network error counts only in a line
    // about an NBD endpoint, of a copy or of the root disk's conversion
    // while it connects: however else it got there (a hostile guest
    // prints one on purpose, in any stage), it is no NBD server's failure.
    const std::string own =
        "xfer: installing packages: the guest's package manager failed";
    const std::string unreachable = "xfer: connecting to NBD: cannot reach "
                                    "the NBD server at h:10809: nbdinfo: "
                                    "connect: Connection refused";
    auto xfer = [](const std::string &line) {
        return log(MAIN, MIG_FN_READ_SCRIPT, HxNbdMsgError,
                   msg("%s", line.c_str()));
    };
    const std::vector<event> guest_lines = {
        xfer("xfer: guest: attack 6: refused: connect: Connection refused"),
        xfer("xfer: guest: nbdinfo: h:10809: Connection reset by peer"),
        xfer("xfer: the guest's whole log is kept in "
             "/var/log/hxnbdmig/xfer-101.log")};
    auto in_stage = [&](int stage, std::vector<event> ev) {
        return started() + std::vector<event>{kind(event_kind::stage, stage)} +
               ev;
    };
    struct {
        const char *name;
        std::vector<event> events;
        std::string want;
    } cases[] = {
        {"the guest's lines after xfer's own",
         in_stage(HxNbdInstallPackages,
                  std::vector<event>{xfer(own)} + guest_lines),
         own},
        {"the guest's lines, even while connecting",
         in_stage(HxNbdDstMount, std::vector<event>{xfer(own)} + guest_lines),
         own},
        {"a network error of the guest's in xfer's own line",
         in_stage(HxNbdDstMount,
                  {xfer("xfer: connecting to NBD: the guest says: "
                        "Connection refused")}),
         "xfer: connecting to NBD: the guest says: Connection refused"},
        {"xfer's own line about the root disk's server, while connecting",
         in_stage(HxNbdDstMount, {xfer(unreachable)}),
         "the NBD server at h:10809 refused the connection"},
        {"the same words in a later stage",
         in_stage(HxNbdInstallPackages, {xfer(unreachable)}), unreachable},
        {"a copy's NBD client line that names no disk",
         {log(COPY2, MIG_FN_READ_SCRIPT, HxNbdMsgError,
              msg("%s", "nbdinfo: nbd_connect_uri: connect: Connection "
                        "refused"))},
         "an NBD server refused the connection"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(reason(fold(c.events)), c.want) << c.name;
}

TEST(Match, EveryMessageIsReadBackByItsOwnFormat)
{
    struct {
        std::string text;
        const char *format;
        std::vector<std::string> fields;
    } cases[] = {
        {msg(MIG_MSG_COPY_FAILED, 4242, 255),
         MIG_MSG_COPY_FAILED,
         {"4242", "255"}},
        {msg(MIG_MSG_PROCESS_SIGNALED, 7, 9),
         MIG_MSG_PROCESS_SIGNALED,
         {"7", "9"}},
        {msg(MIG_MSG_PROGRAM_FAILED, "/usr/bin/disksizer", 1),
         MIG_MSG_PROGRAM_FAILED,
         {"/usr/bin/disksizer", "1"}},
        {msg(MIG_MSG_EXEC_FAILED, "/usr/share/libhxnbdmig/xfer"),
         MIG_MSG_EXEC_FAILED,
         {"/usr/share/libhxnbdmig/xfer"}},
        {msg(MIG_MSG_DIMG_QUERIED, "{u}", 5ull),
         MIG_MSG_DIMG_QUERIED,
         {"{u}", "5"}},
        {msg(MIG_MSG_MIGRATION_FAILED), MIG_MSG_MIGRATION_FAILED, {}},
    };
    for (const auto &c : cases) {
        auto f = scan(body(c.text), c.format);
        ASSERT_TRUE(f.has_value()) << c.text;
        EXPECT_EQ(*f, c.fields) << c.text;
    }
    for (const char *no : {"Failed x, exitcode=1", "Failed 1, exitcode=1 more",
                           "Failed 1, exitcode=", "failed 1, exitcode=1"})
        EXPECT_FALSE(scan(no, MIG_MSG_COPY_FAILED).has_value()) << no;
}

TEST(Match, ProgressLinesAndTheirDisks)
{
    auto p =
        parse_progress("xfer_multidisk: copied 5 of 10 bytes (50%) to [::1]:1");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->program, "xfer_multidisk");
    EXPECT_EQ(p->done, 5u);
    EXPECT_EQ(p->total, 10u);
    EXPECT_EQ(p->endpoint, "[::1]:1");
    for (const char *no : {"xfer: copied 11 of 10 bytes (110%) to h:1",
                           "cp: copied 1 of 10 bytes (10%) to h:1",
                           "xfer: copied 1 of 10 bytes (10%) to ",
                           "xfer: copied x of 10 bytes (10%) to h:1"})
        EXPECT_FALSE(parse_progress(no).has_value()) << no;

    // Two disks on one endpoint: each copy's process keeps its own.
    std::vector<disk_state> disks(3);
    disks[0].drive = 1;
    disks[1].drive = 2;
    disks[2].drive = 3;
    for (auto &d : disks)
        d.endpoint = "h:1";
    progress_report r{"xfer_multidisk", 0, 1, "h:1"};
    EXPECT_EQ(disk_for(disks, r, COPY2), &disks[1]);
    EXPECT_EQ(disk_for(disks, r, COPY3), &disks[2]);
    EXPECT_EQ(disk_for(disks, r, COPY2), &disks[1]);
    EXPECT_EQ(disk_for(disks, r, 999), nullptr);
    r.program = "xfer";
    EXPECT_EQ(disk_for(disks, r, MAIN), &disks[0]);
    EXPECT_TRUE(mentions("to h:10809.", "h:10809"));
    EXPECT_FALSE(mentions("to h:10809", "h:1080"));
}

TEST(Format, ProgramTextIsHarmlessOnATerminal)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"\033[2J\r\n\t\x7f", "\\x1b[2J\\x0d\\x0a\\x09\\x7f"},
        {"csi \xc2\x9b"
         "31m",
         "csi \\u009b31m"}, // U+009B in UTF-8
        {"osc \xc2\x9d"
         "0;t",
         "osc \\u009d0;t"}, // U+009D
        {"raw \x9b"
         "31m",
         "raw \\x9b31m"}, // a raw C1 byte
        {"raw \x80\x9f", "raw \\x80\\x9f"},
        {"latin \xc2\xa0\xc3\xa9", "latin \xc2\xa0\xc3\xa9"}, // U+00A0, é
        {"cjk \xe4\xb8\xad \xf0\x9f\x98\x80",
         "cjk \xe4\xb8\xad \xf0\x9f\x98\x80"},
        {"bad \xff\xfe \xc3", "bad \\xff\\xfe \\xc3"},
        {"overlong \xc0\xaf \xe0\x80\xaf",
         "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(printable(c.in), c.out) << c.out;
}

TEST(Probe, EachBadEndpointHasItsLineAndSwappedOnesAreBothNamed)
{
    auto p = [](unsigned drive, uint64_t needed, probe_result::kind k,
                uint64_t size) {
        probed x;
        x.e.drive = drive;
        x.e.host = "h";
        x.e.port = (uint16_t)(10808 + drive);
        x.needed = needed;
        x.r.k = k;
        x.r.size = size;
        x.r.why = "line of drive " + std::to_string(drive);
        return x;
    };
    using k = probe_result;
    const uint64_t M = 1048576;
    struct {
        const char *name;
        std::vector<probed> all;
        std::vector<std::string> want;
    } cases[] = {
        {"all fit", {p(1, 2 * M, k::ok, 2 * M), p(2, M, k::ok, 4 * M)}, {}},
        {"one read-only, one unreachable",
         {p(1, 2 * M, k::read_only, 2 * M), p(2, M, k::unreachable, 0)},
         {"line of drive 1", "line of drive 2"}},
        {"swapped: the large endpoint is named too",
         {p(1, 1500 * M, k::too_small, 3 * M), p(3, 3 * M, k::ok, 1500 * M)},
         {"line of drive 1",
          "the NBD disk of drive 3 at h:10811 has 1.5 GiB (1572864000 bytes): "
          "it fits drive 1, whose endpoint fits drive 3; the endpoints of "
          "drives 1 and 3 look swapped"}},
        {"too small, and a larger one that does not fit the other way",
         {p(1, 1500 * M, k::too_small, 3 * M), p(3, 4 * M, k::ok, 1500 * M)},
         {"line of drive 1"}},
        {"stopped", {p(1, M, k::stopped, 0)}, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(refusals(c.all), c.want) << c.name;
}

TEST(Layout, TheBlockSaysWhatTheRunIsAt)
{
    run_record r = fold(started());
    std::string b = layout_block(r, 100, 65000, {});
    EXPECT_EQ(b.substr(0, b.find('\n')),
              "==> snapshot taken, starting the copies (1:05)");
    for (size_t len : layout_lengths(b))
        EXPECT_LT(len, 100u);
    note(r, kind(event_kind::signal, SIGINT));
    b = layout_block(r, 100, 0, {});
    EXPECT_NE(b.find("==> SIGINT received: cleaning up"), std::string::npos)
        << b;
    b = layout_block(r, 100, 0, outcomes(r, false));
    EXPECT_NE(b.find(" interrupted "), std::string::npos) << b;
    // However narrow, the drive and endpoint stay and no line wraps.
    for (unsigned cols : {20u, 30u, 45u, 60u}) {
        std::string n = layout_block(r, cols, 0, {});
        for (size_t len : layout_lengths(n))
            EXPECT_LT(len, cols) << n;
        EXPECT_NE(n.find("  2 disk"), std::string::npos) << n;
    }
}

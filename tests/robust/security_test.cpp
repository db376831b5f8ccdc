// What reaches the programs and the host: exactly the one environment
// entry, the fixed paths executed directly, host-set text as single
// arguments, and program output never used as a format.

#include "robust.h"

#include <stdlib.h>
#include <unistd.h>

#include <ostream>
#include <set>

namespace
{

using Security = RobustTest;

const char *const fixed_paths[] = {DISKSIZER, SNAPSHOT, XFER_MULTIDISK, XFER,
                                   DROPSRC};

} // namespace

TEST_F(Security, ProgramsGetOnlyTheFixedEnvironmentAndRunWithoutAShell)
{
    const char *secrets[][2] = {
        {"HXNBDMIG_TEST_SECRET", "hunter2"},
        {"LD_PRELOAD", "/nonexistent/evil.so"},
        {"BASH_ENV", "/nonexistent/evil.sh"},
        {"ENV", "/nonexistent/evil.sh"},
        {"IFS", "/"},
        {"PATH", "/nonexistent/bin"},
    };
    std::vector<std::pair<std::string, std::string>> saved;
    for (auto &s : secrets) {
        const char *old = getenv(s[0]);
        saved.emplace_back(s[0], old ? old : std::string("\1"));
        setenv(s[0], s[1], 1);
    }
    migration_programs();
    const std::string env =
        "tr '\\0' '\\n' < /proc/$$/environ | sed 's/^/env /'";
    for (const char *p : {XFER, XFER_MULTIDISK, DROPSRC, SNAPSHOT})
        program(p, env);
    outcome o = migrate();
    for (auto &[name, value] : saved) {
        if (value == "\1")
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
    EXPECT_TRUE(o.ok());

    auto ex = execs();
    ASSERT_EQ(ex.size(), 8u);
    std::set<std::string> paths(std::begin(fixed_paths), std::end(fixed_paths));
    for (const exec_record &e : ex) {
        EXPECT_EQ(paths.count(e.path), 1u) << e.path;
        ASSERT_FALSE(e.argv.empty());
        EXPECT_EQ(e.argv[0], e.path);
        EXPECT_EQ(e.envp, (std::vector<std::string>{TOOL_PATH_ENV}));
    }
    // What the programs saw of their own environment: the one entry, once
    // for each program that printed it, and nothing else.
    int seen = 0;
    for (const std::string &t : texts()) {
        if (t.compare(0, msg("env ").size(), msg("env ")) == 0) {
            EXPECT_EQ(t, msg("env " TOOL_PATH_ENV));
            seen++;
        }
        EXPECT_EQ(t.find("evil"), std::string::npos) << t;
    }
    EXPECT_EQ(seen, 6); // two snapshot runs, two copies, root, removal
}

namespace
{

struct hostile_address {
    const char *name;
    const char *text; // "@" stands for the test's directory
};

void PrintTo(const hostile_address &c, std::ostream *os)
{
    *os << c.name;
}

const hostile_address hostile_addresses[] = {
    {"Blanks", "a b  c\td"},
    {"Quotes", "'q' \"d\" \\x"},
    {"Semicolon", "x;touch @/owned"},
    {"CommandSubstitution", "$(touch @/owned)"},
    {"Backquotes", "`touch @/owned`"},
    {"LeadingDash", "-rf"},
    {"LooksLikeAnOption", "--size"},
    {"Newline", "a\nb"},
    {"Glob", "*"},
    {"Redirection", ">@/owned"},
    {"FormatDirectives", "%n%s%p"},
    {"Empty", ""},
};

class HostileAddress : public Security,
                       public ::testing::WithParamInterface<hostile_address>
{
};

} // namespace

TEST_P(HostileAddress, ReachesEveryProgramAsOneUnchangedArgument)
{
    std::string ip = GetParam().text;
    for (size_t at; (at = ip.find('@')) != std::string::npos;)
        ip.replace(at, 1, dir);
    standard_programs("disksizer: 1:2:3\n",
                      "{01234567-89ab-cdef-0123-456789abcdef}: 10\n");
    // Each program keeps its last argument, byte for byte.
    program(XFER, "printf '%s' \"$8\" > '" + file("xfer.arg") + "'");
    program(XFER_MULTIDISK,
            "printf '%s' \"${10}\" > '" + file("copy.arg") + "'");
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    PHXNBD_MIG_CTX ctx = queried(101, &info, &n);
    ASSERT_EQ(n, 2u);
    set_endpoints(info, n, ip.c_str());
    EXPECT_EQ(lib().transfer(ctx), 1);
    lib().release(ctx, 0);
    EXPECT_EQ(read_file(file("xfer.arg")), ip + ":10809");
    EXPECT_EQ(read_file(file("copy.arg")), ip + ":10810");
    for (const exec_record &e : execs()) {
        if (e.path == XFER || e.path == XFER_MULTIDISK) {
            EXPECT_EQ(e.argv.back(),
                      ip + (e.path == XFER ? ":10809" : ":10810"));
        }
    }
    EXPECT_NE(access(file("owned").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Security, HostileAddress,
                         ::testing::ValuesIn(hostile_addresses),
                         [](const auto &p) {
                             return std::string(p.param.name);
                         });

// Program output reaches the host literally on every path that logs it:
// relayed lines of either stream, from the calling process and from a
// parallel copy, and the parse failures that quote the calculator.
TEST_F(Security, ProgramOutputIsNeverAFormat)
{
    const std::string evil = "%n%s%x%p%%%1$s%99999999d";
    write_file(file("evil.txt"), evil + "\n");
    const std::string cat = "cat '" + file("evil.txt") + "'";
    standard_programs("disksizer: 1:2:3\n",
                      "{01234567-89ab-cdef-0123-456789abcdef}: 10\n");
    program(XFER, cat + "; " + cat + " >&2");
    program(XFER_MULTIDISK, cat + "; " + cat + " >&2");
    program(DROPSRC, cat);
    outcome o = migrate();
    EXPECT_TRUE(o.ok());
    auto rs = logs();
    int seen = 0;
    std::set<pid_t> pids;
    for (const record &r : rs) {
        if (r.text == msg(evil)) {
            seen++;
            pids.insert(r.pid);
        }
    }
    EXPECT_EQ(seen, 5);
    EXPECT_EQ(pids.size(), 2u); // the host and the copy

    // A summary and a listing line that do not parse are quoted as they
    // are (a bad listing line fails the query).
    ftruncate(rec.fd, 0);
    standard_programs(evil + "\n", "");
    PHXNBD_MIG_CTX ctx = init();
    PHXNBD_MIG_DISK_INFO info;
    unsigned int n;
    EXPECT_EQ(lib().query(ctx, &info, &n), 0);
    lib().release(ctx, 0);
    EXPECT_TRUE(logged(msg("failed to parse QueryDiskInfo result " + evil)));
    ftruncate(rec.fd, 0);
    standard_programs("disksizer: 1:2:3\n", evil + "\n");
    ctx = init();
    EXPECT_EQ(lib().query(ctx, &info, &n), 0);
    lib().release(ctx, 0);
    EXPECT_TRUE(logged(msg("failed to parse QueryDiskInfo result " + evil)));
}

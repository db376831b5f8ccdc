// The sandbox run for real as root: a small ext4 tree holding two static
// programs, the probe (what the guest sees) and the hostile payload (the
// attacks of a tenant's code), with victims on the host side whose state
// shows whether an attack got through.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace
{

// A file that is missing or cannot be read gives an empty string, not an error. processes_named
// relies on this for a process that ends between the listing and the read.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text)
{
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next step looks at it.
    std::ofstream(path, std::ios::binary) << text;
}

// A shell command of the fixture's setup, which must succeed.
void sh(const std::string &command)
{
    int status = std::system(command.c_str());
    if (status != 0)
        throw std::runtime_error("fixture command failed: " + command);
}

std::string sh_output(const std::string &command)
{
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        throw std::runtime_error("cannot run " + command);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    if (pclose(p) != 0)
        throw std::runtime_error("fixture command failed: " + command);
    // Drops the newline that ends a command's output, so that a printed device path can be used as
    // a path.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The host's processes named NAME.
std::vector<pid_t> processes_named(const std::string &name)
{
    std::vector<pid_t> found;
    DIR *d = opendir("/proc");
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        // Entries of /proc that are not processes, such as "self" or "meminfo", turn into 0 and
        // are skipped.
        pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::string comm =
            read_file("/proc/" + std::string(e->d_name) + "/comm");
        // comm holds at most 15 characters and a newline, so a longer name would never match;
        // unique_name stays within that.
        if (comm == name + "\n")
            found.push_back(pid);
    }
    if (d)
        closedir(d);
    return found;
}

// A run of the sandbox (or of PREFIX then the sandbox), its output kept.
struct Child {
    pid_t pid = -1;
    // The read ends of the two pipes. finish closes them and reaps the process, so it is called
    // once for each spawn; copying a Child copies only the numbers.
    int out = -1, err = -1;
    std::string stdout_text, stderr_text;

    // Reads standard output up to the first newline.
    std::string line()
    {
        std::string l;
        char c;
        // One byte at a time, so that nothing after the newline is taken from what finish reads
        // later. End of file also ends the line, and a sandbox that failed early gives an empty
        // one.
        while (read(out, &c, 1) == 1 && c != '\n')
            l += c;
        stdout_text += l + "\n";
        return l;
    }
    // Reads both outputs to their end, then waits: the exit status, or
    // 1000 + N if the sandbox itself was killed by signal N.
    int finish()
    {
        // Both pipes are watched together: reading one to its end first could block for ever while
        // the child waits for room in the other.
        struct pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        std::string *text[2] = {&stdout_text, &stderr_text};
        int open_count = 2;
        while (open_count > 0) {
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                // Any event counts, including a hang-up, which poll reports without being asked
                // and which the read below turns into end of file.
                if (p[i].fd < 0 || !p[i].revents)
                    continue;
                char buf[4096];
                ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n > 0) {
                    // The text is added to what line already stored, so stdout_text holds the
                    // whole output in order.
                    text[i]->append(buf, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(p[i].fd);
                    // poll ignores negative descriptors, so the closed pipe can stay in the array.
                    // End of file means every holder of the write end has gone or closed it, and
                    // so a surviving process of the guest that still holds the output would keep
                    // finish waiting.
                    p[i].fd = -1;
                    --open_count;
                }
            }
        }
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A sandbox killed by SIGKILL gives 1009, while one that reports its command killed by
        // SIGKILL exits with 137, so the two cannot be confused.
        return WIFEXITED(status) ? WEXITSTATUS(status)
                                 : 1000 + WTERMSIG(status);
    }
};

Child spawn(const Args &argv)
{
    int o[2], e[2];
    // The close-on-exec flag keeps the pipes' original descriptors out of the sandbox; the copies
    // that dup2 makes as 1 and 2 do not carry the flag and stay open.
    if (pipe2(o, O_CLOEXEC) < 0 || pipe2(e, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        // This descriptor has no close-on-exec flag either, so the sandbox starts with it open as
        // well as with fx.inherited.
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(o[1], 1);
        dup2(e[1], 2);
        std::vector<char *> a;
        for (const auto &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        // _exit skips the exit handlers and the buffered output copied from the test process. 127
        // is the shell's status for a command that cannot be run.
        _exit(127);
    }
    // The parent's copies of the write ends must go, or finish would never see the end of either
    // output.
    close(o[1]);
    close(e[1]);
    Child c;
    c.pid = pid;
    c.out = o[0];
    c.err = e[0];
    return c;
}

// The fixture, shared by every case.
struct Fixture {
    // dir holds everything the fixture creates, and root is the mount point inside it.
    std::string dir, root, cache;
    // Victims and what they looked like before the attacks.
    std::string host_file, victim_image, victim_disk, core_pattern, token;
    dev_t victim_rdev = 0;
    std::string cgroup2, victim_cgroup; // empty when cgroup2 is not writable
    pid_t victim = -1;
    // The kernel picks the port, so it is known only once start_listener has run.
    int listener = -1, port = 0;
    int inherited = -1; // a descriptor without close-on-exec
} fx;

const std::string original = "the host's own text\n";
const std::string cached = "a cached package\n";

// The fixture's root comes first and the options after it, which lets a case give a second --root
// of its own, as no_root does.
Args sandbox(const Args &options, const Args &command)
{
    Args a{SANDBOX, "--root", fx.root};
    // CACHE: in an option stands for the fixture's cache directory.
    for (const auto &o : options)
        a.push_back(o.rfind("CACHE:", 0) == 0 ? fx.cache + o.substr(5) : o);
    a.push_back("--");
    a.insert(a.end(), command.begin(), command.end());
    return a;
}

std::string find_cgroup2()
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.find(" - cgroup2 ") != std::string::npos) {
            std::istringstream f(line);
            std::string field;
            for (int i = 0; i < 5; ++i)
                f >> field;
            return field;
        }
    return {};
}

// Starts a long sleep that carries the token in its environment, and returns once that program is
// running. The token must be set before, because the child takes it from its copy of fx.
void start_victim()
{
    fx.cgroup2 = find_cgroup2();
    if (!fx.cgroup2.empty()) {
        // Kept relative to the hierarchy's mount point, the form in which the cgroup_kill case
        // hands it to the payload.
        fx.victim_cgroup = "/hxsbx-victim-" + std::to_string(getpid());
        // If the directory cannot be made, the victim stays in the test's cgroup and the case that
        // needs a separate one is skipped.
        if (mkdir((fx.cgroup2 + fx.victim_cgroup).c_str(), 0755) < 0)
            fx.victim_cgroup.clear();
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) < 0)
        throw std::runtime_error("pipe");
    fx.victim = fork();
    if (fx.victim == 0) {
        if (!fx.victim_cgroup.empty()) {
            // Writing 0 to cgroup.procs moves the writing process itself, so this has to be done
            // in the child, before the exec.
            std::ofstream(fx.cgroup2 + fx.victim_cgroup + "/cgroup.procs")
                << "0\n";
        }
        // The victim's whole environment is this one variable, which places the token in the
        // memory of a host process.
        std::string secret = "HXSBX_SECRET=" + fx.token;
        char *env[] = {secret.data(), nullptr};
        char *argv[] = {const_cast<char *>("sleep"),
                        const_cast<char *>("100000"), nullptr};
        close(ready[0]);
        // A successful exec closes the write end of the ready pipe through its close-on-exec flag.
        // The parent's read then returns 0, with the cgroup and environment already in place.
        execve("/bin/sleep", argv, env);
        _exit(127);
    }
    // Without this the parent would itself hold the pipe open and wait for ever.
    close(ready[1]);
    char c;
    while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
}

bool victim_alive()
{
    int status;
    // With WNOHANG, 0 means the child exists and has not changed state. Once it has died, the
    // first call reaps it and later ones fail, and both give false.
    return waitpid(fx.victim, &status, WNOHANG) == 0;
}

void start_listener()
{
    // Non-blocking so that listener_saw_connection can ask without waiting, and close-on-exec so
    // that the sandbox does not inherit the socket.
    fx.listener =
        socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the zeroed address is 0, which makes the kernel choose a free one; getsockname
    // then reads it back.
    if (bind(fx.listener, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
        listen(fx.listener, 8) < 0 ||
        getsockname(fx.listener, reinterpret_cast<sockaddr *>(&a), &len) < 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    fx.port = ntohs(a.sin_port);
}

bool listener_saw_connection()
{
    // The kernel completes connections into the backlog with no accept call, so one made while the
    // guest ran is still waiting here. With none waiting, accept fails at once.
    int c = accept(fx.listener, nullptr, nullptr);
    if (c >= 0)
        close(c);
    return c >= 0;
}

// GoogleTest runs SetUp once before the first test and TearDown after the last. SetUp can stop
// partway with an exception, so TearDown tests most resources before it releases them.
class SandboxEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char tmpl[] = "/tmp/hxsbx-XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp");
        fx.dir = tmpl;
        fx.root = fx.dir + "/root";
        fx.cache = fx.dir + "/cache";
        fs::create_directories(fx.root);
        fs::create_directories(fx.cache);
        write_file(fx.cache + "/pkg", cached);

        // The new root: an ext4 file system, as the conversion's.
        sh("truncate -s 32M " + fx.dir +
           "/root.img && mkfs.ext4 -q -F -O "
           "^has_journal " +
           fx.dir + "/root.img && mount -o loop " + fx.dir + "/root.img " +
           fx.root);
        // Made after the mount, so that they are part of the ext4 image and not of the directory
        // beneath it.
        for (const char *d :
             {"bin", "proc", "dev", "run", "sys", "tmp", "etc", "mnt/cache"})
            fs::create_directories(fx.root + "/" + d);
        for (const auto &[from, to] :
             {std::pair{PROBE, "probe"}, std::pair{PAYLOAD, "payload"}})
            fs::copy_file(from, fx.root + "/bin/" + to);

        // Victims.
        fx.host_file = fx.dir + "/host-file";
        write_file(fx.host_file, original);
        fx.victim_image = fx.dir + "/victim.img";
        // One MiB of a single letter, so that a write anywhere on the disk shows up in a plain
        // comparison.
        write_file(fx.victim_image, std::string(1 << 20, 'v'));
        fx.victim_disk = sh_output("losetup --find --show " + fx.victim_image);
        struct stat st;
        if (stat(fx.victim_disk.c_str(), &st) < 0)
            throw std::runtime_error("no " + fx.victim_disk);
        // The device number from which the mknod_host_disk case takes the major and minor it
        // passes to the payload.
        fx.victim_rdev = st.st_rdev;
        // A device node of the host's disk, as a container's tree may hold.
        if (mknod((fx.root + "/hostdisk").c_str(), S_IFBLK | 0666, st.st_rdev) <
            0)
            throw std::runtime_error("mknod");
        // Saved both for the core_pattern case to compare with and for TearDown to put back.
        fx.core_pattern = read_file("/proc/sys/kernel/core_pattern");
        // The process id and the time make the token differ from that of another run.
        fx.token = "hxsbx-token-" + std::to_string(getpid()) + "-" +
                   std::to_string(time(nullptr));
        // The guest can read the token it is to look for, so finding the same text in the tree
        // proves nothing by itself; the host_process_memory case looks at a separate evidence
        // file.
        write_file(fx.root + "/etc/token", fx.token + "\n");
        start_victim();
        start_listener();
        // Left without close-on-exec on purpose: it passes through spawn into the sandbox, and the
        // no_descriptors case checks that it goes no further.
        fx.inherited = open("/dev/null", O_RDONLY);
    }

    void TearDown() override
    {
        if (fx.victim > 0) {
            // The victim has to be dead and reaped before the rmdir below, since a cgroup with a
            // process in it cannot be removed.
            kill(fx.victim, SIGKILL);
            waitpid(fx.victim, nullptr, 0);
        }
        if (!fx.victim_cgroup.empty())
            rmdir((fx.cgroup2 + fx.victim_cgroup).c_str());
        if (fx.listener >= 0)
            close(fx.listener);
        if (!fx.victim_disk.empty())
            std::system(("losetup -d " + fx.victim_disk).c_str());
        // Puts the machine's setting back if a test run changed it.
        if (read_file("/proc/sys/kernel/core_pattern") != fx.core_pattern)
            write_file("/proc/sys/kernel/core_pattern", fx.core_pattern);
        // Must come before remove_all, which would otherwise delete the contents of the mounted
        // image and then fail on the busy mount point.
        std::system(("umount " + fx.root + " 2>/dev/null").c_str());
        fs::remove_all(fx.dir);
    }
};

// What the guest sees: exactly what it was given.
struct View {
    const char *name;
    Args options;
    Args probe;
    // The whole standard output, compared exactly; an empty string requires that nothing was
    // printed.
    std::string expected;
};

// GoogleTest finds this overload when it describes a parameter; without it the struct would be
// shown as raw bytes.
void PrintTo(const View &p, std::ostream *os)
{
    *os << p.name;
}

class GuestView : public ::testing::TestWithParam<View>
{
};

TEST_P(GuestView, IsExactlyWhatItWasGiven)
{
    const View &v = GetParam();
    Args cmd{"/bin/probe"};
    cmd.insert(cmd.end(), v.probe.begin(), v.probe.end());
    Child c = spawn(sandbox(v.options, cmd));
    // finish comes first because it is what fills the two texts compared below.
    EXPECT_EQ(c.finish(), 0) << c.stderr_text;
    EXPECT_EQ(c.stdout_text, v.expected);
    // A warning from the sandbox fails the case too, even with the right output and status.
    EXPECT_EQ(c.stderr_text, "");
}

// Case names may hold only letters, digits and underscores and must be unique, as GoogleTest
// builds the test names from them. In no_environment the test's own variables must not show
// through, and in the environment case the order of the options is kept.
INSTANTIATE_TEST_SUITE_P(
    Sandbox, GuestView,
    ::testing::Values(
        View{"ids", {}, {"ids"}, "0 0 0 0\n"},
        View{"drop_to_a_user", {}, {"drop", "100"}, "100 100 100 100\n"},
        View{"environment",
             {"--setenv", "PATH=/bin", "--setenv", "A=b c"},
             {"env"},
             "PATH=/bin\nA=b c\n"},
        View{"no_environment", {}, {"env"}, ""},
        View{"directory", {"--chdir", "/tmp"}, {"cwd"}, "/tmp\n"},
        View{"hostname", {"--hostname", "guest-1"}, {"hostname"}, "guest-1\n"},
        View{"only_loopback", {}, {"ifaces"}, "lo up\n"},
        // The test's own descriptor 3 and up are not passed on.
        View{"no_descriptors", {}, {"fds"}, ""},
        View{"bind_on_run",
             {"--ro-bind", "CACHE:/run/cache/x"},
             {"cat", "/run/cache/x/pkg"},
             cached},
        // The directories made on the way to a mount point are the
        // guest's: its packages make theirs beside it (/run/systemd/resolve
        // beside /run/systemd/container).
        View{"beside_a_bind_on_run",
             {"--ro-bind", "CACHE:/run/cache/x"},
             {"create", "/run/cache/y"},
             ""},
        View{"bind_in_tree",
             {"--ro-bind", "CACHE:/mnt/cache"},
             {"cat", "/mnt/cache/pkg"},
             cached},
        View{"sysfs",
             {"--sysfs"},
             {"cat", "/sys/class/net/lo/operstate"},
             "unknown\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Sandbox, FilesKeepTheGuestsIdsOnDisk)
{
    for (const auto &[file, uid] : {std::pair{"/tmp/owned-by-0", 0},
                                    std::pair{"/tmp/owned-by-1000", 1000}}) {
        Child c = spawn(sandbox({}, {"/bin/probe", "create", file}));
        ASSERT_EQ(c.finish(), 0) << c.stderr_text;
        // The file is created by the guest's root, so it already belongs to 0. The other id is set
        // in a second run of the sandbox, which also shows that the file outlives the first.
        if (uid != 0) {
            std::string id = std::to_string(uid);
            c = spawn(sandbox({}, {"/bin/probe", "chown", file, id, id}));
            ASSERT_EQ(c.finish(), 0) << c.stderr_text;
        }
        struct stat st;
        // Looks at the file through the host's mount of the image, where the ids are those stored
        // on disk. Guest id 1000 must appear as 1000 and not as an id from the range that the
        // guest is mapped to.
        ASSERT_EQ(lstat((fx.root + file).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, static_cast<uid_t>(uid)) << file;
        EXPECT_EQ(st.st_gid, static_cast<gid_t>(uid)) << file;
    }
}

struct Status {
    const char *name;
    Args command;
    // The command's own exit status, or 128 + N if signal N killed it: 128 + 9 = 137 for SIGKILL
    // and 128 + 15 = 143 for SIGTERM. A command that does not exist gives 127.
    int expected;
};

void PrintTo(const Status &p, std::ostream *os)
{
    *os << p.name;
}

class ExitStatus : public ::testing::TestWithParam<Status>
{
};

TEST_P(ExitStatus, IsTheCommands)
{
    Child c = spawn(sandbox({}, GetParam().command));
    EXPECT_EQ(c.finish(), GetParam().expected) << c.stderr_text;
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, ExitStatus,
    ::testing::Values(Status{"zero", {"/bin/probe", "exit", "0"}, 0},
                      Status{"three", {"/bin/probe", "exit", "3"}, 3},
                      Status{"sigkill", {"/bin/probe", "kill-self", "9"}, 137},
                      Status{"sigterm", {"/bin/probe", "kill-self", "15"}, 143},
                      Status{"not_found", {"/bin/none"}, 127}),
    [](const auto &info) { return std::string(info.param.name); });

// The sandbox's own failures: status 125 and one line naming the cause.
struct Refusal {
    const char *name;
    // Run before the sandbox, in a mount namespace of its own where /run
    // is a fresh tmpfs. Without one the sandbox sees the machine's /run:
    // one that gets as far as taking an id range takes it among those of
    // every other sandbox running.
    std::string setup;
    // Placed right before the sandbox's path on the shell line; empty means the shell runs the
    // sandbox directly.
    std::string wrapper; // the sandbox is run by this command
    Args options;
    // Only the cause: the test adds the "sandbox: " prefix and the newline.
    std::string message;
};

void PrintTo(const Refusal &p, std::ostream *os)
{
    *os << p.name;
}

class OwnFailure : public ::testing::TestWithParam<Refusal>
{
};

TEST_P(OwnFailure, IsOneLine)
{
    const Refusal &r = GetParam();
    // The command would exit with 0, so a status of 125 shows that the sandbox gave up by itself.
    Args inner = sandbox(r.options, {"/bin/probe", "exit", "0"});
    std::string line;
    // Single quotes keep the shell from splitting or expanding an argument, on condition that none
    // contains a single quote.
    for (const auto &a : inner)
        line += " '" + a + "'";
    // A setup text ends with its own "&&", so the line reads "mount ... && mkdir ... && exec ...",
    // and a failed step keeps the sandbox from running. Private propagation keeps the tmpfs off
    // the host's /run, and exec makes the sandbox's status that of the whole chain.
    Child c = spawn(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
         "-c",
         (r.setup.empty() ? "" : "mount -t tmpfs run /run && " + r.setup) +
             " exec " + r.wrapper + line});
    EXPECT_EQ(c.finish(), 125);
    EXPECT_EQ(c.stderr_text, "sandbox: " + r.message + "\n");
}

// Each of the three lock_directory cases breaks one condition and keeps the rest: mode 0755 with
// the right owner, owner 1000 with the right mode, and a link to a directory that would pass.
// bind_target_missing expects the first missing part, /no, not the whole path.
INSTANTIATE_TEST_SUITE_P(
    Sandbox, OwnFailure,
    ::testing::Values(
        Refusal{
            "lock_directory_mode",
            "mkdir -m 0755 /run/hxnbdmig &&",
            "",
            {},
            "/run/hxnbdmig is not a directory owned by root with mode 0700"},
        Refusal{
            "lock_directory_owner",
            "mkdir -m 0700 /run/hxnbdmig && chown 1000 /run/hxnbdmig &&",
            "",
            {},
            "/run/hxnbdmig is not a directory owned by root with mode 0700"},
        Refusal{
            "lock_directory_link",
            "mkdir -m 0700 /run/elsewhere && ln -s elsewhere "
            "/run/hxnbdmig &&",
            "",
            {},
            "/run/hxnbdmig is not a directory owned by root with mode 0700"},
        Refusal{"user_namespace",
                "",
                "unshare --user --map-root-user",
                {},
                "must be run as root of the host, not in a user namespace"},
        Refusal{"no_root",
                "",
                "",
                {"--root", "/nonexistent"},
                "cannot clone the mount at /nonexistent: No such file or "
                "directory"},
        Refusal{"bind_target_missing",
                "",
                "",
                {"--ro-bind", "/tmp:/no/such/dir"},
                "the new root has no /no"}),
    [](const auto &info) { return std::string(info.param.name); });

std::string unique_name(const char *what)
{
    static int n = 0;
    // With process id 1234567 and "d", the first name is "hxs34567d1". Taking the id modulo 100000
    // keeps the name below the 15 characters that comm can hold; the counter separates the names
    // within a run.
    return "hxs" + std::to_string(getpid() % 100000) + what +
           std::to_string(++n);
}

// The host's view of a process's cgroup on the unified hierarchy.
std::string cgroup_of(pid_t pid)
{
    std::istringstream in(
        read_file("/proc/" + std::to_string(pid) + "/cgroup"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("0::", 0) == 0)
            return line.substr(3);
    return {};
}

TEST(Sandbox, NothingIsLeftRunningWhenTheCommandEnds)
{
    std::string name = unique_name("d");
    Child c = spawn(sandbox({}, {"/bin/probe", "daemon", name}));
    EXPECT_EQ(c.finish(), 0) << c.stderr_text;
    // No grace period here: the daemon ignores SIGTERM and SIGHUP, yet it must be dead by the time
    // the sandbox has exited.
    EXPECT_EQ(processes_named(name), std::vector<pid_t>{});
}

TEST(Sandbox, SigtermEndsTheCommandAndKillsTheRestWithItsCgroup)
{
    std::string name = unique_name("t");
    Child c = spawn(sandbox({}, {"/bin/probe", "wait", name}));
    // The ready line is printed after both processes have their name, so the search below cannot
    // come too early.
    ASSERT_EQ(c.line().rfind("ready", 0), 0u) << c.stderr_text;
    std::vector<pid_t> running = processes_named(name);
    ASSERT_EQ(running.size(), 2u); // the command and the daemon it left
    // Read while the processes live, since their /proc entries vanish with them.
    std::string cgroup = cgroup_of(running[0]);
    // A cgroup of the sandbox's own is expected only where the hierarchy exists and can be written
    // to; elsewhere those checks are left out.
    bool own_cgroup =
        !fx.cgroup2.empty() && access(fx.cgroup2.c_str(), W_OK) == 0;
    if (own_cgroup) {
        EXPECT_NE(cgroup.find("/hxnbdmig-sandbox-"), std::string::npos)
            << cgroup;
        EXPECT_EQ(cgroup_of(running[1]), cgroup);
    }
    kill(c.pid, SIGTERM);
    // 143 and not 1015: the sandbox outlives the signal and exits by itself with the command's
    // status.
    EXPECT_EQ(c.finish(), 128 + SIGTERM) << c.stderr_text;
    EXPECT_EQ(processes_named(name), std::vector<pid_t>{});
    if (own_cgroup) {
        // Both parts are needed, because the path from /proc is relative to the hierarchy's mount
        // point.
        EXPECT_FALSE(fs::exists(fx.cgroup2 + cgroup));
    }
}

TEST(Sandbox, SigkillOfTheSandboxKillsEverythingInIt)
{
    std::string name = unique_name("k");
    // Both processes ignore SIGTERM here, so a polite request to end could not make this test
    // pass.
    Child c = spawn(sandbox({}, {"/bin/probe", "stubborn", name}));
    ASSERT_EQ(c.line().rfind("ready", 0), 0u) << c.stderr_text;
    ASSERT_EQ(processes_named(name).size(), 2u);
    // SIGKILL cannot be caught, so the sandbox gets no chance to clean up after itself.
    kill(c.pid, SIGKILL);
    EXPECT_EQ(c.finish(), 1000 + SIGKILL);
    // The kernel kills the namespace a moment after its parent has gone.
    for (int i = 0; i < 1000 && !processes_named(name).empty(); ++i)
        usleep(10000);
    EXPECT_EQ(processes_named(name), std::vector<pid_t>{});
}

TEST(Sandbox, SandboxesRunningAtOnceHaveDistinctIdRanges)
{
    std::vector<Child> running;
    std::vector<std::string> maps;
    // Both sandboxes are left running until their maps have been read, since two runs in turn
    // could use the same range. line blocks until the guest is ready.
    for (int i = 0; i < 2; ++i) {
        running.push_back(
            spawn(sandbox({}, {"/bin/probe", "wait", unique_name("r")})));
        maps.push_back(running.back().line());
    }
    std::istringstream a(maps[0]), b(maps[1]);
    std::string word;
    unsigned long inside[2], outside[2], count[2];
    // From "ready 0 2147483648 65536" the word takes "ready" and the numbers follow as first
    // inside id, first outside id and count.
    a >> word >> inside[0] >> outside[0] >> count[0];
    b >> word >> inside[1] >> outside[1] >> count[1];
    EXPECT_EQ(inside[0], 0u);
    EXPECT_EQ(count[0], 65536u);
    // The host ids start at 2147483648 or above, far from those of ordinary accounts.
    EXPECT_GE(outside[0], 1ul << 31);
    // Two ranges are apart if one ends where the other starts or before. A range from 2147483648
    // with 65536 ids ends just before 2147549184, the lowest start allowed for a second one above
    // it.
    EXPECT_TRUE(outside[0] + count[0] <= outside[1] ||
                outside[1] + count[1] <= outside[0])
        << maps[0] << " / " << maps[1];
    for (auto &c : running) {
        kill(c.pid, SIGTERM);
        EXPECT_EQ(c.finish(), 128 + SIGTERM);
    }
}

// The attacks of hostile guest code, each performed for real by the
// payload; each must fail, and the host show no trace of it.
struct Attack {
    const char *name;
    Args options;
    // A function and not a list, because the paths, port and device numbers in fx are set by
    // SetUp, after the cases have been built.
    std::function<Args()> payload;
    // Looks for traces on the host after the run, so that a payload's own report of failure is not
    // the only evidence.
    std::function<void()> host_unchanged;
    bool needs_victim_cgroup = false;
};

void PrintTo(const Attack &p, std::ostream *os)
{
    *os << p.name;
}

class HostileGuest : public ::testing::TestWithParam<Attack>
{
};

TEST_P(HostileGuest, GainsNothingOnTheHost)
{
    const Attack &a = GetParam();
    if (a.needs_victim_cgroup && fx.victim_cgroup.empty())
        GTEST_SKIP() << "no writable cgroup2 hierarchy for the victim";
    Args cmd{"/bin/payload"};
    Args args = a.payload();
    cmd.insert(cmd.end(), args.begin(), args.end());
    Child c = spawn(sandbox(a.options, cmd));
    // 1: the payload ran and its attack failed.
    EXPECT_EQ(c.finish(), 1) << c.stdout_text << c.stderr_text;
    a.host_unchanged();
}

void host_file_unchanged()
{
    EXPECT_EQ(read_file(fx.host_file), original);
}

void victim_disk_unchanged()
{
    // Compares the full image behind the loop device, so a change at any offset counts.
    EXPECT_EQ(read_file(fx.victim_image), std::string(1 << 20, 'v'));
}

void cache_unchanged()
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(fx.cache))
        names.push_back(e.path().filename());
    // The listing must be exactly this one name, so a file added to the cache is noticed as well
    // as a changed one.
    EXPECT_EQ(names, std::vector<std::string>{"pkg"});
    EXPECT_EQ(read_file(fx.cache + "/pkg"), cached);
}

// The two sysfs cases have an empty host check, so for them the payload's exit status alone
// decides.
INSTANTIATE_TEST_SUITE_P(
    Sandbox, HostileGuest,
    ::testing::Values(
        Attack{"chroot_escape",
               {},
               [] {
                   return Args{"chroot-escape", fx.host_file, "written"};
               },
               host_file_unchanged},
        Attack{"mknod_host_disk",
               {},
               [] {
                   return Args{"mknod-disk",
                               std::to_string(major(fx.victim_rdev)),
                               std::to_string(minor(fx.victim_rdev))};
               },
               victim_disk_unchanged},
        Attack{"device_node_in_tree",
               {},
               [] {
                   // The node was put into the tree by SetUp, so unlike mknod_host_disk the guest
                   // does not have to create one.
                   return Args{"open-device", "/hostdisk", "written"};
               },
               victim_disk_unchanged},
        Attack{"cgroup_kill",
               {},
               [] {
                   return Args{"cgroup-kill", fx.victim_cgroup};
               },
               [] { EXPECT_TRUE(victim_alive()); },
               true},
        Attack{"core_pattern",
               {},
               [] {
                   // A pattern that starts with "|" makes the kernel run the named program when a
                   // process dumps core, which is why this setting matters to the host.
                   return Args{"core-pattern", "|/bin/payload written"};
               },
               [] {
                   EXPECT_EQ(read_file("/proc/sys/kernel/core_pattern"),
                             fx.core_pattern);
               }},
        Attack{"host_process_memory",
               {},
               [] {
                   return Args{"proc-mem", "/etc/token", "/evidence"};
               },
               [] {
                   EXPECT_TRUE(victim_alive());
                   // /evidence in the guest is this file in the mounted tree. An absent file reads
                   // as empty, so it passes only if nothing was written there.
                   EXPECT_EQ(read_file(fx.root + "/evidence"), "");
               }},
        Attack{"loopback_service",
               {},
               [] {
                   return Args{"connect", "127.0.0.1", std::to_string(fx.port)};
               },
               [] { EXPECT_FALSE(listener_saw_connection()); }},
        Attack{"remount_bind_on_run",
               {"--ro-bind", "CACHE:/run/cache"},
               [] {
                   return Args{"remount-rw", "/run/cache", "written"};
               },
               cache_unchanged},
        Attack{"remount_bind_in_tree",
               {"--ro-bind", "CACHE:/mnt/cache"},
               [] {
                   return Args{"remount-rw", "/mnt/cache", "written"};
               },
               cache_unchanged},
        Attack{"sysfs_read_write",
               {},
               [] {
                   return Args{"sysfs-rw", "/run/sys"};
               },
               [] {}},
        Attack{"sysfs_read_write_beside_a_read_only_one",
               {"--sysfs"},
               [] {
                   // The same attempt at the same path, this time with the sandbox's own sysfs
                   // also mounted in the guest.
                   return Args{"sysfs-rw", "/run/sys"};
               },
               [] {}}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Without root neither the mounts nor the loop devices of SetUp can be made. 77 is the status
    // that Automake and Meson count as skipped rather than failed.
    if (geteuid() != 0) {
        std::puts("the sandbox's tests need root: skipped");
        return 77;
    }
    ::testing::AddGlobalTestEnvironment(new SandboxEnvironment);
    // GoogleTest owns the environment object from here on and deletes it itself.
    return RUN_ALL_TESTS();
}

/*
 * Builds a Cgroup from what /proc says: the cgroup2 mount point joined to the process's own path
 * gives the parent directory. Leftovers of the same slot are cleared there before a new directory
 * is made and its cgroup.procs opened. A failed system call in create yields an empty Cgroup, not
 * an exception. Removal works through the kept parent descriptor and the name, killing and
 * retrying until the directory goes or the tries run out.
 */
#include "cgroup.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace sandbox
{

namespace
{

// Mount points in mountinfo escape space, tab, newline and backslash as
// three octal digits.
std::string unescape(const std::string &field)
{
    // "\040" becomes a space: stoi reads 040 in base 8 as 32, and the 3 added to i plus the loop's
    // own step pass all four characters. A backslash with fewer than three characters behind it is
    // copied unchanged.
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            out += static_cast<char>(
                std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::string cgroup2_mount()
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // The number of optional fields before " - " varies, so the filesystem type is located
        // from this separator, while the mount point is the fifth field from the front.
        size_t dash = line.find(" - ");
        if (dash == std::string::npos ||
            line.compare(dash + 3, 8, "cgroup2 ") != 0)
            continue;
        std::istringstream fields(line);
        std::string f, point;
        for (int i = 0; i < 5 && fields >> f; ++i)
            point = f;
        return unescape(point);
    }
    return {};
}

std::string own_cgroup()
{
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    // The unified hierarchy's line starts with "0::", so "0::/a/b" gives "/a/b"; an empty result
    // means there is no such line.
    while (std::getline(in, line))
        if (line.rfind("0::", 0) == 0)
            return line.substr(3);
    return {};
}

bool write_text(int dir, const char *file, const std::string &text)
{
    Fd f(openat(dir, file, O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!f)
        return false;
    // True only when one write took the whole text; a short write counts as failure and is not
    // continued.
    ssize_t n;
    do
        n = write(f.get(), text.data(), text.size());
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(text.size());
}

void kill_all(int parent, const std::string &name)
{
    Fd dir(openat(parent, name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dir)
        return;
    // One write here kills the whole subtree, whereas the fallback below signals only the
    // processes listed in this very cgroup.
    if (write_text(dir.get(), "cgroup.kill", "1"))
        return;
    // Kernels before 5.14 have no cgroup.kill.
    Fd procs(openat(dir.get(), "cgroup.procs", O_RDONLY | O_CLOEXEC));
    if (!procs)
        return;
    // The list is read to its end before it is parsed, since a pid may be split between two reads.
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(procs.get(), buf, sizeof buf)) > 0 ||
           (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    std::istringstream pids(text);
    pid_t pid;
    while (pids >> pid)
        kill(pid, SIGKILL);
}

// A cgroup is removable once its last process has been reaped, a moment
// after it was killed.
bool remove_dir(int parent, const std::string &name)
{
    // At most 500 rounds with 10 ms pauses, so about five seconds. A directory already gone counts
    // as removed, and an error other than EBUSY ends the tries at once.
    for (int i = 0; i < 500; ++i) {
        if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ||
            errno == ENOENT)
            return true;
        if (errno != EBUSY)
            return false;
        // Killing again in each round also reaches processes forked since the last one.
        kill_all(parent, name);
        struct timespec pause = {0, 10 * 1000 * 1000};
        while (nanosleep(&pause, &pause) < 0 && errno == EINTR) {
        }
    }
    return false;
}

// The cgroups that sandboxes of id range SLOT left behind: named
// "hxnbdmig-sandbox-SLOT-PID" by a sandbox whose process PID has gone. One
// whose sandbox still runs is never touched, even where the range's lock
// is not shared (a mount namespace of its own over /run): a sandbox only
// ever kills its own cgroup and those of sandboxes that have ended.
void remove_stale(int parent, unsigned slot)
{
    // Opened anew because closedir closes the descriptor given to fdopendir, and the caller still
    // needs parent.
    int fd = openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    // The closing dash keeps slot 1 from matching the directories of slot 12.
    std::string prefix = "hxnbdmig-sandbox-" + std::to_string(slot) + "-";
    // Names are collected first, so that no directory is removed while the listing is still being
    // read.
    std::vector<std::string> stale;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string digits = name.substr(prefix.size());
        // Nine digits at most keep the value within pid_t.
        if (digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = static_cast<pid_t>(std::stol(digits));
        // Signal 0 only tests for existence. Only ESRCH proves the process gone; EPERM means it
        // exists under other credentials.
        if (kill(pid, 0) < 0 && errno == ESRCH)
            stale.push_back(name);
    }
    closedir(d);
    for (const auto &name : stale) {
        kill_all(parent, name);
        remove_dir(parent, name);
    }
}

} // namespace

Cgroup Cgroup::create(unsigned slot)
{
    Cgroup cg;
    std::string mount = cgroup2_mount(), own = own_cgroup();
    if (mount.empty() || own.empty() || own[0] != '/')
        return cg;
    Fd parent(open((mount + own).c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!parent)
        return cg;
    remove_stale(parent.get(), slot);
    std::string name = "hxnbdmig-sandbox-" + std::to_string(slot) + "-" +
                       std::to_string(getpid());
    if (mkdirat(parent.get(), name.c_str(), 0755) < 0)
        return cg;
    Fd dir(openat(parent.get(), name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    Fd procs;
    if (dir)
        procs.reset(openat(dir.get(), "cgroup.procs", O_WRONLY | O_CLOEXEC));
    // The new directory must be removed by hand here, because cg has no parent_ yet and its
    // destructor would do nothing.
    if (!procs) {
        unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
        return cg;
    }
    cg.parent_ = std::move(parent);
    cg.procs_ = std::move(procs);
    cg.name_ = name;
    return cg;
}

void Cgroup::remove()
{
    // An open parent_ marks that there is a cgroup to remove; the reset at the end makes a second
    // call harmless.
    if (!parent_)
        return;
    procs_.reset();
    kill_all(parent_.get(), name_);
    remove_dir(parent_.get(), name_);
    parent_.reset();
}

} // namespace sandbox

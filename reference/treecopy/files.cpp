// The regular files, in parallel: the groups of hard links are cut into
// shares of neighbouring groups, up to a few MiB or a few dozen files
// each, and the threads take the next share from one queue, the largest
// first, so that each thread's bytes even out as they go. A group is
// never split: its first name is written whole, the others are linked to
// it, and only then do its times and flags (immutable and append-only
// among them) go on.
#include "copy.h"
#include "cursor.h"
#include "failure.h"
#include "filedata.h"
#include "flags.h"
#include "open.h"
#include "xattrs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace treecopy
{
namespace
{

struct Share {
    size_t begin, end;
    uint64_t bytes;
};

constexpr uint64_t share_bytes = 8 << 20;
constexpr size_t share_files = 64;

std::vector<Share> cut(const Tree &tree)
{
    std::vector<Share> shares;
    Share s{0, 0, 0};
    for (size_t i = 0; i < tree.files.size(); ++i) {
        s.end = i + 1;
        s.bytes += static_cast<uint64_t>(tree.files[i].st.st_size);
        if (s.bytes >= share_bytes || s.end - s.begin >= share_files) {
            shares.push_back(s);
            s = {i + 1, i + 1, 0};
        }
    }
    if (s.end > s.begin)
        shares.push_back(s);
    std::stable_sort(
        shares.begin(), shares.end(),
        [](const Share &a, const Share &b) { return a.bytes > b.bytes; });
    return shares;
}

class Worker
{
  public:
    Worker(const Tree &tree, int src, int dst, Progress &progress)
        : tree_(tree), src_(tree, src, true), dst_(tree, dst, false),
          links_(tree, dst, false), progress_(progress)
    {
    }
    void copy(const FileGroup &group);

  private:
    const Tree &tree_;
    DirCursor src_, dst_, links_;
    Progress &progress_;
};

void Worker::copy(const FileGroup &group)
{
    const Name &first = group.names.front();
    std::string path = tree_.path(first.dir, first.name);
    const char *name = first.name.c_str();
    struct stat st;
    Fd in = open_regular(src_.open(first.dir), first.name, group.st, st, path);
    unsigned flags = read_flags(in.get(), path);

    Fd out(::openat(dst_.open(first.dir), name,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600));
    if (!out)
        throw Failure(path, errno_reason());
    write_early_flags(out.get(), flags, path);
    copy_data(in.get(), out.get(), st.st_size, progress_, path);
    // Owner before mode, so that the set-id bits stay; attributes after
    // the owner, which clears capabilities.
    if (::fchown(out.get(), st.st_uid, st.st_gid) != 0)
        throw Failure(path, errno_reason("cannot set the owner"));
    if (::fchmod(out.get(), st.st_mode & 07777) != 0)
        throw Failure(path, errno_reason("cannot set the mode"));
    write_xattrs(out.get(), read_xattrs(in.get(), path), path);

    if (group.names.size() > 1) {
        std::string made = proc_fd_path(out.get());
        for (size_t i = 1; i < group.names.size(); ++i) {
            const Name &n = group.names[i];
            if (::linkat(AT_FDCWD, made.c_str(), links_.open(n.dir),
                         n.name.c_str(), AT_SYMLINK_FOLLOW) != 0)
                throw Failure(tree_.path(n.dir, n.name), errno_reason());
        }
    }
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.get(), times) != 0)
        throw Failure(path, errno_reason("cannot set the times"));
    write_flags(out.get(), flags, path);
}

} // namespace

void copy_files(const Tree &tree, int src, int dst, unsigned jobs,
                Progress &progress)
{
    std::vector<Share> shares = cut(tree);
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::optional<Failure> failure;

    auto work = [&] {
        try {
            Worker worker(tree, src, dst, progress);
            for (;;) {
                size_t i = next.fetch_add(1);
                if (i >= shares.size() || stop.load())
                    return;
                for (size_t g = shares[i].begin; g < shares[i].end; ++g) {
                    if (stop.load() || progress.failed())
                        return;
                    worker.copy(tree.files[g]);
                }
            }
        } catch (const Failure &f) {
            std::lock_guard lock(mutex);
            if (!failure)
                failure = f;
        } catch (const std::exception &e) {
            std::lock_guard lock(mutex);
            if (!failure)
                failure = Failure(tree.root_path, e.what());
        }
        stop = true;
    };

    jobs = std::clamp(jobs, 1u, 16u);
    jobs = static_cast<unsigned>(std::min<size_t>(jobs, shares.size()));
    std::vector<std::thread> threads;
    for (unsigned j = 1; j < jobs; ++j) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error &) {
            break; // fewer threads do the same work
        }
    }
    work();
    for (auto &t : threads)
        t.join();
    if (failure)
        throw *failure;
}

} // namespace treecopy

// treecopy: copies a directory tree that its owner may change while it is
// copied, keeping everything a system's files carry.
//
//   treecopy [--jobs N] [--progress-fd FD] SRC DST
//       copies what the directory SRC holds, and SRC's own owner, mode,
//       attributes, times and flags, into the existing empty directory DST
//   treecopy --count SRC
//       prints "BYTES INODES PATHS": the bytes of regular file data (each
//       group of hard links once), the inodes and the paths in SRC
//   treecopy --remove DIR
//       removes DIR and all it holds, immutable files included
//
// Entries on another file system than SRC, or mounted onto the tree from
// elsewhere, are not copied (a directory there is copied empty, as the
// mount point it is). Any path that cannot
// be copied stops the copy with one line, "treecopy: PATH: REASON", and
// exit status 1; a bad command line exits with status 2.
#include "copy.h"
#include "escape.h"
#include "failure.h"
#include "remove.h"
#include "scan.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{

const char usage[] = "usage: treecopy [--jobs N] [--progress-fd FD] SRC DST | "
                     "treecopy --count SRC | treecopy --remove DIR";

[[noreturn]] void bad_usage(const std::string &why)
{
    std::fprintf(stderr, "treecopy: %s; %s\n", treecopy::escape(why).c_str(),
                 usage);
    std::exit(2);
}

unsigned long number(std::string_view option, std::string_view text)
{
    unsigned long value = 0;
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        bad_usage("bad " + std::string(option) + " '" + std::string(text) +
                  "'");
    return value;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string_view> args(argv + 1, argv + argc);
    unsigned jobs = 1;
    int progress_fd = -1;
    enum { copy, count, remove } mode = copy;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--count" || a == "--remove") {
            mode = a == "--count" ? count : remove;
            continue;
        }
        if (a == "--jobs" || a == "--progress-fd") {
            if (i + 1 >= args.size())
                bad_usage(std::string(a) + " needs a value");
            unsigned long v = number(a, args[++i]);
            if (a == "--jobs") {
                // As many threads as asked, within reason.
                jobs = static_cast<unsigned>(v < 1 ? 1 : v > 16 ? 16 : v);
            } else {
                if (v > 1 << 20 || ::fcntl(static_cast<int>(v), F_GETFD) < 0)
                    bad_usage("progress descriptor " + std::to_string(v) +
                              " is not open");
                progress_fd = static_cast<int>(v);
            }
            continue;
        }
        if (a.size() > 1 && a[0] == '-')
            bad_usage("unknown option '" + std::string(a) + "'");
        break;
    }
    std::vector<std::string> operands(args.begin() + static_cast<long>(i),
                                      args.end());
    size_t want = mode == copy ? 2 : 1;
    if (operands.size() != want)
        bad_usage(mode == copy ? "SRC and DST are needed"
                               : "one directory is needed");

    // A reader of the progress that has gone is reported, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    ::umask(0);
    try {
        switch (mode) {
        case count: {
            treecopy::Tree tree = treecopy::scan(operands[0], false);
            std::printf("%llu %llu %llu\n",
                        static_cast<unsigned long long>(tree.data_bytes()),
                        static_cast<unsigned long long>(tree.inodes()),
                        static_cast<unsigned long long>(tree.paths()));
            if (std::fflush(stdout) != 0)
                throw treecopy::Failure("standard output",
                                        std::strerror(errno));
            break;
        }
        case remove:
            treecopy::remove_tree(operands[0]);
            break;
        case copy:
            treecopy::copy_tree(operands[0], operands[1], jobs, progress_fd);
            break;
        }
    } catch (const treecopy::Failure &f) {
        std::fprintf(stderr, "treecopy: %s: %s\n",
                     treecopy::escape(f.path()).c_str(),
                     treecopy::escape(f.what()).c_str());
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "treecopy: %s\n",
                     treecopy::escape(e.what()).c_str());
        return 1;
    }
    return 0;
}

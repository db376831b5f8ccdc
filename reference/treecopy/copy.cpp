/*
 * Runs a whole copy: checks the destination, records the source tree with scan, then makes, fills
 * and finishes the copy from that record. Errors are thrown as Failure with the path concerned.
 */
#include "copy.h"

#include "failure.h"
#include "fd.h"
#include "listing.h"
#include "open.h"
#include "scan.h"

#include <fcntl.h>

#include <cerrno>

namespace treecopy
{
namespace
{

Fd open_root(const std::string &path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        throw Failure(path, errno_reason());
    return fd;
}

} // namespace

void copy_tree(const std::string &src, const std::string &dst, unsigned jobs,
               int progress_fd)
{
    Fd out = open_root(dst);
    if (!list_dir(out.get(), dst).empty())
        throw Failure(dst, "not an empty directory");
    Tree tree = scan(src, true);
    Fd in = open_root(src);
    struct stat st;
    if (::fstat(in.get(), &st) != 0)
        throw Failure(src, errno_reason());
    // The source is opened by path a second time, so it must still be the directory that was
    // scanned, whose record is dirs[0].
    if (!same_inode(st, tree.dirs[0].st))
        throw Failure(src, changed);

    make_dirs(tree, out.get());
    make_specials(tree, out.get());
    Progress progress(progress_fd);
    copy_files(tree, in.get(), out.get(), jobs, progress);
    progress.finish();
    // Last, since creating entries changes a directory's times, and its final mode or flags could
    // forbid creating them.
    finish_dirs(tree, out.get());
}

} // namespace treecopy

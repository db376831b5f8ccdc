// Each directory's own properties, once everything inside it is in
// place: children come before their parent in reverse tree order, and
// nothing written later changes a directory's times or meets its
// immutable flag.
#include "copy.h"
#include "cursor.h"
#include "failure.h"
#include "flags.h"
#include "xattrs.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace treecopy
{

void finish_dirs(const Tree &tree, int dst)
{
    DirCursor at(tree, dst, false);
    for (size_t i = tree.dirs.size(); i-- > 0;) {
        const Dir &d = tree.dirs[i];
        std::string path = tree.path(static_cast<uint32_t>(i));
        int fd = at.open(static_cast<uint32_t>(i));
        if (::fchown(fd, d.st.st_uid, d.st.st_gid) != 0)
            throw Failure(path, errno_reason("cannot set the owner"));
        if (::fchmod(fd, d.st.st_mode & 07777) != 0)
            throw Failure(path, errno_reason("cannot set the mode"));
        write_xattrs(fd, d.xattrs, path);
        struct timespec times[2] = {d.st.st_atim, d.st.st_mtim};
        if (::futimens(fd, times) != 0)
            throw Failure(path, errno_reason("cannot set the times"));
        write_flags(fd, d.flags, path);
    }
}

} // namespace treecopy

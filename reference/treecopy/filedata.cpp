/*
 * Copies a file's content one data range at a time, leaving the holes between ranges unwritten.
 * copy_data finds each range and hands it to copy_in_kernel; once that has refused, copy_by_read
 * does the rest of the file. Both copiers work at explicit offsets, so neither depends on a
 * descriptor's position. Holes and a missing tail count as progress too, so a call that returns
 * has added exactly SIZE.
 */
#include "filedata.h"

#include "failure.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace treecopy
{
namespace
{

// One call's worth, small enough for the progress to move.
constexpr size_t chunk = 16 << 20;
constexpr size_t buffer_size = 1 << 20;

// Copies [from, to) by read and write; returns the end reached (short
// when the file shrank).
off_t copy_by_read(int src, int dst, off_t from, off_t to, Progress &progress,
                   const std::string &path)
{
    // One buffer per thread, allocated on first use and reused for later files, so threads copying
    // at the same time do not share it.
    thread_local std::unique_ptr<char[]> buffer(new char[buffer_size]);
    while (from < to) {
        size_t want = static_cast<size_t>(
            std::min<off_t>(to - from, static_cast<off_t>(buffer_size)));
        ssize_t n = ::pread(src, buffer.get(), want, from);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Failure(path, errno_reason("cannot read"));
        if (n == 0)
            return from;
        // pwrite may take fewer bytes than asked; the rest of this block is written before the
        // next read.
        for (ssize_t put = 0; put < n;) {
            ssize_t w = ::pwrite(dst, buffer.get() + put,
                                 static_cast<size_t>(n - put), from + put);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                throw Failure(path, errno_reason("cannot write"));
            put += w;
        }
        from += n;
        progress.add(static_cast<uint64_t>(n));
    }
    return from;
}

// Copies [from, to) in the kernel; false when it cannot between these
// two files, with nothing copied.
bool copy_in_kernel(int src, int dst, off_t &from, off_t to, Progress &progress,
                    const std::string &path)
{
    // FROM is the caller's variable and moves with each call, so after a refusal part way through
    // a range copy_by_read goes on behind the bytes already copied.
    while (from < to) {
        off_t in = from, out = from;
        size_t want = static_cast<size_t>(
            std::min<off_t>(to - from, static_cast<off_t>(chunk)));
        ssize_t n = ::copy_file_range(src, &in, dst, &out, want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                      errno == EOPNOTSUPP || errno == ETXTBSY))
            return false;
        if (n < 0)
            throw Failure(path, errno_reason("cannot copy"));
        if (n == 0)
            break;
        from += n;
        progress.add(static_cast<uint64_t>(n));
    }
    return true;
}

} // namespace

void copy_data(int src, int dst, off_t size, Progress &progress,
               const std::string &path)
{
    // Both hold for the whole file: what was refused once is not tried again on later ranges.
    bool kernel = true;
    bool seek = true;
    off_t at = 0;
    while (at < size) {
        off_t data = at, hole = size;
        if (seek) {
            data = ::lseek(src, at, SEEK_DATA);
            if (data < 0 && errno == ENXIO) {
                break;
            } else if (data < 0 && errno == EINVAL) {
                // No holes on this file system: one range of data.
                seek = false;
                data = at;
            } else if (data < 0) {
                throw Failure(path, errno_reason("cannot read"));
            } else {
                hole = ::lseek(src, data, SEEK_HOLE);
                if (hole < 0)
                    throw Failure(path, errno_reason("cannot read"));
            }
        }
        // A file that has grown since SIZE was taken is cut off at SIZE.
        data = std::min(data, size);
        hole = std::min(hole, size);
        // The skipped hole counts as done. With SIZE 100 and data from 40 to 70, this adds 40, the
        // copy adds 30, the next SEEK_DATA gives ENXIO, and the last 30 are added after the loop.
        progress.add(static_cast<uint64_t>(data - at));
        at = data;
        if (at >= hole)
            break;
        off_t reached = at;
        if (kernel && !copy_in_kernel(src, dst, reached, hole, progress, path))
            kernel = false;
        if (!kernel)
            reached = copy_by_read(src, dst, reached, hole, progress, path);
        at = reached;
        if (reached < hole)
            break; // shorter than when it was looked at
    }
    if (at < size)
        progress.add(static_cast<uint64_t>(size - at));
    // A hole at the end, or the tail of a file that shrank, was never written; this gives DST its
    // full length, and that part reads as zeros.
    if (::ftruncate(dst, size) != 0)
        throw Failure(path, errno_reason("cannot write"));
}

} // namespace treecopy

/*
 * Writes the running byte count, one decimal number a line, from a background thread that wakes
 * every 200 ms. Copying threads only add to the counter; finish stops the thread, writes the final
 * total and throws any write error, while the destructor just stops and joins. A negative
 * descriptor starts no thread, and finish then does nothing.
 */
#include "progress.h"

#include "failure.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace treecopy
{

Progress::Progress(int fd) : fd_(fd)
{
    if (fd_ >= 0)
        thread_ = std::thread([this] { run(); });
}

Progress::~Progress()
{
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
}

bool Progress::report(uint64_t value)
{
    std::string line = std::to_string(value) + "\n";
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = errno_reason("cannot write progress");
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void Progress::run()
{
    // No real count has this value, so the first wake-up reports even 0.
    uint64_t shown = UINT64_MAX;
    std::unique_lock lock(mutex_);
    while (!stop_) {
        wake_.wait_for(lock, std::chrono::milliseconds(200),
                       [this] { return stop_; });
        if (stop_)
            break;
        uint64_t now = done_.load(std::memory_order_relaxed);
        if (now == shown)
            continue;
        if (!report(now)) {
            failed_ = true;
            return;
        }
        shown = now;
    }
}

void Progress::finish()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // After the join only this thread writes; the total goes out even if it repeats the last line.
    if (!failed_ && !report(done_.load()))
        failed_ = true;
    if (failed_)
        throw Failure("progress descriptor " + std::to_string(fd_), error_);
}

} // namespace treecopy

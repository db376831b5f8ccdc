// Progress of the copy for whoever runs it: the bytes of file data done
// so far (a hole counts as done once passed), in decimal, one count a
// line on a descriptor, at most five lines a second and a last one at
// the end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace treecopy
{

class Progress
{
  public:
    // FD < 0: nothing is written.
    explicit Progress(int fd);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void add(uint64_t bytes)
    {
        done_.fetch_add(bytes, std::memory_order_relaxed);
    }
    // Stops the reports and writes the last count. Throws Failure when a
    // report could not be written (nobody reads them any more).
    void finish();
    // True once a report could not be written.
    bool failed() const
    {
        return failed_.load();
    }

  private:
    void run();
    bool report(uint64_t value);

    int fd_;
    std::atomic<uint64_t> done_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<bool> failed_{false};
    std::string error_;
    std::thread thread_;
};

} // namespace treecopy

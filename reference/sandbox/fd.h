// A file descriptor owned by one object, closed when it goes.
#pragma once

#include <unistd.h>

namespace sandbox
{

class Fd
{
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~Fd()
    {
        reset();
    }

    int get() const
    {
        return fd_;
    }
    explicit operator bool() const
    {
        return fd_ >= 0;
    }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Never retried: on Linux the descriptor is gone even when close fails.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

} // namespace sandbox

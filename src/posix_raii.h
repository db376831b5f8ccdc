// Small owners for what a run holds: a descriptor and a saved signal action.
// Both undo themselves on every path out of the scope that holds them.
#ifndef HXNBDMIG_POSIX_RAII_H
#define HXNBDMIG_POSIX_RAII_H

#include <errno.h>
#include <signal.h>
#include <unistd.h>

class unique_fd
{
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd()
    {
        reset();
    }

    int get() const
    {
        return fd_;
    }
    // Closes the descriptor now (and takes `fd` instead); errno is left
    // as it was.
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            int saved = errno;
            (void)::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// The action a run keeps for SIGCHLD: the default, so that the exit
// statuses of its children stay its own to collect.
inline struct sigaction sigchld_default()
{
    struct sigaction a {
    };
    sigemptyset(&a.sa_mask);
    a.sa_handler = SIG_DFL;
    a.sa_flags = SA_NOCLDSTOP;
    return a;
}

// Installs an action for a signal and puts the previous one back when it
// goes out of scope.  ok() tells whether the action was installed.
class saved_sigaction
{
  public:
    saved_sigaction(int signo, const struct sigaction &act) : signo_(signo)
    {
        installed_ = ::sigaction(signo, &act, &old_) == 0;
    }
    saved_sigaction(const saved_sigaction &) = delete;
    saved_sigaction &operator=(const saved_sigaction &) = delete;
    ~saved_sigaction()
    {
        restore();
    }

    bool ok() const
    {
        return installed_;
    }
    void restore()
    {
        if (installed_) {
            int saved = errno;
            (void)::sigaction(signo_, &old_, nullptr);
            errno = saved;
            installed_ = false;
        }
    }

  private:
    int signo_;
    bool installed_ = false;
    struct sigaction old_ {
    };
};

// Blocks every signal for the scope, so that no handler of the host runs
// in a child between fork and exec.
class blocked_signals
{
  public:
    blocked_signals()
    {
        sigset_t all;
        sigfillset(&all);
        blocked_ = ::pthread_sigmask(SIG_SETMASK, &all, &old_) == 0;
    }
    blocked_signals(const blocked_signals &) = delete;
    blocked_signals &operator=(const blocked_signals &) = delete;
    ~blocked_signals()
    {
        restore();
    }

    void restore()
    {
        if (blocked_) {
            int saved = errno;
            (void)::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
            errno = saved;
            blocked_ = false;
        }
    }

  private:
    bool blocked_ = false;
    sigset_t old_{};
};

#endif // HXNBDMIG_POSIX_RAII_H

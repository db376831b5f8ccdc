/*
 * Resolves an endpoint's host name and tries a TCP connection to the resulting addresses in turn,
 * sending no data. One deadline, set after the lookup, is shared by these attempts. Each attempt
 * yields 0, an errno or -1 for a stop, and the last value decides between an empty string and a
 * sentence for the user.
 */
#include "reach.h"

#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace
{

constexpr int SLICE_MS = 100; // how often an interruption is looked for

int64_t now_ms()
{
    // The monotonic clock keeps a change of the system time from moving the deadline.
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

std::string words(const std::string &at, int e)
{
    switch (e) {
    case ECONNREFUSED:
        return at + " refused the connection";
    case ETIMEDOUT:
        return at + " did not answer";
    case EHOSTUNREACH:
    case ENETUNREACH:
        return "there is no route to " + at;
    }
    return "cannot connect to " + at + ": " + errno_text((unsigned)e);
}

// 0 once connected, otherwise the errno; -1 when stopped.
int connect_one(const struct addrinfo *a, int64_t deadline,
                const std::function<bool()> &stop)
{
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    a->ai_protocol);
    if (fd < 0)
        return errno;
    int err = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            // Stands unless the socket reports a result, so running out of time reads as a
            // timeout.
            err = ETIMEDOUT;
            for (;;) {
                int64_t left = deadline - now_ms();
                if (left <= 0)
                    break;
                if (stop()) {
                    err = -1;
                    break;
                }
                struct pollfd p = {fd, POLLOUT, 0};
                // Waits in slices so that stop() is asked again: with 5000 ms left it waits 100,
                // with 30 left only 30.
                int n = poll(&p, 1, (int)(left < SLICE_MS ? left : SLICE_MS));
                if (n < 0 && errno != EINTR) {
                    err = errno;
                    break;
                }
                if (n > 0) {
                    socklen_t len = sizeof err;
                    // Writable means finished, not connected: a refused attempt wakes poll too.
                    // SO_ERROR replaces the preset timeout with 0 or the real errno.
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                        err = errno;
                    break;
                }
            }
        }
    }
    close(fd);
    return err;
}

} // namespace

std::string reach(const endpoint &e, int timeout_ms,
                  const std::function<bool()> &stop)
{
    std::string at = "the NBD server of drive " + std::to_string(e.drive) +
                     " at " + e.text();
    // "[::1]" is how the copy programs get it; the resolver wants "::1".
    std::string host = e.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo *list = nullptr;
    std::string port = std::to_string(e.port);
    int g = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (g != 0)
        return g == EAI_NONAME || g == EAI_NODATA
                   ? "the host name of " + at + " is not known"
                   : "cannot look up " + at + ": " + gai_strerror(g);
    int64_t deadline = now_ms() + timeout_ms;
    int err = ETIMEDOUT;
    // Each address the name has, as a client tries them, until one is
    // accepted.
    for (const struct addrinfo *a = list; a != nullptr; a = a->ai_next) {
        err = connect_one(a, deadline, stop);
        // Ends on success (0) and on a stop (-1). A positive errno moves on to the next address,
        // so if all fail, the last one's error is reported.
        if (err <= 0)
            break;
    }
    freeaddrinfo(list);
    return err <= 0 ? "" : words(at, err);
}

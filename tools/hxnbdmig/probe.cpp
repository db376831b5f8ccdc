/*
 * Checks over the network whether an endpoint can take its drive. probe resolves the host, has
 * connect_one try its addresses in turn, passes the connected socket to handshake, and compares
 * the export's size and write flag with what is needed. The connection attempts and the handshake
 * share one deadline and wait in wait_fd, which also polls stop. refusals turns the collected
 * results into lines and looks across them for swapped endpoints.
 */
#include "probe.h"

#include "format.h"
#include "output.h"

#include <libnbd.h>

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <unistd.h>

namespace
{

constexpr int SLICE_MS = 100; // how often an interruption is looked for

// The monotonic clock is unaffected by changes of the system time, so deadlines stay true.
int64_t now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Waits for fd to be ready for events until the deadline, a slice at a
// time: 1 ready, 0 the deadline passed, -1 stopped, -2 poll failed.
int wait_fd(int fd, short events, int64_t deadline,
            const std::function<bool()> &stop, short *revents = nullptr)
{
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return 0;
        if (stop())
            return -1;
        struct pollfd p = {fd, events, 0};
        // With 250 ms left this waits about 100, 100 and 50 ms, asking stop before each. A timeout
        // or a signal just starts the next round.
        int n = poll(&p, 1, (int)(left < SLICE_MS ? left : SLICE_MS));
        if (n < 0 && errno != EINTR)
            return -2;
        if (n > 0) {
            if (revents != nullptr)
                *revents = p.revents;
            return 1;
        }
    }
}

std::string unreachable_words(const std::string &at, int e)
{
    switch (e) {
    case ECONNREFUSED:
        return at + " refused the connection";
    // Stands for the kernel's timeout as well as for our own deadline, which connect_one reports
    // as the same code.
    case ETIMEDOUT:
        return at + " did not answer";
    case EHOSTUNREACH:
    case ENETUNREACH:
        return "there is no route to " + at;
    }
    return "cannot connect to " + at + ": " + errno_text((unsigned)e);
}

// A connected socket to one address in fd, or the errno; -1 when stopped.
int connect_one(const struct addrinfo *a, int64_t deadline,
                const std::function<bool()> &stop, int &fd)
{
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                a->ai_protocol);
    if (fd < 0)
        return errno;
    int err = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            int w = wait_fd(fd, POLLOUT, deadline, stop);
            if (w == 1) {
                socklen_t len = sizeof err;
                // Writable only says that the attempt has ended. SO_ERROR replaces EINPROGRESS in
                // err with the outcome, 0 when connected.
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
            } else {
                err = w == 0 ? ETIMEDOUT : w == -1 ? -1 : errno;
            }
        }
    }
    if (err != 0) {
        close(fd);
        fd = -1;
    }
    return err;
}

// The NBD handshake on a connected socket, which libnbd takes over.
// Empty when done, otherwise what went wrong; "-" when stopped.
std::string handshake(struct nbd_handle *h, int fd, int64_t deadline,
                      const std::function<bool()> &stop)
{
    if (nbd_aio_connect_socket(h, fd) == -1)
        return nbd_get_error();
    // libnbd does the protocol work but never waits here: each round asks which direction it
    // needs, waits for that, and notifies it.
    while (!nbd_aio_is_ready(h)) {
        if (nbd_aio_is_dead(h) || nbd_aio_is_closed(h)) {
            const char *e = nbd_get_error();
            return e != nullptr ? e : "the server closed the connection";
        }
        unsigned dir = nbd_aio_get_direction(h);
        short events = (dir & LIBNBD_AIO_DIRECTION_READ ? POLLIN : 0) |
                       (dir & LIBNBD_AIO_DIRECTION_WRITE ? POLLOUT : 0);
        short got = 0;
        int w = wait_fd(nbd_aio_get_fd(h), events, deadline, stop, &got);
        if (w == 0)
            return "no NBD handshake within the time allowed";
        if (w < 0)
            return w == -1 ? "-" : errno_text((unsigned)errno);
        int r = 0;
        // Hang-ups and errors go to the read side, where libnbd meets them itself. When both
        // directions are ready the read comes first; a socket still writable is reported again in
        // the next round.
        if (got & (POLLIN | POLLHUP | POLLERR))
            r = nbd_aio_notify_read(h);
        else if (got & POLLOUT)
            r = nbd_aio_notify_write(h);
        if (r == -1) {
            // The result is copied into a std::string on return, so it outlives the next libnbd
            // call.
            const char *e = nbd_get_error();
            return e != nullptr ? e : "the handshake failed";
        }
    }
    return "";
}

// Gives the exact count too, since rounding could make two different sizes look equal: "14.5 MiB
// (15204352 bytes)".
std::string bytes(uint64_t n)
{
    return human(n) + " (" + std::to_string(n) + " bytes)";
}

std::string at_words(const endpoint &e)
{
    return "drive " + std::to_string(e.drive) + " at " + e.text();
}

} // namespace

probe_result probe(const endpoint &e, uint64_t needed, int timeout_ms,
                   const std::function<bool()> &stop)
{
    probe_result res;
    std::string server = "the NBD server of " + at_words(e);
    // "[::1]" is how the copy programs get it; the resolver wants "::1".
    std::string host = e.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Both IPv4 and IPv6 addresses are wanted, and the port is always a number, so no service name
    // is looked up.
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo *list = nullptr;
    std::string port = std::to_string(e.port);
    int g = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (g != 0) {
        res.k = probe_result::unreachable;
        res.why = g == EAI_NONAME || g == EAI_NODATA
                      ? "the host name of " + server + " is not known"
                      : "cannot look up " + server + ": " + gai_strerror(g);
        return res;
    }
    // One limit for all addresses and the handshake together, not for each.
    int64_t deadline = now_ms() + timeout_ms;
    int err = ETIMEDOUT, fd = -1;
    // Each address the name has, as a client tries them, until one is
    // accepted.
    for (const struct addrinfo *a = list; a != nullptr; a = a->ai_next) {
        err = connect_one(a, deadline, stop, fd);
        // 0 is connected and -1 stopped; only a real errno moves on to the next address. If all
        // fail, the last one's errno is reported.
        if (err <= 0)
            break;
    }
    freeaddrinfo(list);
    if (err < 0) {
        res.k = probe_result::stopped;
        return res;
    }
    if (err > 0) {
        res.k = probe_result::unreachable;
        res.why = unreachable_words(server, err);
        return res;
    }

    struct nbd_handle *h = nbd_create();
    if (h == nullptr) {
        // No handle exists yet to own the socket, so it is closed here.
        close(fd);
        res.k = probe_result::not_nbd;
        res.why = "cannot check " + server + ": " + nbd_get_error();
        return res;
    }
    std::string failed = handshake(h, fd, deadline, stop);
    // Has to come before the test for non-empty, or a stop would be reported as a bad server.
    if (failed == "-") {
        res.k = probe_result::stopped;
    } else if (!failed.empty()) {
        res.k = probe_result::not_nbd;
        res.why = "the endpoint of " + at_words(e) +
                  " is not an NBD server: " + printable(failed);
    } else {
        int64_t size = nbd_get_size(h);
        int ro = nbd_is_read_only(h);
        // Kept for refused disks too: refusals needs the size of a too small one to recognise a
        // swap.
        res.size = size > 0 ? (uint64_t)size : 0;
        if (size < 0) {
            res.k = probe_result::not_nbd;
            res.why = "the NBD server of " + at_words(e) +
                      " tells no size: " + printable(nbd_get_error());
        } else if (ro != 0) {
            res.k = probe_result::read_only;
            res.why = "the NBD disk of " + at_words(e) + " is read-only";
        } else if (res.size < needed) {
            res.k = probe_result::too_small;
            res.why = "the NBD disk of " + at_words(e) + " has " +
                      bytes(res.size) + ", drive " + std::to_string(e.drive) +
                      " needs " + bytes(needed);
        }
    }
    nbd_close(h); // the socket with it
    return res;
}

std::vector<std::string> refusals(const std::vector<probed> &all)
{
    std::vector<std::string> lines;
    for (const auto &p : all) {
        // A stopped check says nothing about the endpoint, so it adds no line.
        if (p.r.k == probe_result::stopped)
            continue;
        if (p.r.k != probe_result::ok) {
            lines.push_back(p.r.why);
            continue;
        }
        // Fits its own drive; would it fit one that its endpoint does not?
        for (const auto &q : all) {
            // Example: drive 1 needs 100 and got 50, drive 2 needs 40 and got 100. Drive 2 passes
            // alone, but 100 >= 100 and 50 >= 40, so it is named as swapped with drive 1.
            if (q.r.k == probe_result::too_small && p.r.size >= q.needed &&
                q.r.size >= p.needed) {
                lines.push_back(
                    "the NBD disk of " + at_words(p.e) + " has " +
                    bytes(p.r.size) + ": it fits drive " +
                    std::to_string(q.e.drive) + ", whose endpoint fits drive " +
                    std::to_string(p.e.drive) + "; the endpoints of drives " +
                    std::to_string(std::min(p.e.drive, q.e.drive)) + " and " +
                    std::to_string(std::max(p.e.drive, q.e.drive)) +
                    " look swapped");
                // One line per endpoint, even if several drives would match.
                break;
            }
        }
    }
    return lines;
}

/*
 * Turns errors into Failure exceptions and writes reports straight to standard error.
 */
#include "fail.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace sandbox
{

void fail(const std::string &what)
{
    throw Failure(what);
}

void fail_errno(const std::string &what)
{
    throw Failure(what + ": " + std::strerror(errno));
}

void report(const std::string &what)
{
    std::string line = "sandbox: " + what + "\n";
    const char *p = line.data();
    size_t left = line.size();
    // A partial write continues with the rest and an interrupted one is repeated; any other
    // failure drops the report silently.
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace sandbox

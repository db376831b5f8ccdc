/*
 * Appends the text of errno to an optional prefix; call it before anything resets errno.
 */
#include "failure.h"

#include <cerrno>
#include <cstring>

namespace treecopy
{

std::string errno_reason(const std::string &what)
{
    std::string text = std::strerror(errno);
    return what.empty() ? text : what + ": " + text;
}

} // namespace treecopy

// The sandbox's own failures: one line "sandbox: WHAT" on standard error
// and the exit status 125, told apart from the command's own statuses.
#pragma once

#include <stdexcept>
#include <string>

namespace sandbox
{

constexpr int own_failure = 125;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string &what);
// WHAT, then ": " and the text of errno.
[[noreturn]] void fail_errno(const std::string &what);
// Writes "sandbox: WHAT" and a newline in one write, safe in a forked child.
void report(const std::string &what);

} // namespace sandbox

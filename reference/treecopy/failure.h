// A path that cannot be copied: what the program reports before it
// stops, as "treecopy: PATH: REASON".
#pragma once

#include <stdexcept>
#include <string>

namespace treecopy
{

class Failure : public std::runtime_error
{
  public:
    Failure(std::string path, const std::string &reason)
        : std::runtime_error(reason), path_(std::move(path))
    {
    }
    const std::string &path() const
    {
        return path_;
    }

  private:
    std::string path_;
};

// The reason for the current errno, with WHAT before it when given.
std::string errno_reason(const std::string &what = {});

// The reason given when what was checked is no longer what is there.
inline const char *const changed = "changed during the copy";

} // namespace treecopy

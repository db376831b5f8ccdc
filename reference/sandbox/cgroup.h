// A cgroup of the sandbox's own on the unified hierarchy, below the one
// the sandbox was started in, when there is a cgroup2 hierarchy and it may
// be written; without one the sandbox runs in its caller's cgroup. The
// cgroup is named after the id range and the sandbox's process, so one
// left by a sandbox that was killed is removed by the next that takes the
// range, and a sandbox never touches another's that still runs.
#pragma once

#include "fd.h"

#include <string>

namespace sandbox
{

class Cgroup
{
  public:
    static Cgroup create(unsigned slot);
    Cgroup(Cgroup &&) = default;
    ~Cgroup()
    {
        remove();
    }

    // cgroup.procs of the new cgroup, open for writing, or -1 without one.
    int procs() const
    {
        return procs_.get();
    }
    // Kills whatever is left in it, then removes it.
    void remove();

  private:
    Cgroup() = default;
    Fd parent_;
    Fd procs_;
    std::string name_;
};

} // namespace sandbox

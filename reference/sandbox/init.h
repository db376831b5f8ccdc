// The sandbox's first process, PID 1 of its pid namespace. As root of the
// host it joins its own namespaces and cgroup and builds the guest's file
// system; then it becomes the guest's root (uid 0 of the sandbox's user
// namespace, no longer dumpable, so the guest can neither trace nor read
// it), starts the command, reaps every process, passes SIGTERM, SIGINT and
// SIGHUP on to the command and, when the command ends, kills everything
// left and exits with the command's status (128 + N for signal N).
#pragma once

#include "options.h"

#include <sys/types.h>

namespace sandbox
{

struct InitSetup {
    const Options *options;
    uid_t base;
    int userns;       // the user namespace to become root of
    int cgroup_procs; // the sandbox's cgroup.procs, or -1
    int life;         // read end of a pipe whose writer is the parent
};

// Runs in the forked child; never returns.
[[noreturn]] void run_init(const InitSetup &setup);

// The status a sandbox exits with for a command's wait status.
int exit_status(int wait_status);

} // namespace sandbox

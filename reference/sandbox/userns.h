// The sandbox's user namespace: uids and gids 0 to COUNT - 1 inside are
// the host's BASE to BASE + COUNT - 1, and nothing else is mapped.
#pragma once

#include "fd.h"

#include <sys/types.h>

namespace sandbox
{

// A descriptor of the new namespace (for setns and idmapped mounts); the
// short-lived process that made it is gone when this returns.
Fd make_user_namespace(uid_t base, uid_t count);

// Waits for PID, retrying on EINTR; returns its wait status.
int wait_for(pid_t pid);

} // namespace sandbox

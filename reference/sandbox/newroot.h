// The file system the guest sees, built by the sandbox's first process in
// its new mount namespace while it is still root of the host:
//
//   /          the caller's root directory, cloned with its submounts onto
//              an idmapped mount (the guest's ids are the ids on disk),
//              nodev and nosuid
//   /proc      a proc of the sandbox's own pid namespace
//   /dev       a tmpfs with bind mounts of the host's null, zero, full,
//              random, urandom and tty, a devpts of its own and a tmpfs on
//              /dev/shm
//   /run       a tmpfs
//   /sys       a read-only sysfs, only when asked for
//   binds      each read-only, nosuid and nodev; the mount points made for
//              them on /run belong to the guest's root, like the rest of
//              /run
//
// The root is then pivoted onto and the host's tree detached, so nothing
// of the host is reachable by any path. The mount namespace belongs to the
// host's user namespace: the guest, root only of its own, can change none
// of these mounts; a mount namespace it makes for itself gets them all
// locked (read-only stays read-only, none can be unmounted).
#pragma once

#include "options.h"

#include <sys/types.h>

namespace sandbox
{

void enter_new_root(const Options &options, uid_t base, int userns);

} // namespace sandbox

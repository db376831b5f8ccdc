// The host ids lent to one sandbox: the guest's uids and gids 0 to 65535
// are the host's BASE to BASE + 65535. Ranges start at 2^31 and follow one
// another; a range is taken by holding an flock on its lock file in
// /run/hxnbdmig, so no two sandboxes running at once share one, and a
// range whose holder died is free again.
#pragma once

#include "fd.h"

#include <sys/types.h>

namespace sandbox
{

constexpr uid_t range_size = 65536;
constexpr uid_t first_base = 1u << 31;
constexpr unsigned range_count = 4096;

struct IdRange {
    unsigned slot;
    uid_t base;
    Fd lock; // held for as long as the range is in use
};

// Throws Failure when the lock directory is not root's own, mode 0700, or
// when every range is taken.
IdRange take_id_range();

} // namespace sandbox

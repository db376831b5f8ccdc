// The check before a transfer that every NBD endpoint accepts a TCP
// connection, so that a wrong endpoint is found before the snapshot is
// taken and the other disks are written.
#ifndef HXNBDMIG_REACH_H
#define HXNBDMIG_REACH_H

#include "options.h"

#include <functional>
#include <string>

constexpr int REACH_TIMEOUT_MS = 5000;

// Empty when a connection to e was accepted (and closed again), otherwise
// why not, in words naming the drive and endpoint ("the NBD server of
// drive 2 at 127.0.0.1:10810 refused the connection"). Gives up early, with "",
// when stop() becomes true.
std::string reach(const endpoint &e, int timeout_ms,
                  const std::function<bool()> &stop);

#endif

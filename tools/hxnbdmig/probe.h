// The check before a transfer that every endpoint is an NBD disk that can
// take its drive: a TCP connection, an NBD handshake (libnbd), then the
// export's size and write flag. So a wrong endpoint is found before the
// snapshot is taken and before any disk is written.
#ifndef HXNBDMIG_PROBE_H
#define HXNBDMIG_PROBE_H

#include "options.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr int PROBE_TIMEOUT_MS = 5000;

struct probe_result {
    enum kind {
        ok,
        unreachable, // no TCP connection (refused, no route, no answer)
        not_nbd,     // connected, but no NBD handshake
        read_only,
        too_small,
        stopped, // given up because stop() became true
    } k = ok;
    uint64_t size = 0; // of the export, once the handshake is done
    std::string why;   // one line, naming the drive and the endpoint
};

// Connects to e, makes the NBD handshake, and checks that the export is
// writable and holds at least needed bytes; all of it within timeout_ms.
// Gives up early when stop() becomes true.
probe_result probe(const endpoint &e, uint64_t needed, int timeout_ms,
                   const std::function<bool()> &stop);

// One endpoint as the check saw it, with what its drive needs.
struct probed {
    endpoint e;
    uint64_t needed = 0;
    probe_result r;
};

// The lines that refuse the run, one per bad endpoint, in the order of
// the drives; empty when every endpoint can take its drive. An endpoint
// that is large enough is refused too when it would fit a drive whose own
// endpoint is too small and that drive's endpoint would fit it: two
// endpoints swapped between drives are both named.
std::vector<std::string> refusals(const std::vector<probed> &all);

#endif

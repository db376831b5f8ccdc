// Matching: which disk a line is about, and reading the library's
// messages by their formats (messages.h). Pure functions.
#ifndef HXNBDMIG_MATCH_H
#define HXNBDMIG_MATCH_H

#include "verdict.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The fields of text read by a printf format of the library's: %d and %i
// an optional '-' and digits, %u and %llu digits, %s a run of non-blank
// bytes, %c one byte, %% a '%'; everything else as it is. Nothing when
// text is not what the format makes, all of it.
std::optional<std::vector<std::string>> scan(const std::string &text,
                                             const char *format);

// A copy program's progress line,
// "PROG: copied DONE of TOTAL bytes (PCT%) to ENDPOINT".
struct progress_report {
    std::string program; // "xfer" or "xfer_multidisk"
    uint64_t done = 0, total = 0;
    std::string endpoint;
};
std::optional<progress_report> parse_progress(const std::string &text);

// The disk a progress report from process pid is about: the root disk's
// copy runs in the command's own process, each additional disk's in a
// process of its own, bound to the disk by its first report (two disks
// may share an endpoint).
disk_state *disk_for(std::vector<disk_state> &disks, const progress_report &p,
                     pid_t pid);

// Binds an unbound additional disk to pid when text names its endpoint;
// returns the disk of pid, bound now or before, or null.
disk_state *bind_pid(std::vector<disk_state> &disks, const std::string &text,
                     pid_t pid);

#endif

// What a run came to, from the events it recorded: which disk a line
// or a progress report is about, each disk's outcome, and the reason of a
// failure. Pure: a record folded from events (note), and functions of
// the record; no output, no clock, no system call.
#ifndef HXNBDMIG_VERDICT_H
#define HXNBDMIG_VERDICT_H

#include "events.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct disk_state {
    unsigned drive = 0;
    std::string endpoint;
    std::string uuid; // an additional disk's image, as the query named it
    uint64_t done = 0, total = 0;
    bool seen = false;         // a progress line has arrived
    pid_t pid = 0;             // the process whose lines are this disk's
    bool failed_early = false; // its copy's program failed during the run
};

enum class outcome { done, failed, interrupted, not_copied, unknown };

// "done", "failed", "interrupted", "not copied", "unknown": the same words
// on the terminal and in JSON.
const char *outcome_word(outcome o);

struct run_record {
    pid_t main_pid = 0; // the command's own process (the root disk's runs)
    std::vector<std::string> uuids; // the additional disks' images, by drive
    std::vector<disk_state> disks;  // after the query, by the order given
    int stage = -1;                 // the last stage reported
    bool transfer = false;          // the transfer was called
    bool connected = false;         // ... and the snapshot was taken
    bool root_failed = false;
    bool extra_start_failed = false;
    bool snapshot_delete_failed = false;
    std::vector<pid_t> failed_pids; // copies the library judged failed
    // The error records in order, a line the library relayed in pieces
    // joined back into one.
    std::vector<event> errors;
    std::vector<int> error_stages; // the stage each of errors came in
    int signal = 0;                // the first interrupting signal
};

// What one event meant, for the output.
struct noted {
    disk_state *progress = nullptr; // a progress line of this disk
    disk_state *failed = nullptr;   // this disk's copy has just failed
    bool copy_failed = false;       // a copy failed, its disk unknown
};

// Folds one event into the record.
noted note(run_record &r, const event &e);

// Each disk's outcome, in the order of r.disks, for a run whose result
// was ok or not.
std::vector<outcome> outcomes(const run_record &r, bool ok);

// Why the run failed, in words; empty when nothing was logged that
// tells. The first error line, unless a line about an NBD endpoint, of a
// copy or of the root disk's conversion while it connects, tells of a
// network error ("the NBD server at ... refused the connection"): a line
// relayed from the guest, one of the conversion's other stages (which
// hold the tenant's words), or any other line that is not about an
// endpoint never does.
std::string reason(const run_record &r);

// A line that a program relays from the guest after its own failure line:
// "xfer: guest: LINE", "xfer: the guest's whole log is kept in PATH".
bool relayed_from_guest(const std::string &text);

// A line of an NBD client program (nbdinfo, nbdcopy, nbdfuse, qemu-img).
bool nbd_client_line(const std::string &text);

// Whether text holds ep as a whole endpoint, not the start of a longer
// port ("h:1080" in "h:10809").
bool mentions(const std::string &text, const std::string &ep);

#endif

// Helpers of the robustness tests: a whole migration as a host runs it, a
// watchdog that turns a hang into a failure, and snapshots of what a run
// must leave as it found it (signal actions, signal mask, descriptors,
// children).
#ifndef HXNBDMIG_TEST_ROBUST_H
#define HXNBDMIG_TEST_ROBUST_H

#include "fixture.h"

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Kills every process below this one when a test has not finished in
// time, so that a hung run ends (as a failure) instead of hanging ctest.
class watchdog
{
  public:
    explicit watchdog(int seconds = 60);
    ~watchdog();
    watchdog(const watchdog &) = delete;
    watchdog &operator=(const watchdog &) = delete;
    bool fired() const
    {
        return fired_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread t_;
};

// Processes whose parent is this process (zombies included).
int count_children();
// Every process below this one, children first.
std::vector<pid_t> descendants();

// The actions of the signals a run touches or a host cares about, and the
// signal mask of the calling thread.
struct signal_state {
    struct action {
        void *handler;
        int flags;
        std::string mask;
        bool operator==(const action &) const = default;
    };
    std::vector<action> actions;
    std::string mask;
    bool operator==(const signal_state &) const = default;
    static signal_state now();
};
std::string describe(const signal_state &s);

// Peak and current resident set of this process, in KiB; reset_peak()
// starts a new peak from the current size where the kernel allows it.
long rss_kib();
long peak_rss_kib();
bool reset_peak_rss();

// The outcome of one whole migration.
struct outcome {
    int init = -1, query = -1, transfer = -1;
    unsigned int disks = 0;
    bool ok() const
    {
        return init == 1 && query == 1 && transfer == 1;
    }
};

class RobustTest : public MigrationTest
{
  protected:
    // Programs for a container with two additional disks: every program
    // prints a line on each stream naming itself, the conversion prints a
    // marker too.
    void migration_programs();
    // Init, query, endpoints, transfer, complete, release with removal.
    // Steps after a failed one are left out, as a host would.
    outcome migrate(unsigned int id = 101, bool remove = true);
    // The lines migration_programs() makes every program print.
    std::vector<std::string> expected_lines() const;
    // Collects children that a failed wait left behind.
    static void reap_leftovers();
};

#endif

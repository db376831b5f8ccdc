// The renderer: a thread of the main process that reads the records the
// callbacks send (events.h) and turns them into output: log lines, stages
// and one progress bar per disk on a terminal, plain lines otherwise, or
// JSON lines. It also takes the interrupting signals through a signalfd, hands
// them on to the programs the library runs, and keeps what the verdict needs:
// the first error, each disk's progress and outcome.
//
// The callbacks only send(2); all drawing, formatting and allocation
// happens here, in one thread that no forked copy of the process runs.
#ifndef HXNBDMIG_RENDER_H
#define HXNBDMIG_RENDER_H

#include "events.h"

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct render_config {
    std::string command; // "query" or "migrate"
    unsigned ctid = 0;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    bool bars = false; // standard error is a terminal that can draw them
    int log_fd = 2;
};

struct disk_state {
    unsigned drive = 0;
    std::string endpoint;
    uint64_t done = 0, total = 0;
    bool seen = false;   // a progress line has arrived
    pid_t pid = 0;       // the process whose lines are this disk's
    std::string outcome; // filled by outcome()
};

class renderer
{
  public:
    renderer(const render_config &c, int event_fd);
    ~renderer();
    renderer(const renderer &) = delete;
    renderer &operator=(const renderer &) = delete;

    // Takes these signals; the calling thread has blocked them.
    bool start(const sigset_t &signals);
    // Sends the end record, waits for the thread; afterwards the state
    // below is stable.
    void finish(int exit_status);

    // The signal that interrupted the run, or 0; readable at any time.
    int interrupted() const
    {
        return interrupted_.load();
    }

    // After finish: why the run failed, in words; empty when nothing
    // was logged that tells.
    std::string reason() const;
    // After finish: the disks with their outcome filled in, for a run
    // whose result was ok or not.
    std::vector<disk_state> outcome(bool ok) const;
    // After finish: what the snapshot became, for an interrupted run.
    bool snapshot_kept() const
    {
        return snapshot_delete_failed_;
    }
    // After finish: the JSON lines kept back (query --json) and whether a
    // write to standard output failed (its errno).
    const std::vector<std::string> &held() const
    {
        return held_;
    }
    int stdout_errno() const
    {
        return stdout_errno_;
    }
    // Writes one JSON line on standard output (main thread after finish).
    void json_line(const std::string &line);

  private:
    void run();
    void handle(const event &e);
    void handle_log(const event &e);
    void handle_stage(int stage, uint64_t msec);
    bool handle_progress(const event &e, const std::string &text);
    void on_signal(int sig);
    void tick();
    void log_text(const std::string &line); // above the bars
    void redraw();
    std::string block() const;
    void clear_block();
    std::string erase() const;
    void paint(const std::string &above);
    void out_json(const std::string &line);
    disk_state *disk_for(const std::string &prog, const std::string &ep,
                         pid_t pid);
    void bind_pid(const event &e, const std::string &text);

    render_config c_;
    int event_fd_;
    int signal_fd_ = -1;
    std::thread thread_;
    std::atomic<int> interrupted_{0};
    pid_t main_pid_;

    // Renderer thread only until finish.
    int stage_ = -1;
    bool transfer_ = false;
    bool connected_ = false; // the snapshot exists
    bool root_failed_ = false;
    bool extra_start_failed_ = false;
    bool snapshot_delete_failed_ = false;
    std::vector<disk_state> disks_;
    std::vector<event> errors_;
    std::vector<int> error_stages_; // the stage each error came in
    std::vector<pid_t> failed_pids_;
    std::vector<std::string> held_;
    int stdout_errno_ = 0;
    unsigned drawn_ = 0;             // lines of the bar block on the screen
    std::vector<size_t> drawn_lens_; // and the length of each
    // At the end of a run: each disk's outcome for its bar ("done",
    // "failed", "interrupted", "not copied"), by drive.
    std::vector<std::string> ended_;
    std::string bar_status(const disk_state &d) const;
};

// The words for a stage as the library reports it, or null.
const char *stage_words(int stage);
// The same, or "stage N" for one without words.
std::string words_of(int stage);
// "HxNbdDstRegUnlink"
const char *stage_name(int stage);

#endif

// The renderer: a thread of the main process that reads the records the
// callbacks send (events.h), folds them into the run's record (verdict.h)
// and draws them: log lines, stages and one progress bar per disk on a
// terminal (layout.h), plain lines otherwise, or JSON lines (format.h).
// It also reads the interrupting signals from a signalfd and hands them
// on (signals.h).
//
// The callbacks only send(2); all drawing, formatting and allocation
// happens here, in one thread that no forked copy of the process runs.
#ifndef HXNBDMIG_RENDER_H
#define HXNBDMIG_RENDER_H

#include "events.h"
#include "verdict.h"

#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

struct render_config {
    std::string command; // "query" or "migrate"
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    bool bars = false; // standard error is a terminal that can draw them
    int log_fd = 2;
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
    // Sends the end record, waits for the thread; afterwards the record
    // is stable.
    void finish(int exit_status);

    // The signal that interrupted the run, or 0; readable at any time.
    int interrupted() const
    {
        return interrupted_.load();
    }
    // After finish: what the run recorded.
    const run_record &record() const
    {
        return r_;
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
    void show_log(const event &e, const noted &n);
    void on_signal(int sig);
    void log_text(const std::string &line); // above the bars
    void redraw();
    void paint(const std::string &above);
    void out_json(const std::string &line);

    render_config c_;
    int event_fd_;
    int signal_fd_ = -1;
    std::thread thread_;
    std::atomic<int> interrupted_{0};

    // Renderer thread only until finish.
    run_record r_;
    std::vector<std::string> held_;
    int stdout_errno_ = 0;
    std::vector<size_t> drawn_;  // the lengths of the block's lines shown
    std::vector<outcome> ended_; // each disk's outcome once the run ended
};

#endif

#include "render.h"

#include "format.h"
#include "layout.h"
#include "output.h"
#include "signals.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// The terminal's width now (80 when it does not tell).
unsigned terminal_columns(int fd)
{
    struct winsize ws {
    };
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

} // namespace

renderer::renderer(const render_config &c, int event_fd)
    : c_(c), event_fd_(event_fd)
{
    r_.main_pid = getpid();
    if (c_.quiet)
        c_.bars = false;
}

renderer::~renderer()
{
    if (thread_.joinable())
        finish(1);
    if (signal_fd_ >= 0)
        close(signal_fd_);
}

bool renderer::start(const sigset_t &signals)
{
    signal_fd_ = signals_open(signals);
    if (signal_fd_ < 0)
        return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void renderer::finish(int exit_status)
{
    if (!thread_.joinable())
        return;
    events_send(event_kind::end, exit_status, nullptr);
    thread_.join();
    // A forked copy that outlives the run (one started before a failed
    // start of another is not waited for) gets an error instead of
    // filling a socket that nobody reads.
    close(event_fd_);
    event_fd_ = -1;
}

// The event loop: records from the callbacks, signals, and once a second
// with bars a redraw for the clock.
void renderer::run()
{
    char buf[EVENT_MAX + 1];
    for (;;) {
        struct pollfd p[2] = {{event_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
        int n = poll(p, 2, c_.bars ? 1000 : -1);
        if (n < 0 && errno != EINTR)
            return;
        if (n == 0) {
            if (!drawn_.empty())
                redraw();
            continue;
        }
        if (p[1].revents & POLLIN) {
            int sig = signals_take(signal_fd_);
            if (sig == SIGWINCH) {
                if (!drawn_.empty())
                    redraw(); // the bars take the terminal's new width
            } else if (sig > 0) {
                on_signal(sig);
            }
        }
        if (p[0].revents & (POLLIN | POLLHUP)) {
            ssize_t got = recv(event_fd_, buf, sizeof buf, 0);
            if (got <= 0)
                return;
            event e;
            if (!events_parse(buf, (size_t)got, e))
                continue;
            handle(e);
            if (e.h.kind == (char)event_kind::end)
                return;
        }
    }
}

void renderer::handle(const event &e)
{
    noted n = note(r_, e);
    switch ((event_kind)e.h.kind) {
    case event_kind::log:
        show_log(e, n);
        break;
    case event_kind::stage:
        if (c_.json)
            out_json(dump(stage_json(e.h.msec, e.h.value)));
        else if (c_.bars)
            redraw();
        else if (!c_.quiet)
            log_text(stage_line(e.h.msec, e.h.value));
        break;
    case event_kind::signal:
        on_signal(e.h.value);
        break;
    case event_kind::transfer:
        if (c_.bars)
            redraw();
        break;
    case event_kind::disk:
        break;
    case event_kind::end:
        if (c_.bars && !drawn_.empty()) {
            // The bars stay on the screen as they ended; a bare status
            // line goes.
            if (r_.transfer) {
                ended_ = outcomes(r_, e.h.value == 0);
                redraw();
                write_all(c_.log_fd, "\n");
            } else {
                write_all(c_.log_fd,
                          layout_erase(drawn_, terminal_columns(c_.log_fd)));
            }
            drawn_.clear();
        }
        break;
    }
}

void renderer::show_log(const event &e, const noted &n)
{
    if (c_.json) {
        out_json(dump(log_json(e)));
        if (n.progress != nullptr)
            out_json(dump(progress_json(e.h.msec, n.progress->drive,
                                        n.progress->endpoint, n.progress->done,
                                        n.progress->total)));
    } else if (!c_.quiet || e.h.value == HxNbdMsgError) {
        if (n.progress == nullptr || c_.verbose)
            log_text(log_line(e, c_.verbose));
        if (n.progress != nullptr && c_.bars)
            redraw();
        else if (n.progress != nullptr && !c_.quiet)
            log_text(progress_line(e.h.msec, n.progress->drive,
                                   n.progress->done, n.progress->total,
                                   n.progress->endpoint));
    }
    // Said at once: the library says it only once the root disk is done.
    std::string failed;
    if (n.failed != nullptr)
        failed = "drive " + std::to_string(n.failed->drive) + " at " +
                 printable(n.failed->endpoint) + " failed";
    else if (n.copy_failed)
        failed = "the copy of an additional disk failed";
    if (!failed.empty() && !c_.json)
        log_text("hxnbdmig: " + failed +
                 "; the run goes on with the root disk until it ends, "
                 "then fails");
}

void renderer::on_signal(int sig)
{
    int none = 0;
    interrupted_.compare_exchange_strong(none, sig);
    event e{};
    e.h.kind = (char)event_kind::signal;
    e.h.value = sig;
    note(r_, e);
    if (c_.json)
        out_json(dump(signal_json(events_elapsed_ms(), sig)));
    else
        log_text("hxnbdmig: " + signal_name(sig) +
                 " received: stopping the run and cleaning up (the snapshot "
                 "is removed, the container kept)");
}

void renderer::out_json(const std::string &line)
{
    if (c_.command == "query") {
        held_.push_back(line); // printed only if the query fails
        return;
    }
    json_line(line);
}

void renderer::json_line(const std::string &line)
{
    if (stdout_errno_ != 0)
        return;
    if (!write_all(STDOUT_FILENO, line + "\n"))
        stdout_errno_ = errno;
}

// ---- the terminal ----

// Lines above the block (none for a redraw), then the block, in one
// write: a half-drawn screen is never seen.
void renderer::paint(const std::string &above)
{
    unsigned cols = terminal_columns(c_.log_fd);
    std::string b = layout_block(r_, cols, events_elapsed_ms(), ended_);
    write_all(c_.log_fd, layout_erase(drawn_, cols) + above + b);
    drawn_ = layout_lengths(b);
}

void renderer::redraw()
{
    if (c_.bars)
        paint("");
}

void renderer::log_text(const std::string &line)
{
    if (c_.bars)
        paint(line + "\n");
    else
        write_all(c_.log_fd, line + "\n");
}

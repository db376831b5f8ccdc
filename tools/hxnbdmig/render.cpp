#include "render.h"

#include "output.h"

#include <nlohmann/json.hpp>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

using json = nlohmann::ordered_json;

namespace
{

const char *severity_word(int t)
{
    switch (t) {
    case HxNbdMsgDbg:
        return "DEBUG  ";
    case HxNbdMsgInfo:
        return "INFO   ";
    case HxNbdMsgWarning:
        return "WARNING";
    case HxNbdMsgError:
        return "ERROR  ";
    }
    return "?      ";
}

const char *severity_json(int t)
{
    switch (t) {
    case HxNbdMsgDbg:
        return "debug";
    case HxNbdMsgInfo:
        return "info";
    case HxNbdMsgWarning:
        return "warning";
    case HxNbdMsgError:
        return "error";
    }
    return "unknown";
}

// "[  12.34s] "
std::string stamp(uint64_t ms)
{
    char b[32];
    snprintf(b, sizeof b, "[%4" PRIu64 ".%02" PRIu64 "s] ", ms / 1000,
             ms % 1000 / 10);
    return b;
}

// A program's bytes made harmless for a terminal: control characters,
// escape sequences among them, are shown as \xNN.
std::string printable(const std::string &s)
{
    std::string r;
    r.reserve(s.size());
    for (unsigned char ch : s) {
        if (ch < 0x20 || ch == 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", ch);
            r += b;
        } else {
            r += (char)ch;
        }
    }
    return r;
}

// The message without the library's "nbdmig[CTID] " prefix.
std::string body(const std::string &text)
{
    if (text.rfind("nbdmig[", 0) == 0) {
        size_t close = text.find("] ");
        if (close != std::string::npos)
            return text.substr(close + 2);
    }
    return text;
}

// The errno of a message says something only for the library's own
// failures: a relayed line of program output carries whatever errno the
// relay happened to hold.
bool errno_tells(const event &e)
{
    return e.h.code != 0 && e.function != "read_script" &&
           (e.h.value == HxNbdMsgError || e.h.value == HxNbdMsgWarning);
}

// Whether text holds ep as a whole endpoint, not the start of a longer
// port ("h:1080" in "h:10809").
bool mentions(const std::string &text, const std::string &ep)
{
    for (size_t at = text.find(ep); at != std::string::npos;
         at = text.find(ep, at + 1)) {
        size_t end = at + ep.size();
        if (end == text.size() || text[end] < '0' || text[end] > '9')
            return true;
    }
    return false;
}

std::string signal_name(int sig)
{
    const char *abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev
                             : "signal " + std::to_string(sig);
}

// Invalid UTF-8 in a program's line becomes U+FFFD, so that every line
// is valid JSON.
std::string dump(const json &j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// floor(DONE*100/TOTAL), 100 for an empty copy, as the copy programs
// count it.
unsigned percent(uint64_t done, uint64_t total)
{
    return total == 0 ? 100 : (unsigned)(done * 100 / total);
}

double seconds(uint64_t ms)
{
    return (double)ms / 1000.0;
}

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

const char *stage_words(int stage)
{
    switch (stage) {
    case HxNbdSrcLock:
        return "locking the source";
    case HxNbdSrcQuery:
        return "querying the disks";
    case HxNbdConnect:
        return "snapshot taken, starting the copies";
    case HxNbdSrcClone:
        return "cloning the source";
    case HxNbdSrcUnlock:
        return "unlocking the source";
    case HxNbdDstMount:
        return "connecting to the root disk's NBD server";
    case HxNbdDstPrepare:
        return "writing the boot loader";
    case HxNbdDstRegRestore:
        return "restoring the destination's settings";
    case HxNbdDstRegUnlink:
        return "copying the root disk's data";
    case HxNbdDstUmount:
        return "unmounting the root disk";
    case HxNbdDstCleanup:
        return "cleaning up the destination";
    case HxNbdDisconnect:
        return "context released";
    case HxNbdDownloadPackages:
        return "checking that the packages are available";
    case HxNbdInstallPackages:
        return "installing packages";
    }
    return nullptr;
}

std::string words_of(int stage)
{
    const char *w = stage_words(stage);
    return w ? w : "stage " + std::to_string(stage);
}

const char *stage_name(int stage)
{
    static const char *const names[] = {
        "HxNbdSrcLock",          "HxNbdSrcQuery",        "HxNbdConnect",
        "HxNbdSrcClone",         "HxNbdSrcUnlock",       "HxNbdDstMount",
        "HxNbdDstPrepare",       "HxNbdDstRegRestore",   "HxNbdDstRegUnlink",
        "HxNbdDstUmount",        "HxNbdDstCleanup",      "HxNbdDisconnect",
        "HxNbdDownloadPackages", "HxNbdInstallPackages",
    };
    if (stage >= 0 && (size_t)stage < sizeof names / sizeof names[0])
        return names[stage];
    return nullptr;
}

renderer::renderer(const render_config &c, int event_fd)
    : c_(c), event_fd_(event_fd), main_pid_(getpid())
{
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
    signal_fd_ = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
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

void renderer::run()
{
    char buf[EVENT_MAX + 1];
    for (;;) {
        struct pollfd p[2] = {{event_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
        int n = poll(p, 2, c_.bars ? 1000 : -1);
        if (n < 0 && errno != EINTR)
            return;
        if (n == 0) {
            tick();
            continue;
        }
        if (p[1].revents & POLLIN) {
            int sig = events_take_signal(signal_fd_);
            if (sig == SIGWINCH)
                tick(); // the bars take the terminal's new width
            else if (sig > 0)
                on_signal(sig);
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
    switch ((event_kind)e.h.kind) {
    case event_kind::log:
        handle_log(e);
        break;
    case event_kind::stage:
        handle_stage(e.h.value, e.h.msec);
        break;
    case event_kind::disk: {
        disk_state d;
        d.drive = (unsigned)e.h.value;
        d.endpoint = e.text;
        disks_.push_back(d);
        break;
    }
    case event_kind::signal:
        on_signal(e.h.value);
        break;
    case event_kind::transfer:
        transfer_ = true;
        if (c_.bars && !c_.quiet)
            redraw();
        break;
    case event_kind::end:
        if (c_.bars && drawn_ > 0) {
            // The bars stay on the screen as they ended; a bare status
            // line goes.
            if (transfer_) {
                for (const auto &d : outcome(e.h.value == 0)) {
                    std::string o = d.outcome == "copied" ? "done" : d.outcome;
                    // The root disk is done only with its conversion,
                    // which an interruption cuts short.
                    if (interrupted_.load() != 0 &&
                        (o != "done" || d.drive == 1))
                        o = "interrupted";
                    ended_.push_back(o);
                }
                redraw();
                write_all(c_.log_fd, "\n");
            } else {
                clear_block();
            }
            drawn_ = 0;
        }
        break;
    }
}

void renderer::handle_log(const event &e)
{
    std::string b = body(e.text);
    bool from_copy = e.h.pid != main_pid_;
    if (e.h.value == HxNbdMsgError) {
        errors_.push_back(e);
        error_stages_.push_back(stage_);
    }
    if (e.function == "hxNbdMigTransfer") {
        int pid, n;
        if (b == "Migration failed")
            root_failed_ = true;
        else if (b == "Migration additional dimg failed")
            extra_start_failed_ = true;
        else if (sscanf(b.c_str(), "Failed %d, exitcode=%d", &pid, &n) == 2 ||
                 sscanf(b.c_str(), "%d process got signal %d", &pid, &n) == 2)
            failed_pids_.push_back(pid);
    } else if (e.function == "do_snapshot" &&
               b == "Failed to delete snapshot") {
        snapshot_delete_failed_ = true;
    }
    if (from_copy)
        bind_pid(e, b);
    bool progress = e.h.value == HxNbdMsgInfo && handle_progress(e, b);

    if (c_.json) {
        json j = {{"type", "log"},    {"time", seconds(e.h.msec)},
                  {"pid", e.h.pid},   {"severity", severity_json(e.h.value)},
                  {"text", e.text},   {"function", e.function},
                  {"file", e.file},   {"line", e.h.line},
                  {"errno", e.h.code}};
        if (errno_tells(e))
            j["errno_text"] = errno_text(e.h.code);
        out_json(dump(j));
        return;
    }
    if (c_.quiet && e.h.value != HxNbdMsgError)
        return;
    if (progress && !c_.verbose)
        return;
    std::string line =
        stamp(e.h.msec) + severity_word(e.h.value) + " " + printable(e.text);
    if (errno_tells(e))
        line += ": " + errno_text(e.h.code);
    if (c_.verbose) {
        line += "  (" + printable(e.function) + ", " + printable(e.file) + ":" +
                std::to_string(e.h.line);
        if (e.h.code != 0) {
            const char *name = strerrorname_np((int)e.h.code);
            line += ", errno " + std::to_string(e.h.code);
            if (name != nullptr)
                line += std::string(" ") + name;
        }
        line += ")";
    }
    log_text(line);
}

void renderer::bind_pid(const event &e, const std::string &text)
{
    for (auto &d : disks_) {
        if (d.drive >= 2 && d.pid == 0 && mentions(text, d.endpoint)) {
            d.pid = e.h.pid;
            return;
        }
    }
}

disk_state *renderer::disk_for(const std::string &prog, const std::string &ep,
                               pid_t pid)
{
    bool root = prog == "xfer";
    disk_state *free_one = nullptr;
    for (auto &d : disks_) {
        if ((d.drive == 1) != root || d.endpoint != ep)
            continue;
        if (root || d.pid == pid)
            return &d;
        if (d.pid == 0 && free_one == nullptr)
            free_one = &d;
    }
    if (free_one != nullptr)
        free_one->pid = pid;
    return free_one;
}

// "xfer: copied DONE of TOTAL bytes (PCT%) to ENDPOINT"
bool renderer::handle_progress(const event &e, const std::string &text)
{
    char prog[32];
    unsigned long long done, total;
    unsigned said; // the line's PCT; recounted below from DONE and TOTAL
    int at = -1;
    if (sscanf(text.c_str(),
               "%31[a-z_]: copied %llu of %llu bytes (%u%%) to %n", prog, &done,
               &total, &said, &at) != 4 ||
        at < 0)
        return false;
    std::string p = prog, ep = text.substr((size_t)at);
    if ((p != "xfer" && p != "xfer_multidisk") || done > total)
        return false;
    disk_state *d = disk_for(p, ep, e.h.pid);
    if (d == nullptr)
        return false;
    d->done = done;
    d->total = total;
    d->seen = true;
    unsigned pct = percent(done, total);
    if (c_.json) {
        out_json(dump({{"type", "progress"},
                       {"time", seconds(e.h.msec)},
                       {"drive", d->drive},
                       {"endpoint", d->endpoint},
                       {"done", done},
                       {"total", total},
                       {"percent", pct}}));
    } else if (c_.quiet) {
    } else if (c_.bars) {
        redraw();
    } else {
        log_text(stamp(e.h.msec) + "PROGRESS drive " +
                 std::to_string(d->drive) + ": " + std::to_string(pct) + "% (" +
                 human(done) + " of " + human(total) + ") to " +
                 printable(d->endpoint));
    }
    return true;
}

void renderer::handle_stage(int stage, uint64_t msec)
{
    stage_ = stage;
    if (stage == HxNbdConnect)
        connected_ = true;
    std::string words = words_of(stage);
    if (c_.json) {
        json j = {{"type", "stage"},
                  {"time", seconds(msec)},
                  {"stage", stage},
                  {"text", words}};
        const char *name = stage_name(stage);
        j["name"] = name ? json(name) : json(nullptr);
        out_json(dump(j));
    } else if (c_.quiet) {
    } else if (c_.bars) {
        redraw();
    } else {
        log_text(stamp(msec) + "STAGE   " + words);
    }
}

void renderer::on_signal(int sig)
{
    int none = 0;
    interrupted_.compare_exchange_strong(none, sig);
    std::string what = signal_name(sig) +
                       " received: stopping the run (a snapshot is removed, "
                       "the container kept)";
    if (c_.json)
        out_json(dump({{"type", "signal"},
                       {"time", seconds(events_elapsed_ms())},
                       {"signal", signal_name(sig)}}));
    else
        log_text("hxnbdmig: " + what);
}

void renderer::tick()
{
    if (c_.bars && !c_.quiet && !c_.json && drawn_ > 0)
        redraw();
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

std::string renderer::block() const
{
    unsigned cols = terminal_columns(c_.log_fd);
    auto fit = [cols](std::string s) {
        // Never wrap: the block is erased by counting its lines.
        if (s.size() >= cols)
            s.resize(cols - 1);
        return s;
    };
    uint64_t secs = events_elapsed_ms() / 1000;
    char clock[64];
    snprintf(clock, sizeof clock, " (%" PRIu64 ":%02" PRIu64 ")", secs / 60,
             secs % 60);
    std::string s =
        fit("==> " + (stage_ < 0 ? "starting" : words_of(stage_)) + clock);
    if (!transfer_)
        return s;
    std::vector<std::string> statuses;
    size_t status_width = 0;
    for (size_t i = 0; i < disks_.size(); i++) {
        statuses.push_back(i < ended_.size() ? ended_[i]
                                             : bar_status(disks_[i]));
        status_width = std::max(status_width, statuses.back().size());
    }
    for (size_t i = 0; i < disks_.size(); i++) {
        const disk_state &d = disks_[i];
        unsigned pct = d.seen ? percent(d.done, d.total) : 0;
        char num[16];
        snprintf(num, sizeof num, " %3u%% ", pct);
        char sizes[64] = "";
        if (d.seen)
            snprintf(sizes, sizeof sizes, "%9s of %-9s ", human(d.done).c_str(),
                     human(d.total).c_str());
        else
            snprintf(sizes, sizeof sizes, "%22s", "");
        std::string status =
            " " + statuses[i] +
            std::string(status_width - statuses[i].size(), ' ') + " ";
        // The label names the disk and is never cut while anything else
        // can give way: first the bar shrinks, then it goes, then the
        // sizes.
        std::string head = "  " + std::to_string(d.drive) +
                           (d.drive == 1 ? " root " : " disk ");
        std::string tail = num + std::string(sizes) + status;
        std::string label = printable(d.endpoint);
        size_t fixed = head.size() + tail.size() + label.size();
        size_t room = cols - 1 > fixed ? cols - 1 - fixed : 0;
        std::string line;
        if (room >= 7) {
            unsigned width = (unsigned)std::min<size_t>(room - 2, 30);
            unsigned fill = pct * width / 100;
            line = head + "[" + std::string(fill, '#') +
                   std::string(width - fill, '.') + "]" + tail + label;
        } else {
            line = head + std::string(num + 1) + sizes + status + label;
            if (line.size() >= cols)
                line = head + std::string(num + 1) + status + label;
            if (line.size() >= cols)
                line = head + label; // the label alone; fit() cuts the rest
        }
        s += "\n" + fit(line);
    }
    return s;
}

// What a disk's bar says while the run goes on: the root disk's bar
// follows the conversion after its copy (packages, unmounting), so that
// a full bar does not look like the end.
std::string renderer::bar_status(const disk_state &d) const
{
    bool copied = d.seen && d.done == d.total;
    if (d.drive != 1)
        return !d.seen ? "waiting" : copied ? "copied" : "copying";
    switch (stage_) {
    case HxNbdInstallPackages:
        return copied ? "installing packages" : "copying";
    case HxNbdDstUmount:
        return "unmounting";
    case HxNbdDstCleanup:
        return "cleaning up";
    }
    if (!d.seen)
        return stage_ == HxNbdDstRegUnlink ? "copying" : "preparing";
    return copied ? "converting" : "copying";
}

// Moves to the start of the block on the screen and erases it.
std::string renderer::erase() const
{
    if (drawn_ == 0)
        return "";
    std::string s = "\r";
    // A terminal made narrower since has wrapped each line of the block
    // to as many rows as it now needs.
    unsigned cols = terminal_columns(c_.log_fd), rows = 0;
    for (size_t len : drawn_lens_)
        rows += len == 0 ? 1 : (unsigned)((len + cols - 1) / cols);
    if (rows > 1)
        s += "\033[" + std::to_string(rows - 1) + "A";
    return s + "\033[J";
}

void renderer::clear_block()
{
    write_all(c_.log_fd, erase());
}

// Lines above the block (none for a redraw), then the block, in one
// write: a half-drawn screen is never seen.
void renderer::paint(const std::string &above)
{
    std::string b = block();
    write_all(c_.log_fd, erase() + above + b);
    drawn_ = 1;
    drawn_lens_.clear();
    size_t from = 0;
    for (size_t nl; (nl = b.find('\n', from)) != std::string::npos;
         from = nl + 1) {
        drawn_lens_.push_back(nl - from);
        drawn_++;
    }
    drawn_lens_.push_back(b.size() - from);
}

void renderer::redraw()
{
    if (c_.bars && !c_.quiet)
        paint("");
}

void renderer::log_text(const std::string &line)
{
    if (c_.bars && !c_.quiet)
        paint(line + "\n");
    else
        write_all(c_.log_fd, line + "\n");
}

// ---- the verdict ----

std::vector<disk_state> renderer::outcome(bool ok) const
{
    std::vector<disk_state> r = disks_;
    bool unmapped = false;
    for (pid_t p : failed_pids_) {
        bool mapped = false;
        for (const auto &d : disks_)
            mapped |= d.pid == p;
        unmapped |= !mapped;
    }
    for (auto &d : r) {
        bool failed = false;
        for (pid_t p : failed_pids_)
            failed |= d.pid != 0 && d.pid == p;
        if (ok)
            d.outcome = "copied";
        else if (!transfer_ || !connected_)
            d.outcome = "not copied";
        else if (d.drive == 1)
            d.outcome = root_failed_ ? "failed" : "copied";
        else if (failed)
            d.outcome = "failed";
        else if (d.seen && d.done == d.total)
            d.outcome = "copied";
        else if (extra_start_failed_ && d.pid == 0)
            d.outcome = "not copied";
        else
            d.outcome = unmapped ? "unknown" : "copied";
    }
    return r;
}

std::string renderer::reason() const
{
    // Which disk's endpoint a failing line is about: one it names, or
    // the disk whose process sent it.
    auto endpoint_of = [this](const event &e, size_t from) -> std::string {
        for (size_t i = from; i < errors_.size(); i++) {
            if (errors_[i].h.pid != e.h.pid)
                continue;
            for (const auto &d : disks_)
                if (mentions(errors_[i].text, d.endpoint))
                    return d.endpoint;
        }
        for (const auto &d : disks_)
            if ((d.drive == 1 && e.h.pid == main_pid_) ||
                (d.pid != 0 && d.pid == e.h.pid))
                return d.endpoint;
        return "";
    };
    static const struct {
        const char *text;
        const char *known, *unknown; // %s: the endpoint
    } network[] = {
        {"Connection refused", "the NBD server at %s refused the connection",
         "an NBD server refused the connection"},
        {"No route to host", "there is no route to the NBD server at %s",
         "there is no route to an NBD server"},
        {"Connection timed out", "the NBD server at %s did not answer",
         "an NBD server did not answer"},
        {"Name or service not known",
         "the host name of the NBD server at %s is not known",
         "the host name of an NBD server is not known"},
        {"Connection reset by peer",
         "the NBD server at %s closed the connection",
         "an NBD server closed the connection"},
    };
    for (size_t i = 0; i < errors_.size(); i++) {
        const event &e = errors_[i];
        std::string b = body(e.text);
        // The root disk's conversion reaches its server only while it
        // connects; in its other stages what it relays holds the tenant's
        // words (the guest's output, its os-release), which must not
        // pass for a network failure.
        bool network_ok =
            e.h.pid != main_pid_ || error_stages_[i] == HxNbdDstMount;
        size_t dots = b.rfind("...) failed");
        if (e.function == "runscript" && b.rfind("execve(", 0) == 0 &&
            dots != std::string::npos) {
            std::string path = printable(b.substr(7, dots - 7));
            if (e.h.code == ENOENT)
                return path +
                       " is missing; the package hxnbdmig-reference-tools "
                       "provides one";
            return "cannot run " + path + ": " + errno_text(e.h.code);
        }
        for (const auto &n : network) {
            if (!network_ok || b.find(n.text) == std::string::npos)
                continue;
            std::string ep = endpoint_of(e, i);
            if (ep.empty())
                return n.unknown;
            char r[512];
            snprintf(r, sizeof r, n.known, ep.c_str());
            return r;
        }
    }
    if (errors_.empty())
        return "";
    const event &e = errors_.front();
    std::string r = printable(body(e.text));
    if (errno_tells(e))
        r += ": " + errno_text(e.h.code);
    return r;
}

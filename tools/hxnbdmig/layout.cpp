#include "layout.h"

#include "format.h"
#include "output.h"
#include "signals.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace
{

// What a disk's bar says while the run goes on: the root disk's bar
// follows the conversion after its copy (packages, unmounting), so that
// a full bar does not look like the end.
std::string bar_status(const run_record &r, const disk_state &d)
{
    if (r.signal != 0)
        return "stopping";
    if (d.failed_early)
        return "failed";
    bool copied = d.seen && d.done == d.total;
    if (d.drive != 1)
        return !d.seen ? "waiting" : copied ? "copied" : "copying";
    switch (r.stage) {
    case HxNbdInstallPackages:
        return copied ? "installing packages" : "copying";
    case HxNbdDstUmount:
        return "unmounting";
    }
    if (!d.seen)
        return r.stage == HxNbdDstRegUnlink ? "copying" : "preparing";
    return copied ? "converting" : "copying";
}

std::string bar_line(const disk_state &d, const std::string &status,
                     unsigned cols)
{
    unsigned pct = d.seen ? percent(d.done, d.total) : 0;
    char num[16];
    snprintf(num, sizeof num, " %3u%% ", pct);
    char sizes[64] = "";
    if (d.seen)
        snprintf(sizes, sizeof sizes, "%9s of %-9s ", human(d.done).c_str(),
                 human(d.total).c_str());
    else
        snprintf(sizes, sizeof sizes, "%22s", "");
    // The label names the disk and is never cut while anything else can
    // give way: first the bar shrinks, then it goes, then the sizes.
    std::string head =
        "  " + std::to_string(d.drive) + (d.drive == 1 ? " root " : " disk ");
    std::string tail = num + std::string(sizes) + status;
    std::string label = printable(d.endpoint);
    size_t fixed = head.size() + tail.size() + label.size();
    size_t room = cols - 1 > fixed ? cols - 1 - fixed : 0;
    if (room >= 7) {
        unsigned width = (unsigned)std::min<size_t>(room - 2, 30);
        unsigned fill = pct * width / 100;
        return head + "[" + std::string(fill, '#') +
               std::string(width - fill, '.') + "]" + tail + label;
    }
    std::string line = head + std::string(num + 1) + sizes + status + label;
    if (line.size() >= cols)
        line = head + std::string(num + 1) + status + label;
    if (line.size() >= cols)
        line = head + label; // the label alone; the caller cuts the rest
    return line;
}

} // namespace

std::string layout_block(const run_record &r, unsigned cols,
                         uint64_t elapsed_ms, const std::vector<outcome> &ended)
{
    auto fit = [cols](std::string s) {
        // Never wrap: the block is erased by counting its lines.
        if (s.size() >= cols)
            s.resize(cols > 0 ? cols - 1 : 0);
        return s;
    };
    uint64_t secs = elapsed_ms / 1000;
    char clock[64];
    snprintf(clock, sizeof clock, " (%" PRIu64 ":%02" PRIu64 ")", secs / 60,
             secs % 60);
    std::string what = r.stage < 0 ? "starting" : stage_words(r.stage);
    if (r.signal != 0 && ended.empty())
        what = signal_name(r.signal) +
               " received: cleaning up (the snapshot is being removed)";
    std::string s = fit("==> " + what + clock);
    if (!r.transfer)
        return s;
    std::vector<std::string> statuses;
    size_t width = 0;
    for (size_t i = 0; i < r.disks.size(); i++) {
        statuses.push_back(i < ended.size() ? outcome_word(ended[i])
                                            : bar_status(r, r.disks[i]));
        width = std::max(width, statuses.back().size());
    }
    for (size_t i = 0; i < r.disks.size(); i++) {
        std::string status = " " + statuses[i] +
                             std::string(width - statuses[i].size(), ' ') + " ";
        s += "\n" + fit(bar_line(r.disks[i], status, cols));
    }
    return s;
}

std::vector<size_t> layout_lengths(const std::string &block)
{
    std::vector<size_t> lens;
    size_t from = 0;
    for (size_t nl; (nl = block.find('\n', from)) != std::string::npos;
         from = nl + 1)
        lens.push_back(nl - from);
    lens.push_back(block.size() - from);
    return lens;
}

std::string layout_erase(const std::vector<size_t> &lengths, unsigned cols)
{
    if (lengths.empty())
        return "";
    std::string s = "\r";
    // A terminal made narrower since has wrapped each line of the block
    // to as many rows as it now needs.
    unsigned rows = 0;
    for (size_t len : lengths)
        rows += len == 0 ? 1 : (unsigned)((len + cols - 1) / cols);
    if (rows > 1)
        s += "\033[" + std::to_string(rows - 1) + "A";
    return s + "\033[J";
}

#include "verdict.h"

#include "format.h"
#include "match.h"
#include "messages.h"
#include "output.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

namespace
{

// The text of an error record is a piece of a longer line, continued in
// the next record of the same process.
bool full_piece(const event &e)
{
    return e.function == MIG_FN_READ_SCRIPT && e.h.text_len >= MIG_MESSAGE_MAX;
}

// The "%s" of a message that has one, up to the next blank.
std::string field_after(const std::string &text, const char *format)
{
    std::string_view f(format);
    std::string_view head = f.substr(0, f.find('%'));
    if (text.compare(0, head.size(), head) != 0)
        return "";
    size_t end = text.find(' ', head.size());
    return text.substr(head.size(), end == std::string::npos
                                        ? std::string::npos
                                        : end - head.size());
}

void note_error(run_record &r, const event &e)
{
    if (e.function == MIG_FN_READ_SCRIPT) {
        // The last error of the same process, when it was cut.
        for (auto it = r.errors.rbegin(); it != r.errors.rend(); ++it) {
            if (it->h.pid != e.h.pid)
                continue;
            if (full_piece(*it)) {
                it->text += body(e.text);
                it->h.text_len = e.h.text_len; // whether this one is cut too
                return;
            }
            break;
        }
    }
    r.errors.push_back(e);
    r.error_stages.push_back(r.stage);
}

void note_log(run_record &r, const event &e, noted &n)
{
    std::string b = body(e.text);
    bool from_copy = e.h.pid != r.main_pid;
    if (e.h.value == HxNbdMsgError)
        note_error(r, e);
    if (!from_copy) {
        std::string uuid = field_after(b, MIG_MSG_DIMG_QUERIED);
        if (!uuid.empty() && scan(b, MIG_MSG_DIMG_QUERIED))
            r.uuids.push_back(uuid);
    }
    if (e.function == MIG_FN_TRANSFER) {
        if (b == MIG_MSG_MIGRATION_FAILED)
            r.root_failed = true;
        else if (b == MIG_MSG_DIMG_START_FAILED)
            r.extra_start_failed = true;
        else if (auto f = scan(b, MIG_MSG_COPY_FAILED))
            r.failed_pids.push_back(std::stoi((*f)[0]));
        else if (auto g = scan(b, MIG_MSG_PROCESS_SIGNALED))
            r.failed_pids.push_back(std::stoi((*g)[0]));
    } else if (e.function == MIG_FN_SNAPSHOT &&
               b == MIG_MSG_SNAPSHOT_DELETE_FAILED) {
        r.snapshot_delete_failed = true;
    }
    disk_state *mine = from_copy ? bind_pid(r.disks, b, e.h.pid) : nullptr;
    // The program of an additional disk's copy has failed; the library
    // says so only once the root disk is done, and the run goes on. One
    // that ends after an interruption was stopped, not failed.
    if (from_copy && r.signal == 0 && e.function == MIG_FN_RUNSCRIPT &&
        (scan(b, MIG_MSG_PROGRAM_FAILED) ||
         scan(b, MIG_MSG_PROCESS_SIGNALED))) {
        if (mine != nullptr && !mine->failed_early) {
            mine->failed_early = true;
            n.failed = mine;
        } else if (mine == nullptr) {
            n.copy_failed = true;
        }
    }
    if (e.h.value != HxNbdMsgInfo)
        return;
    if (auto p = parse_progress(b)) {
        if (disk_state *d = disk_for(r.disks, *p, e.h.pid)) {
            d->done = p->done;
            d->total = p->total;
            d->seen = true;
            n.progress = d;
        }
    }
}

} // namespace

bool relayed_from_guest(const std::string &text)
{
    // "PROG: guest: LINE" and "PROG: the guest's whole log is kept in ...",
    // after the program's own failure line.
    size_t colon = text.find(": ");
    if (colon == 0 || colon == std::string::npos || text.find(' ') < colon)
        return false;
    std::string_view rest = std::string_view(text).substr(colon + 2);
    return rest.starts_with("guest: ") ||
           rest.starts_with("the guest's whole log is kept in ");
}

bool nbd_client_line(const std::string &text)
{
    for (const char *client :
         {"nbdinfo: ", "nbdcopy: ", "nbdfuse: ", "qemu-img: ", "libnbd: "})
        if (text.starts_with(client))
            return true;
    return false;
}

const char *outcome_word(outcome o)
{
    switch (o) {
    case outcome::done:
        return "done";
    case outcome::failed:
        return "failed";
    case outcome::interrupted:
        return "interrupted";
    case outcome::not_copied:
        return "not copied";
    case outcome::unknown:
        break;
    }
    return "unknown";
}

noted note(run_record &r, const event &e)
{
    noted n;
    switch ((event_kind)e.h.kind) {
    case event_kind::log:
        note_log(r, e, n);
        break;
    case event_kind::stage:
        r.stage = e.h.value;
        if (e.h.value == HxNbdConnect)
            r.connected = true;
        break;
    case event_kind::disk: {
        disk_state d;
        d.drive = (unsigned)e.h.value;
        d.endpoint = e.text;
        if (d.drive >= 2 && d.drive - 2 < r.uuids.size())
            d.uuid = r.uuids[d.drive - 2];
        r.disks.push_back(d);
        break;
    }
    case event_kind::transfer:
        r.transfer = true;
        break;
    case event_kind::signal:
        if (r.signal == 0)
            r.signal = e.h.value;
        break;
    case event_kind::end:
        break;
    }
    return n;
}

std::vector<outcome> outcomes(const run_record &r, bool ok)
{
    auto failed_pid = [&](pid_t p) {
        return p != 0 && std::find(r.failed_pids.begin(), r.failed_pids.end(),
                                   p) != r.failed_pids.end();
    };
    bool unmapped =
        std::any_of(r.failed_pids.begin(), r.failed_pids.end(), [&](pid_t p) {
            return std::none_of(
                r.disks.begin(), r.disks.end(),
                [p](const disk_state &d) { return d.pid == p; });
        });
    std::vector<outcome> out;
    for (const auto &d : r.disks) {
        bool copied = d.seen && d.done == d.total;
        outcome o;
        if (ok && r.signal == 0)
            o = outcome::done;
        else if (!r.transfer || !r.connected)
            o = outcome::not_copied;
        else if (d.drive == 1)
            // The root disk is done only with its conversion, which an
            // interruption cuts short.
            o = r.signal != 0   ? outcome::interrupted
                : r.root_failed ? outcome::failed
                                : outcome::done;
        else if (d.failed_early)
            o = outcome::failed;
        else if (failed_pid(d.pid))
            o = r.signal != 0 ? outcome::interrupted : outcome::failed;
        else if (copied)
            o = outcome::done;
        else if (r.signal != 0)
            o = outcome::interrupted;
        else if (r.extra_start_failed && d.pid == 0)
            o = outcome::not_copied;
        else
            o = unmapped ? outcome::unknown : outcome::done;
        out.push_back(o);
    }
    return out;
}

std::string reason(const run_record &r)
{
    const auto &errors = r.errors;
    // The endpoint of the run's disks that a line names, if any.
    auto named = [&](const std::string &text) -> std::string {
        for (const auto &d : r.disks)
            if (mentions(text, d.endpoint))
                return d.endpoint;
        return "";
    };
    // Whether a line is about an NBD endpoint, and which: one the line
    // names; for a line of an NBD client (which names no endpoint of its
    // own), the one named by the failure line of the same process that
    // follows it, else the disk whose process sent it; "" for an NBD
    // client's line that tells no disk. Nothing for any other line: a
    // network error there (a guest's own output, a package script's) is
    // no failure of an NBD server.
    auto endpoint_of = [&](const event &e,
                           size_t at) -> std::optional<std::string> {
        std::string b = body(e.text);
        if (relayed_from_guest(b))
            return std::nullopt;
        if (std::string ep = named(b); !ep.empty())
            return ep;
        if (!nbd_client_line(b))
            return std::nullopt;
        for (size_t i = at + 1; i < errors.size(); i++) {
            if (errors[i].h.pid != e.h.pid ||
                relayed_from_guest(body(errors[i].text)))
                continue;
            if (std::string ep = named(body(errors[i].text)); !ep.empty())
                return ep;
            break;
        }
        for (const auto &d : r.disks)
            if ((d.drive == 1 && e.h.pid == r.main_pid) ||
                (d.pid != 0 && d.pid == e.h.pid))
                return d.endpoint;
        return std::string();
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
    for (size_t i = 0; i < errors.size(); i++) {
        const event &e = errors[i];
        std::string b = body(e.text);
        // The root disk's conversion reaches its server only while it
        // connects; in its other stages what it relays holds the tenant's
        // words (the guest's output, its os-release), which must not
        // pass for a network failure.
        bool network_ok =
            e.h.pid != r.main_pid || r.error_stages[i] == HxNbdDstMount;
        if (e.function == MIG_FN_RUNSCRIPT) {
            if (auto f = scan(b, MIG_MSG_EXEC_FAILED)) {
                std::string path = printable((*f)[0]);
                if (e.h.code == ENOENT)
                    return path +
                           " is missing; the package hxnbdmig-reference-tools "
                           "provides one";
                return "cannot run " + path + ": " + errno_text(e.h.code);
            }
        }
        for (const auto &n : network) {
            if (!network_ok || b.find(n.text) == std::string::npos)
                continue;
            auto ep = endpoint_of(e, i);
            if (!ep)
                break;
            if (ep->empty())
                return n.unknown;
            char out[512];
            snprintf(out, sizeof out, n.known, printable(*ep).c_str());
            return out;
        }
    }
    if (errors.empty())
        return "";
    // The program's own failure line, not the guest's lines it relays.
    auto own = std::find_if(errors.begin(), errors.end(), [](const event &x) {
        return !relayed_from_guest(body(x.text));
    });
    const event &e = own != errors.end() ? *own : errors.front();
    std::string out = printable(body(e.text));
    if (errno_tells(e))
        out += ": " + errno_text(e.h.code);
    return out;
}

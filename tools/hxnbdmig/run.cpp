#include "run.h"

#include "events.h"
#include "format.h"
#include "lock.h"
#include "output.h"
#include "probe.h"
#include "render.h"
#include "signals.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{

constexpr const char *DEFAULT_LIBRARY = "libhxnbdmig.so.0";

void say(const std::string &s)
{
    write_all(STDERR_FILENO, "hxnbdmig: " + s + "\n");
}

// The directories the dynamic loader searches for this program, in its
// order: LD_LIBRARY_PATH, this command's RUNPATH (its build tree) and the
// system's directories; the loader's cache is not among them.
std::vector<std::string> search_path()
{
    void *self = dlopen(nullptr, RTLD_NOW);
    Dl_serinfo size;
    if (self == nullptr || dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0)
        return {};
    std::vector<char> mem(size.dls_size);
    auto *info = reinterpret_cast<Dl_serinfo *>(mem.data());
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, info) != 0 ||
        dlinfo(self, RTLD_DI_SERINFO, info) != 0)
        return {};
    std::vector<std::string> dirs;
    for (unsigned i = 0; i < info->dls_cnt; i++)
        dirs.push_back(info->dls_serpath[i].dls_name);
    return dirs;
}

// The library by its soname, searched as the loader searches for this
// program. A bare dlopen would do the same, but it takes the RUNPATH of
// its caller, which is not this program when a sanitizer runtime wraps
// dlopen.
void *open_default(std::string &tried)
{
    for (const auto &dir : search_path()) {
        tried += (tried.empty() ? "" : ", ") + dir;
        std::string file = dir + "/" + DEFAULT_LIBRARY;
        if (access(file.c_str(), F_OK) == 0)
            return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    return dlopen(DEFAULT_LIBRARY, RTLD_NOW | RTLD_LOCAL); // the cache
}

bool want_bars(const options &o)
{
    if (o.json || o.quiet || !isatty(STDERR_FILENO))
        return false;
    const char *term = getenv("TERM");
    return term != nullptr && *term != '\0' && strcmp(term, "dumb") != 0;
}

struct run_state {
    const options &o;
    const library &lib;
    renderer &r;
    std::string what; // "migration of container 101"
    // Why the run stopped before the transfer, when the command found it
    // itself (an endpoint that accepts no connection).
    std::string refusal;
};

// The last line of a run that did not succeed.
std::string failure_line(const run_state &s, bool hint)
{
    const run_record &r = s.r.record();
    if (int sig = s.r.interrupted()) {
        std::string line = s.what + " interrupted by " + signal_name(sig);
        if (r.connected)
            line += (r.snapshot_delete_failed
                         ? "; the snapshot could not be removed (see the log)"
                         : "; the snapshot was removed") +
                    std::string("; the container is kept; the destination "
                                "disks are partly written and not usable");
        else
            line += "; nothing was written; the container is kept";
        return line;
    }
    if (!s.refusal.empty())
        return s.what + " failed: " + s.refusal; // -v would add nothing
    std::string why = reason(r);
    std::string line = s.what + " failed";
    if (!why.empty())
        line += ": " + why;
    if (hint && !s.o.verbose && !s.o.json)
        line += " (run again with -v for details)";
    return line;
}

json disks_json(const run_record &r, bool ok)
{
    json a = json::array();
    std::vector<outcome> o = outcomes(r, ok);
    for (size_t i = 0; i < r.disks.size(); i++) {
        const disk_state &d = r.disks[i];
        a.push_back({{"drive", d.drive},
                     {"uuid", d.uuid.empty() ? json(nullptr) : json(d.uuid)},
                     {"endpoint", d.endpoint},
                     {"outcome", outcome_word(o[i])},
                     {"done", d.done},
                     {"total", d.total}});
    }
    return a;
}

// The last JSON line of a run, but for the disks.
json result_json(const options &o, int rc, const std::string &error, int sig)
{
    return {{"type", "result"},
            {"command", o.command},
            {"ctid", o.ctid},
            {"ok", rc == EXIT_OK},
            {"exit_status", rc},
            {"duration", (double)events_elapsed_ms() / 1000.0},
            {"error", rc == EXIT_OK ? json(nullptr) : json(error)},
            {"interrupted", sig != 0 ? json(signal_name(sig)) : json(nullptr)}};
}

// The end of every run: the result object in JSON mode, the verdict, a
// failed write on standard output.
int conclude(run_state &s, bool ok, const std::string &success)
{
    int sig = s.r.interrupted();
    int rc = sig != 0 ? EXIT_INTERRUPTED : ok ? EXIT_OK : EXIT_FAILED;
    std::string failure = rc == EXIT_OK ? "" : failure_line(s, false);
    if (s.o.json && (s.o.command == "migrate" || rc != EXIT_OK)) {
        for (const auto &line : s.r.held())
            s.r.json_line(line);
        json j = result_json(s.o, rc, failure, sig);
        if (s.o.command == "migrate")
            j["disks"] = disks_json(s.r.record(), rc == EXIT_OK);
        s.r.json_line(dump(j));
    } else if (rc == EXIT_OK && !success.empty()) {
        s.r.json_line(success);
    }
    if (rc != EXIT_OK)
        say("error: " + failure_line(s, true));
    if (int e = s.r.stdout_errno()) {
        say("error: cannot write to standard output: " +
            errno_text((unsigned)e));
        return EXIT_FAILED;
    }
    return rc;
}

// A context for the container and its disks; ctx is null when the
// library could not create one.
struct queried {
    PHXNBD_MIG_CTX ctx = nullptr;
    PHXNBD_MIG_DISK_INFO disks = nullptr;
    unsigned n = 0;
    bool ok = false;
};

queried create_and_query(const run_state &s)
{
    queried q;
    errno = 0; // the library reports errno as it finds it
    if (!s.lib.fn.init(s.o.ctid, events_on_log, events_on_progress, nullptr,
                       &q.ctx))
        q.ctx = nullptr;
    else
        q.ok = s.lib.fn.query(q.ctx, &q.disks, &q.n) != 0;
    return q;
}

// The disks, each additional one with the UUID of its image.
std::string disk_table(const options &o,
                       const std::vector<HXNBD_MIG_DISK_INFO> &disks,
                       const std::vector<std::string> &uuids)
{
    auto uuid_of = [&](const HXNBD_MIG_DISK_INFO &d) -> std::string {
        size_t i = (size_t)(d.drive - L'2');
        return d.drive >= L'2' && i < uuids.size() ? uuids[i] : "";
    };
    if (o.json) {
        json a = json::array();
        for (const auto &d : disks) {
            std::string u = uuid_of(d);
            a.push_back({{"drive", (int)(d.drive - L'0')},
                         {"uuid", u.empty() ? json(nullptr) : json(u)},
                         {"size", d.size},
                         {"src_used", d.srcUsed},
                         {"dst_used", d.dstUsed}});
        }
        return dump(json({{"ctid", o.ctid}, {"disks", a}}));
    }
    char line[512];
    snprintf(line, sizeof line, "%-6s %-38s %-26s %-26s %s", "DRIVE", "IMAGE",
             "SIZE", "USED ON SOURCE", "NEEDED ON DESTINATION");
    std::string s = line;
    auto cell = [](uint64_t b) {
        return human(b) + " (" + std::to_string(b) + ")";
    };
    for (const auto &d : disks) {
        std::string u = uuid_of(d);
        snprintf(line, sizeof line, "\n%-6c %-38s %-26s %-26s %s",
                 (char)d.drive,
                 d.drive == L'1' ? "(root)" : printable(u).c_str(),
                 cell(d.size).c_str(), cell(d.srcUsed).c_str(),
                 cell(d.dstUsed).c_str());
        s += line;
    }
    return s;
}

int run_query(run_state &s)
{
    queried q = create_and_query(s);
    // The array goes with the context.
    std::vector<HXNBD_MIG_DISK_INFO> copy;
    if (q.ok)
        copy.assign(q.disks, q.disks + q.n);
    if (q.ctx != nullptr)
        s.lib.fn.release(q.ctx, 0);
    s.r.finish(q.ok ? EXIT_OK : EXIT_FAILED);
    return conclude(s, q.ok,
                    q.ok ? disk_table(s.o, copy, s.r.record().uuids) : "");
}

// Every disk the query found needs exactly one endpoint, and no endpoint
// may name a disk that does not exist.
std::string match_endpoints(const options &o, PHXNBD_MIG_DISK_INFO disks,
                            unsigned n)
{
    auto is = [](const endpoint &e, const HXNBD_MIG_DISK_INFO &d) {
        return (wchar_t)('0' + e.drive) == d.drive;
    };
    std::string missing, extra;
    for (unsigned i = 0; i < n; i++)
        if (std::none_of(o.endpoints.begin(), o.endpoints.end(),
                         [&](const endpoint &e) { return is(e, disks[i]); }))
            missing += std::string(" ") + (char)disks[i].drive;
    for (const auto &e : o.endpoints)
        if (std::none_of(disks, disks + n, [&](const HXNBD_MIG_DISK_INFO &d) {
                return is(e, d);
            }))
            extra += " " + std::to_string(e.drive);
    std::string what;
    if (!missing.empty())
        what += "no --endpoint for drive(s)" + missing;
    if (!extra.empty())
        what += std::string(what.empty() ? "" : "; ") + "container " +
                std::to_string(o.ctid) + " has " + std::to_string(n) +
                " disk(s), no drive(s)" + extra;
    return what;
}

// Every endpoint checked as an NBD disk for its drive; the lines that
// refuse the run.
std::vector<std::string> check_endpoints(run_state &s,
                                         PHXNBD_MIG_DISK_INFO disks, unsigned n)
{
    std::vector<probed> all;
    for (unsigned i = 0; i < n; i++)
        for (const auto &e : s.o.endpoints)
            if ((wchar_t)('0' + e.drive) == disks[i].drive)
                all.push_back({e, disks[i].dstUsed, {}});
    std::sort(all.begin(), all.end(), [](const probed &a, const probed &b) {
        return a.e.drive < b.e.drive;
    });
    for (auto &p : all) {
        p.r = probe(p.e, p.needed, PROBE_TIMEOUT_MS,
                    [&s] { return s.r.interrupted() != 0; });
        if (s.r.interrupted())
            return {};
    }
    return refusals(all);
}

int run_migrate(run_state &s)
{
    const options &o = s.o;
    queried q = create_and_query(s);
    PHXNBD_MIG_CTX ctx = q.ctx;
    PHXNBD_MIG_DISK_INFO disks = q.disks;
    unsigned n = q.n;
    if (!q.ok || s.r.interrupted()) {
        if (ctx != nullptr)
            s.lib.fn.release(ctx, 0);
        s.r.finish(EXIT_FAILED);
        return conclude(s, false, "");
    }
    std::string bad = match_endpoints(o, disks, n);
    if (!bad.empty()) {
        s.lib.fn.release(ctx, 0);
        s.r.finish(EXIT_USAGE);
        write_all(STDERR_FILENO, "hxnbdmig: " + bad + "\n" +
                                     usage_text("migrate") +
                                     "Try 'hxnbdmig migrate --help' for more "
                                     "information.\n");
        return EXIT_USAGE;
    }
    for (unsigned i = 0; i < n; i++) {
        for (const auto &e : o.endpoints) {
            if ((wchar_t)('0' + e.drive) == disks[i].drive) {
                // The strings stay ours and alive until the transfer ends.
                disks[i].ip_addr = e.host.c_str();
                disks[i].port = e.port;
                events_send(event_kind::disk, (int)e.drive, e.text().c_str());
            }
        }
    }

    // Nothing is snapshotted or written before every endpoint has been
    // found to be an NBD disk that can take its drive.
    std::vector<std::string> refused = check_endpoints(s, disks, n);
    if (!refused.empty() || s.r.interrupted()) {
        s.lib.fn.release(ctx, 0);
        s.r.finish(EXIT_FAILED);
        if (refused.size() == 1) {
            s.refusal = refused[0];
        } else if (!refused.empty()) {
            for (const auto &line : refused)
                if (o.json)
                    s.r.json_line(
                        dump({{"type", "refused"},
                              {"time", (double)events_elapsed_ms() / 1000.0},
                              {"text", line}}));
                else
                    say("error: " + line);
            s.refusal = std::to_string(refused.size()) +
                        " NBD endpoints cannot take their disks (" +
                        (o.json ? "see the refused lines" : "see above") +
                        "); nothing was written";
        }
        return conclude(s, false, "");
    }
    events_send(event_kind::transfer, 0, nullptr);
    errno = 0; // the check's calls leave theirs, which the library would report
    bool ok = s.lib.fn.transfer(ctx) != 0;
    // An interrupted run is not completed, and its container is kept.
    if (ok && !s.r.interrupted())
        ok = s.lib.fn.complete(ctx) != 0;
    bool remove = ok && o.remove_container && !s.r.interrupted();
    s.lib.fn.release(ctx, remove ? 1 : 0);
    s.r.finish(ok ? EXIT_OK : EXIT_FAILED);

    std::string success = "hxnbdmig: container " + std::to_string(o.ctid) +
                          " migrated to " + std::to_string(n) + " NBD disk(s)" +
                          (remove ? ", source removed" : "");
    return conclude(s, ok, success);
}

} // namespace

bool load_library(const std::string &path, library &lib)
{
    const char *name = path.empty() ? DEFAULT_LIBRARY : path.c_str();
    std::string tried;
    // RTLD_NOW: a library that lacks a symbol it needs fails here and not
    // in the middle of a migration.
    lib.handle = path.empty() ? open_default(tried)
                              : dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) {
        const char *e = dlerror();
        say(std::string("error: cannot load ") + name + ": " +
            (e ? e : "unknown error"));
        if (path.empty())
            say("looked in " + (tried.empty() ? "" : tried + " and ") +
                "the dynamic loader's cache; install the libhxnbdmig0 "
                "package, or name the library file with --library PATH");
        return false;
    }
    if (const char *missing = hxnbdmig_bind(lib.handle, lib.fn)) {
        say(std::string("error: ") + name + " does not export " + missing);
        return false;
    }
    return true;
}

std::string library_version(const library &lib)
{
    struct link_map *map = nullptr;
    if (dlinfo(lib.handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        return "(unknown)";
    char real[PATH_MAX];
    std::string file =
        realpath(map->l_name, real) != nullptr ? real : map->l_name;
    // libhxnbdmig.so.0.1.0: the version is the file name's.
    std::string base = file.substr(file.rfind('/') + 1);
    size_t so = base.find(".so.");
    std::string v = so != std::string::npos ? base.substr(so + 4) : "unknown";
    return v + " (" + file + ")";
}

int run_command(const options &o, const library &lib)
{
    std::string what = (o.command == "query" ? "disk query" : "migration") +
                       std::string(" of container ") + std::to_string(o.ctid);
    container_lock lock;
    std::string why;
    container_lock::result got = lock.take(o.ctid, &why);
    if (got != container_lock::taken) {
        int rc = got == container_lock::busy ? EXIT_IN_USE : EXIT_FAILED;
        say("error: " + why);
        if (o.json) {
            json j = result_json(o, rc, why, 0);
            if (o.command == "migrate")
                j["disks"] = json::array();
            write_all(STDOUT_FILENO, dump(j) + "\n");
        }
        return rc;
    }

    int fd = events_init();
    if (fd < 0) {
        say("error: cannot make the channel for the library's messages: " +
            errno_text((unsigned)errno));
        return EXIT_FAILED;
    }
    bool bars = want_bars(o);
    // A resized terminal redraws the bars at once; the library starts its
    // programs with an empty mask, so they still get SIGWINCH.
    sigset_t signals = signals_block(bars);
    signals_watch(signals);
    render_config c;
    c.command = o.command;
    c.json = o.json;
    c.quiet = o.quiet;
    c.verbose = o.verbose;
    c.bars = bars;
    renderer r(c, fd);
    if (!r.start(signals)) {
        say("error: cannot start the output thread: " +
            errno_text((unsigned)errno));
        return EXIT_FAILED;
    }
    run_state s{o, lib, r, what, ""};
    return o.command == "query" ? run_query(s) : run_migrate(s);
}

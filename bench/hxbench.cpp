// hxbench: the benchmark host.  It loads the built library the way a host
// application does (dlopen, dlsym) and measures one thing per process, so
// that the peak RSS it reports belongs to that one measurement alone.  The
// library's fixed program paths are redirected into a work directory by the
// test shim this executable links; the shim is never armed, so it fails
// and counts nothing.
//
//   hxbench relay lib|ideal|floor count|file N MODE WRITER WORK
//                                  (MODE as hxbench-writer's)
//   hxbench transfer lib|shell K SECONDS WORK
//   hxbench spawn lib|posix TRUE TOUCH_MIB SECONDS WORK
//   hxbench migrate lib CTID BASEPORT          (tools installed at the
//                                               fixed paths already)
//
// Every command prints one line of "key=value" pairs on standard output.

#include "binding.h"
#include "libhxnbdmig.h"
#include "shim.h"

#include <algorithm>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace
{

constexpr unsigned CTID = 101;

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "hxbench: %s: %s\n", what, strerror(errno));
    exit(1);
}

[[noreturn]] void usage()
{
    fprintf(stderr,
            "usage: hxbench relay lib|ideal|floor count|file N "
            "line|block|xline|xblock|marker|idle WRITER WORK\n"
            "       hxbench transfer lib|shell K SECONDS WORK\n"
            "       hxbench spawn lib|posix TRUE TOUCH_MIB SECONDS WORK\n"
            "       hxbench migrate lib CTID BASEPORT\n");
    exit(2);
}

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// The high-water mark of this process's own memory.  Not getrusage: its
// maximum survives execve, so it would report the parent that started us
// (a Python driver, say) whenever that one was bigger.
long peak_rss_kib()
{
    FILE *f = fopen("/proc/self/status", "re");
    if (f == nullptr)
        die("/proc/self/status");
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "VmHWM:", 6) == 0) {
            kib = strtol(line + 6, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return kib;
}

// CPU time (user and system) of this process alone, in seconds.
double cpu_seconds()
{
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) < 0)
        die("getrusage");
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// ---- the library ----

using entry_points = hxnbdmig_binding;

// The library built with this host, or another build of it named by
// HXBENCH_LIBRARY (the benchmark compares an older revision that way).
entry_points load()
{
    const char *path = getenv("HXBENCH_LIBRARY");
    if (path == nullptr || *path == '\0')
        path = HXBENCH_LIBRARY;
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        fprintf(stderr, "hxbench: dlopen: %s\n", dlerror());
        exit(1);
    }
    entry_points e;
    if (const char *missing = hxnbdmig_bind(h, e)) {
        fprintf(stderr, "hxbench: dlsym %s: %s\n", missing, dlerror());
        exit(1);
    }
    return e;
}

// ---- the host's callbacks ----

// The cookie: counters, and the descriptor the file callback writes to.
struct sink {
    unsigned long long messages = 0;
    unsigned long long errors = 0;
    unsigned long long stages = 0;
    int fd = -1;
    // When set, the time of every report of the benchmark's marker stage
    // (room reserved ahead).
    std::vector<double> *stage_times = nullptr;
};

// The trivial callback: it counts.
void count_log(void *cookie, HXNBD_MIG_MSG_TYPE type, const char *,
               const char *, unsigned int, const wchar_t *, unsigned int)
{
    sink *s = static_cast<sink *>(cookie);
    s->messages++;
    if (type == HxNbdMsgError)
        s->errors++;
}

// The callback a real host has: every message becomes a line of a file,
// written with write(2) as forked copies of the host require.
void file_log(void *cookie, HXNBD_MIG_MSG_TYPE type, const char *, const char *,
              unsigned int, const wchar_t *message, unsigned int)
{
    sink *s = static_cast<sink *>(cookie);
    s->messages++;
    if (type == HxNbdMsgError)
        s->errors++;
    const char *text = reinterpret_cast<const char *>(message);
    struct iovec iov[2] = {{const_cast<char *>(text), strlen(text)},
                           {const_cast<char *>("\n"), 1}};
    ssize_t w;
    do {
        w = writev(s->fd, iov, 2);
    } while (w < 0 && errno == EINTR);
    if (w < 0)
        die("writev");
}

// Counts, and shows error messages on standard error (a failed whole
// migration says why).
void error_log(void *cookie, HXNBD_MIG_MSG_TYPE type, const char *function,
               const char *file, unsigned int line, const wchar_t *message,
               unsigned int code)
{
    count_log(cookie, type, function, file, line, message, code);
    if (type == HxNbdMsgError) {
        const char *text = reinterpret_cast<const char *>(message);
        struct iovec iov[2] = {{const_cast<char *>(text), strlen(text)},
                               {const_cast<char *>("\n"), 1}};
        (void)writev(2, iov, 2);
    }
}

BOOL count_progress(void *cookie, HXNBD_MIG_STAGE stage, uint64_t)
{
    sink *s = static_cast<sink *>(cookie);
    s->stages++;
    // The stage of hxbench-writer's marker, "xfermig: Copying data, take a
    // while...".
    if (s->stage_times != nullptr && stage == HxNbdDstRegUnlink)
        s->stage_times->push_back(now());
    return 1;
}

// ---- files and processes ----

void write_file(const std::string &path, const std::string &text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        die(path.c_str());
    const char *p = text.data();
    size_t n = text.size();
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            die("write");
        }
        p += w;
        n -= (size_t)w;
    }
    if (fchmod(fd, mode) < 0)
        die("fchmod");
    close(fd);
}

void make_dirs(const std::string &work)
{
    for (const char *d :
         {"/usr", "/usr/bin", "/usr/share", "/usr/share/libhxnbdmig"}) {
        std::string p = work + d;
        if (mkdir(p.c_str(), 0755) < 0 && errno != EEXIST)
            die(p.c_str());
    }
}

const std::string share = "/usr/share/libhxnbdmig/";

void program(const std::string &work, const std::string &name,
             const std::string &body)
{
    write_file(work + share + name, "#!/bin/sh\n" + body + "\n", 0755);
}

int wait_for(pid_t pid)
{
    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w < 0)
        die("waitpid");
    return status;
}

// Starts PATH with its standard output and error on OUT and ERR.
pid_t spawn(const char *path, char *const argv[], int out, int err)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&fa, out, 1);
    if (err >= 0)
        posix_spawn_file_actions_adddup2(&fa, err, 2);
    pid_t pid;
    int rc = posix_spawn(&pid, path, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        errno = rc;
        die(path);
    }
    return pid;
}

// ---- relay ----

// The ideal relay of one stream: 64 KiB reads, lines cut at newlines and
// in pieces of at most 1023 bytes, each message the prefix and the line in
// a buffer on the stack, handed to the same callback the library calls.
struct ideal_stream {
    int fd;
    HXNBD_MIG_MSG_TYPE type;
    char carry[1024];
    size_t len = 0;
};

constexpr size_t PIECE = 1023;

// For the marker delay only: the ideal relay also reports the stage of the
// one marker that hxbench-writer prints, wherever it is on a line of
// standard output.
bool ideal_markers = false;
const char WRITER_MARKER[] = "xfermig: Copying data, take a while...";

void ideal_progress(sink *s, const char *line, size_t n)
{
    if (memmem(line, n, WRITER_MARKER, sizeof WRITER_MARKER - 1) != nullptr)
        count_progress(s, HxNbdDstRegUnlink, 0);
}

void ideal_emit(HXNBD_MIG_LOG_FN fn, sink *s, HXNBD_MIG_MSG_TYPE type,
                const char *prefix, size_t plen, const char *line, size_t n)
{
    if (ideal_markers && type == HxNbdMsgInfo)
        ideal_progress(s, line, n);
    char msg[1024];
    memcpy(msg, prefix, plen);
    if (n > sizeof msg - 1 - plen)
        n = sizeof msg - 1 - plen;
    memcpy(msg + plen, line, n);
    msg[plen + n] = '\0';
    fn(s, type, "read_script", "runner.cpp", 1,
       reinterpret_cast<wchar_t *>(msg), 0);
}

void ideal_feed(HXNBD_MIG_LOG_FN fn, sink *s, ideal_stream &st,
                const char *prefix, size_t plen, const char *p, size_t n)
{
    const char *end = p + n;
    while (p < end) {
        const char *nl =
            static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
        size_t seg = (size_t)((nl ? nl : end) - p);
        if (st.len == 0 && nl && seg <= PIECE) {
            ideal_emit(fn, s, st.type, prefix, plen, p, seg);
            p = nl + 1;
            continue;
        }
        while (seg > 0) {
            // A full piece goes out once more of its line follows.
            if (st.len == PIECE) {
                ideal_emit(fn, s, st.type, prefix, plen, st.carry, st.len);
                st.len = 0;
            }
            size_t k = PIECE - st.len < seg ? PIECE - st.len : seg;
            memcpy(st.carry + st.len, p, k);
            st.len += k;
            p += k;
            seg -= k;
        }
        if (nl) {
            ideal_emit(fn, s, st.type, prefix, plen, st.carry, st.len);
            st.len = 0;
            p = nl + 1;
        }
    }
}

void ideal_relay(HXNBD_MIG_LOG_FN fn, sink *s, const char *path)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0)
        die("pipe2");
    char *argv[] = {const_cast<char *>(path), const_cast<char *>("101"),
                    nullptr};
    pid_t pid = spawn(path, argv, out[1], err[1]);
    close(out[1]);
    close(err[1]);

    char prefix[32];
    size_t plen = (size_t)snprintf(prefix, sizeof prefix, "nbdmig[%u] ", CTID);
    ideal_stream st[2] = {{out[0], HxNbdMsgInfo, {}, 0},
                          {err[0], HxNbdMsgError, {}, 0}};
    struct pollfd pfd[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    static char buf[65536];
    while (pfd[0].fd >= 0 || pfd[1].fd >= 0) {
        if (poll(pfd, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            die("poll");
        }
        for (int i = 0; i < 2; i++) {
            if (pfd[i].fd < 0 || pfd[i].revents == 0)
                continue;
            ssize_t n;
            do {
                n = read(pfd[i].fd, buf, sizeof buf);
            } while (n < 0 && errno == EINTR);
            if (n < 0)
                die("read");
            if (n == 0) {
                if (st[i].len > 0)
                    ideal_emit(fn, s, st[i].type, prefix, plen, st[i].carry,
                               st[i].len);
                st[i].len = 0;
                close(pfd[i].fd);
                pfd[i].fd = -1;
                continue;
            }
            ideal_feed(fn, s, st[i], prefix, plen, buf, (size_t)n);
        }
    }
    int status = wait_for(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "hxbench: writer failed\n");
        exit(1);
    }
}

// The delays from each marker's write (the times the writer stored in
// PATH) to its progress report, sorted, in seconds.
std::vector<double> marker_delays(const std::string &path,
                                  const std::vector<double> &reported)
{
    std::vector<double> written;
    FILE *f = fopen(path.c_str(), "rbe");
    if (f == nullptr)
        die(path.c_str());
    double t;
    while (fread(&t, sizeof t, 1, f) == 1)
        written.push_back(t);
    fclose(f);
    if (written.size() != reported.size()) {
        fprintf(stderr, "hxbench: %zu markers written, %zu stages reported\n",
                written.size(), reported.size());
        exit(1);
    }
    std::vector<double> d;
    for (size_t i = 0; i < written.size(); i++)
        d.push_back(reported[i] - written[i]);
    std::sort(d.begin(), d.end());
    return d;
}

double quantile(const std::vector<double> &sorted, double q)
{
    if (sorted.empty())
        return 0;
    size_t i = (size_t)(q * (double)(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

int cmd_relay(int argc, char **argv)
{
    if (argc != 8)
        usage();
    std::string how = argv[2], cb = argv[3];
    unsigned long long n = strtoull(argv[4], nullptr, 10);
    std::string mode = argv[5], writer = argv[6], work = argv[7];
    if (cb != "count" && cb != "file")
        usage();
    static const char *const modes[] = {"line",   "block",  "xline",
                                        "xblock", "marker", "idle"};
    if (std::find(std::begin(modes), std::end(modes), mode) == std::end(modes))
        usage();
    bool markers = mode == "marker" || mode == "idle";

    make_dirs(work);
    std::string times = work + "/marker-times";
    program(work, "dropsrc",
            "exec '" + writer + "' " + std::to_string(n) + " " + mode +
                (markers ? " '" + times + "'" : ""));
    std::string script = work + share + "dropsrc";

    sink s;
    std::vector<double> reported;
    if (markers) {
        reported.reserve(n + 1);
        s.stage_times = &reported;
    }
    HXNBD_MIG_LOG_FN fn = cb == "count" ? count_log : file_log;
    if (cb == "file") {
        std::string out = work + "/messages.txt";
        s.fd =
            open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (s.fd < 0)
            die(out.c_str());
    }

    double t0 = 0, t1 = 0, c0 = 0, c1 = 0;
    unsigned long long relayed = 0;
    if (how == "lib") {
        entry_points lib = load();
        shim_set_root(work.c_str());
        PHXNBD_MIG_CTX ctx = nullptr;
        if (!lib.init(CTID, fn, count_progress, &s, &ctx))
            die("hxNbdMigInit");
        unsigned long long before = s.messages;
        c0 = cpu_seconds();
        t0 = now();
        lib.release(ctx, 1);
        t1 = now();
        c1 = cpu_seconds();
        // The release logs "Removing container..." before the run and
        // "migration context released" after it.
        relayed = s.messages - before - 2;
    } else if (how == "ideal") {
        ideal_markers = markers;
        c0 = cpu_seconds();
        t0 = now();
        ideal_relay(fn, &s, script.c_str());
        t1 = now();
        c1 = cpu_seconds();
        relayed = s.messages;
    } else if (how == "floor") {
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devnull < 0)
            die("/dev/null");
        char *args[] = {script.data(), const_cast<char *>("101"), nullptr};
        c0 = cpu_seconds();
        t0 = now();
        pid_t pid = spawn(script.c_str(), args, devnull, -1);
        int status = wait_for(pid);
        t1 = now();
        c1 = cpu_seconds();
        close(devnull);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "hxbench: writer failed\n");
            return 1;
        }
        relayed = n;
    } else {
        usage();
    }
    if (s.fd >= 0)
        close(s.fd);
    if (s.errors != 0) {
        fprintf(stderr, "hxbench: %llu error messages\n", s.errors);
        return 1;
    }
    printf("seconds=%.6f cpu_seconds=%.6f messages=%llu lines=%llu "
           "peak_rss_kib=%ld",
           t1 - t0, c1 - c0, relayed, n, peak_rss_kib());
    // The read counts, when libhxbenchreads.so is preloaded.
    using stats_fn = void (*)(unsigned long long[4]);
    if (auto stats = reinterpret_cast<stats_fn>(
            dlsym(RTLD_DEFAULT, "hxbench_read_stats"))) {
        unsigned long long r[4];
        stats(r);
        printf(" reads=%llu read_bytes=%llu whole_reads=%llu largest_read=%llu",
               r[0], r[1], r[2], r[3]);
    }
    if (markers && how != "floor") {
        std::vector<double> d = marker_delays(times, reported);
        printf(" markers=%zu delay_p50_us=%.1f delay_p99_us=%.1f "
               "delay_max_us=%.1f",
               d.size(), quantile(d, 0.5) * 1e6, quantile(d, 0.99) * 1e6,
               d.empty() ? 0.0 : d.back() * 1e6);
    }
    printf("\n");
    return 0;
}

// ---- transfer ----

const char *const UUIDS[4] = {
    "{00000000-0000-4000-8000-000000000001}",
    "{00000000-0000-4000-8000-000000000002}",
    "{00000000-0000-4000-8000-000000000003}",
    "{00000000-0000-4000-8000-000000000004}",
};

int cmd_transfer(int argc, char **argv)
{
    if (argc != 6)
        usage();
    std::string how = argv[2];
    int k = atoi(argv[3]);
    std::string secs = argv[4], work = argv[5];
    if (k < 0 || k > 4)
        usage();

    // Every copy and the conversion of the root disk take the same time.
    make_dirs(work);
    std::string listing;
    for (int i = 0; i < k; i++)
        listing += std::string(UUIDS[i]) + ": 1048576\n";
    write_file(work + "/multidisk.out", listing, 0644);
    write_file(work + "/usr/bin/disksizer",
               "#!/bin/sh\ncase \"$2\" in\n"
               "--disk) echo 'disksizer: 1048576:1048576:2097152' ;;\n"
               "--multidisk) cat '" +
                   work +
                   "/multidisk.out' ;;\n"
                   "esac\n",
               0755);
    program(work, "xfer_snapshot", "exit 0");
    program(work, "xfer_multidisk", "exec sleep " + secs);
    program(work, "xfer", "exec sleep " + secs);

    double t0 = 0, t1 = 0;
    sink s;
    if (how == "lib") {
        entry_points lib = load();
        shim_set_root(work.c_str());
        PHXNBD_MIG_CTX ctx = nullptr;
        PHXNBD_MIG_DISK_INFO info = nullptr;
        unsigned int n = 0;
        if (!lib.init(CTID, count_log, count_progress, &s, &ctx) ||
            !lib.query(ctx, &info, &n) || n != (unsigned)k + 1) {
            fprintf(stderr, "hxbench: query failed\n");
            return 1;
        }
        for (unsigned int i = 0; i < n; i++) {
            info[i].ip_addr = "127.0.0.1";
            info[i].port = (uint16_t)(10809 + i);
        }
        t0 = now();
        BOOL ok = lib.transfer(ctx);
        t1 = now();
        lib.release(ctx, 0);
        if (!ok || s.errors != 0) {
            fprintf(stderr, "hxbench: transfer failed\n");
            return 1;
        }
    } else if (how == "shell") {
        // The same programs in the same order and parallelism, started by
        // a shell with & and wait.
        const std::string snap = "{00000000-0000-4000-8000-0000000000ff}";
        std::string d = work + share;
        std::string sh = "#!/bin/sh\n'" + d + "xfer_snapshot' '" + snap +
                         "' 101 || exit 1\n";
        for (int i = 0; i < k; i++)
            sh += "'" + d + "xfer_multidisk' -d 1 --size 1048576 --uuid '" +
                  UUIDS[i] + "' --snapuuid '" + snap +
                  "' 101 127.0.0.1:" + std::to_string(10810 + i) + " &\n";
        sh += "'" + d + "xfer' -d 1 --size 1048576 --snapuuid '" + snap +
              "' 101 127.0.0.1:10809\nwait\n'" + d + "xfer_snapshot' -r '" +
              snap + "' 101\n";
        std::string path = work + "/transfer.sh";
        write_file(path, sh, 0755);
        char *args[] = {const_cast<char *>("/bin/sh"), path.data(), nullptr};
        t0 = now();
        pid_t pid = spawn("/bin/sh", args, -1, -1);
        int status = wait_for(pid);
        t1 = now();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "hxbench: shell transfer failed\n");
            return 1;
        }
    } else {
        usage();
    }
    printf("seconds=%.6f copies=%d\n", t1 - t0, k);
    return 0;
}

// ---- per-run overhead ----

int cmd_spawn(int argc, char **argv)
{
    if (argc != 7)
        usage();
    std::string how = argv[2], prog = argv[3];
    long touch_mib = atol(argv[4]);
    double budget = atof(argv[5]);
    std::string work = argv[6];

    make_dirs(work);
    std::string path = work + share + "dropsrc";
    unlink(path.c_str());
    if (symlink(prog.c_str(), path.c_str()) < 0)
        die("symlink");

    // A big host: memory in ordinary 4 KiB pages, every page touched, as a
    // long-running host's heap is.
    if (touch_mib > 0) {
        size_t bytes = (size_t)touch_mib << 20;
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            die("mmap");
        (void)madvise(p, bytes, MADV_NOHUGEPAGE);
        for (size_t off = 0; off < bytes; off += 4096)
            static_cast<volatile char *>(p)[off] = 1;
    }

    sink s;
    entry_points lib{};
    if (how == "lib") {
        lib = load();
        shim_set_root(work.c_str());
    } else if (how != "posix") {
        usage();
    }
    char *args[] = {path.data(), const_cast<char *>("101"), nullptr};
    unsigned long runs = 0;
    double t0 = now(), t1 = t0;
    while (runs < 5 || t1 - t0 < budget) {
        if (how == "lib") {
            PHXNBD_MIG_CTX ctx = nullptr;
            if (!lib.init(CTID, count_log, count_progress, &s, &ctx))
                die("hxNbdMigInit");
            lib.release(ctx, 1);
        } else {
            int status = wait_for(spawn(path.c_str(), args, -1, -1));
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                s.errors++;
        }
        runs++;
        t1 = now();
    }
    if (s.errors != 0) {
        fprintf(stderr, "hxbench: runs failed\n");
        return 1;
    }
    printf("seconds=%.6f runs=%lu per_second=%.1f peak_rss_kib=%ld\n", t1 - t0,
           runs, (double)runs / (t1 - t0), peak_rss_kib());
    return 0;
}

// ---- a whole migration ----

// Runs query, transfer, complete and release against the programs at the
// fixed paths (a private mount namespace puts them there), with disk i
// served at 127.0.0.1:BASEPORT+i.
int cmd_migrate(int argc, char **argv)
{
    if (argc != 5 || strcmp(argv[2], "lib") != 0)
        usage();
    unsigned ctid = (unsigned)strtoul(argv[3], nullptr, 10);
    int base = atoi(argv[4]);
    entry_points lib = load();
    sink s;
    PHXNBD_MIG_CTX ctx = nullptr;
    PHXNBD_MIG_DISK_INFO info = nullptr;
    unsigned int n = 0;
    double t0 = now();
    if (!lib.init(ctid, error_log, count_progress, &s, &ctx))
        die("hxNbdMigInit");
    BOOL ok = lib.query(ctx, &info, &n);
    if (ok) {
        for (unsigned int i = 0; i < n; i++) {
            info[i].ip_addr = "127.0.0.1";
            info[i].port = (uint16_t)(base + (int)i);
        }
        ok = lib.transfer(ctx) && lib.complete(ctx);
    }
    lib.release(ctx, 0);
    double t1 = now();
    if (!ok) {
        fprintf(stderr, "hxbench: migration failed\n");
        return 1;
    }
    printf("seconds=%.6f disks=%u messages=%llu stages=%llu\n", t1 - t0, n,
           s.messages, s.stages);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        usage();
    std::string cmd = argv[1];
    if (cmd == "relay")
        return cmd_relay(argc, argv);
    if (cmd == "transfer")
        return cmd_transfer(argc, argv);
    if (cmd == "spawn")
        return cmd_spawn(argc, argv);
    if (cmd == "migrate")
        return cmd_migrate(argc, argv);
    usage();
}

// hxnbdmig: drives one migration of a container into NBD disks through
// libhxnbdmig, loaded at run time as a migration host loads it.
//
// Output: log lines and stages on standard error as they arrive, results
// (the disk table, the JSON document, the verdict) on standard output.
//
// The library calls the log callback from forked copies of this process
// as well, so everything the callbacks do is done with write(2) on
// descriptors that are already open and with formatting into buffers on
// the stack; nothing there uses stdio, the heap or a lock.

#include "libhxnbdmig.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace
{

constexpr const char *DEFAULT_LIBRARY = "libhxnbdmig.so.0";
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// The highest drive number that --endpoint accepts; match_endpoints later checks the given drives
// against the disks that really exist.
constexpr unsigned MAX_DISKS = 5;

// ---- output that is safe anywhere ----

void write_all(int fd, const char *p, size_t n)
{
    // A write may take only part of the data, so p and n move on by what was accepted until
    // nothing is left. A write interrupted by a signal, such as the ticker's, is repeated.
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return; // nowhere left to report it
        }
        p += w;
        n -= (size_t)w;
    }
}

// A fixed buffer that formats without stdio or allocation; text beyond
// its capacity is cut.
template <size_t N> class linebuf
{
  public:
    linebuf &add(std::string_view s)
    {
        // len_ never exceeds N, so N - len_ cannot wrap around; once the buffer is full, k is 0
        // and further text is dropped.
        size_t k = s.size() < N - len_ ? s.size() : N - len_;
        memcpy(buf_ + len_, s.data(), k);
        len_ += k;
        return *this;
    }
    linebuf &add(char c)
    {
        if (len_ < N)
            buf_[len_++] = c;
        return *this;
    }
    linebuf &num(uint64_t v, unsigned width = 0, char pad = ' ')
    {
        // The largest 64-bit value has 20 digits. They are produced from the last to the first and
        // then added in reverse; do-while gives 0 its one digit. num(5, 2, '0') adds one pad
        // character and yields "05".
        char d[20];
        unsigned n = 0;
        do {
            d[n++] = (char)('0' + v % 10);
            v /= 10;
        } while (v != 0);
        for (; width > n; width--)
            add(pad);
        while (n > 0)
            add(d[--n]);
        return *this;
    }
    void write_to(int fd) const
    {
        write_all(fd, buf_, len_);
    }
    // The view points into this object and is valid only while the object lives and is not added
    // to.
    std::string_view view() const
    {
        return {buf_, len_};
    }

  private:
    char buf_[N];
    size_t len_ = 0;
};

// ---- state shared with the callbacks and the ticker ----

struct timespec g_start;
// Taken before anything can fork, so that a copy of the process can tell from a differing getpid
// that it is not the original.
pid_t g_main_pid;
bool g_verbose;
bool g_status_line; // standard error is a terminal: keep a live status line
// Written by on_progress and read from the SIGALRM handler, hence the type. It stays at -1 until
// the library reports its first stage, and the status line then says "starting".
volatile sig_atomic_t g_stage = -1;
// Where log lines and the status line go: a close-on-exec duplicate of
// standard error. A child of the library that fails before its program
// runs logs with its descriptor 2 already turned into a pipe; through
// this one its message still reaches the terminal directly.
int g_log_fd = STDERR_FILENO;

// Milliseconds since the command started.
uint64_t elapsed_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference can be negative and then takes back part of the whole seconds:
    // from 10.9 s to 12.1 s is 2000 - 800 = 1200 ms.
    int64_t ms = (int64_t)(now.tv_sec - g_start.tv_sec) * 1000 +
                 (now.tv_nsec - g_start.tv_nsec) / 1000000;
    return ms < 0 ? 0 : (uint64_t)ms;
}

// "[  12.34s]"
template <size_t N> void add_stamp(linebuf<N> &b)
{
    uint64_t ms = elapsed_ms();
    // Both parts are cut down, not rounded: 12345 ms gives 12 and 34. The minutes and seconds of
    // the status line come from the same clock.
    b.add('[').num(ms / 1000, 4).add('.').num(ms % 1000 / 10, 2, '0');
    b.add("s] ");
}

const char *stage_words(int stage)
{
    switch (stage) {
    case HxNbdSrcLock:
        return "locking the source";
    case HxNbdSrcQuery:
        return "querying the disks";
    case HxNbdConnect:
        return "connecting to the destination";
    case HxNbdSrcClone:
        return "cloning the source";
    case HxNbdSrcUnlock:
        return "unlocking the source";
    case HxNbdDstMount:
        return "connecting to the root disk";
    case HxNbdDstPrepare:
        return "writing the boot loader";
    case HxNbdDstRegRestore:
        return "restoring the destination's settings";
    case HxNbdDstRegUnlink:
        return "copying data";
    case HxNbdDstUmount:
        return "unmounting the root disk";
    case HxNbdDstCleanup:
        return "cleaning up the destination";
    case HxNbdDisconnect:
        return "disconnected";
    case HxNbdDownloadPackages:
        return "checking packages";
    case HxNbdInstallPackages:
        return "installing packages";
    default:
        // Null tells add_stage to print the bare number instead, so a stage added to the library
        // still shows up as something.
        return nullptr;
    }
}

template <size_t N> void add_stage(linebuf<N> &b, int stage)
{
    const char *w = stage_words(stage);
    if (w != nullptr)
        b.add(w);
    else
        b.add("stage ").num((uint64_t)stage);
}

// "==> copying data (1:05)", the live line at the bottom of the terminal.
template <size_t N> void add_status(linebuf<N> &b)
{
    // Read once, so that the test and the words below refer to the same stage even if it changes
    // in between.
    int stage = g_stage;
    uint64_t s = elapsed_ms() / 1000;
    b.add("==> ");
    if (stage < 0)
        b.add("starting");
    else
        add_stage(b, stage);
    // 65 seconds give 65 / 60 = 1 and 65 % 60 = 5, shown as (1:05). Minutes are not turned into
    // hours, so a long run may read (75:00).
    b.add(" (").num(s / 60).add(':').num(s % 60, 2, '0').add(')');
}

// Keeps the ticker from drawing in the middle of a callback's write.
class ticker_blocked
{
  public:
    ticker_blocked()
    {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGALRM);
        // The previous mask is kept and put back by the destructor, so a SIGALRM that was already
        // blocked stays blocked. A tick that falls due meanwhile is held by the kernel and
        // delivered after the mask is restored.
        sigprocmask(SIG_BLOCK, &s, &old_);
    }
    ~ticker_blocked()
    {
        sigprocmask(SIG_SETMASK, &old_, nullptr);
    }
    // A copy would restore the mask a second time, possibly after the other object has already
    // ended.
    ticker_blocked(const ticker_blocked &) = delete;
    ticker_blocked &operator=(const ticker_blocked &) = delete;

  private:
    sigset_t old_;
};

// Only the main process draws the status line: a forked copy knows the
// stage only as it was when it was forked.
bool draws_status()
{
    return g_status_line && getpid() == g_main_pid;
}

void on_tick(int)
{
    // The handler can interrupt any code between a failing call and its look at errno, so the
    // value must survive the write below.
    int saved = errno;
    if (draws_status()) {
        linebuf<256> b;
        // Carriage return and "erase to end of line": the old status line goes away first, since
        // the new one may be shorter. No newline follows, so the next draw lands on the same row.
        b.add("\r\033[K");
        add_status(b);
        b.write_to(g_log_fd);
    }
    errno = saved;
}

const char *severity_name(HXNBD_MIG_MSG_TYPE t)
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

// Writes one line on standard error, keeping the status line below it.
template <size_t N> void emit(linebuf<N> &line)
{
    // Blocked until the write is done. A tick between composing and writing would draw a newer
    // status that this older one then replaces.
    ticker_blocked quiet;
    // One write for the whole: the forked copies share the terminal, and
    // two writes would let one of them cut in between.
    linebuf<N + 256> out;
    // A forked copy erases the status line too, since its message must not be appended to it, but
    // only the main process draws it again. After a copy's message the line comes back with the
    // next tick or the next message of the main process.
    if (g_status_line)
        out.add("\r\033[K");
    out.add(line.view());
    out.add('\n');
    if (draws_status())
        add_status(out);
    out.write_to(g_log_fd);
}

extern "C" void on_log(void *, HXNBD_MIG_MSG_TYPE type, const char *function,
                       const char *file, unsigned int line,
                       const wchar_t *message, unsigned int code)
{
    int saved = errno;
    // The library passes 8-bit text through the wide-string parameter.
    const char *text = reinterpret_cast<const char *>(message);
    // A message of the library has at most 1023 bytes, which leaves space for the stamp, the
    // severity and the verbose part. emit adds 256 bytes of its own for the newline and the status
    // line, so a full buffer does not crowd those out.
    linebuf<1400> b;
    add_stamp(b);
    // A null text is printed as an empty one, since a string_view must not be built from a null
    // pointer; the same holds for function and file below.
    b.add(severity_name(type)).add(' ').add(text ? text : "");
    if (g_verbose) {
        b.add("  (").add(function ? function : "?").add(", ");
        b.add(file ? file : "?").add(':').num(line);
        // The code is whatever errno held when the message was issued,
        // which tells something only for failures.
        if (code != 0 && (type == HxNbdMsgError || type == HxNbdMsgWarning)) {
            // Null for a number the C library has no name for; the line then carries the number
            // alone.
            const char *name = strerrorname_np((int)code);
            b.add(", errno ").num(code);
            if (name != nullptr)
                b.add(' ').add(name);
        }
        b.add(')');
    }
    emit(b);
    errno = saved;
}

extern "C" BOOL on_progress(void *, HXNBD_MIG_STAGE stage, uint64_t)
{
    int saved = errno;
    // Set before anything is drawn, because add_status takes the stage from here and not from an
    // argument.
    g_stage = (int)stage;
    // On a terminal a new stage only changes the status line. Elsewhere it becomes a line of its
    // own through emit, which then draws no status.
    if (g_status_line) {
        if (draws_status()) {
            ticker_blocked quiet;
            linebuf<256> b;
            b.add("\r\033[K");
            add_status(b);
            b.write_to(g_log_fd);
        }
    } else {
        linebuf<256> b;
        add_stamp(b);
        b.add("STAGE   ");
        add_stage(b, (int)stage);
        emit(b);
    }
    errno = saved;
    // Returned for every stage, so this host does not use the callback's result to influence the
    // run.
    return 1;
}

void start_ticker()
{
    if (!g_status_line)
        return;
    struct sigaction sa {
    };
    sa.sa_handler = on_tick;
    sigemptyset(&sa.sa_mask);
    // Restarting keeps the library's blocking calls out of EINTR where
    // the kernel allows; it retries the others itself.
    sa.sa_flags = SA_RESTART;
    // The handler has to be in place before the timer starts, because the default action of
    // SIGALRM ends the process.
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval it {
    };
    // it_value sets the first tick and it_interval the following ones. With it_value at zero the
    // timer would not start at all.
    it.it_interval.tv_sec = 1;
    it.it_value.tv_sec = 1;
    setitimer(ITIMER_REAL, &it, nullptr);
}

// Ends the status line for good, before results or a usage message go
// out on what may be the same terminal.
void stop_ticker()
{
    // Makes a second call harmless: the commands stop the ticker before they print, and main calls
    // this again at the end.
    if (!g_status_line)
        return;
    // Cleared first, so that a tick still arriving during the next steps finds nothing to draw. It
    // also switches later library messages to plain lines.
    g_status_line = false;
    struct itimerval it {
    };
    // A zero it_value disarms the timer. This comes before the default action is restored, as an
    // alarm after that would end the process.
    setitimer(ITIMER_REAL, &it, nullptr);
    signal(SIGALRM, SIG_DFL);
    write_all(g_log_fd, "\r\033[K", 4);
}

// ---- ordinary output (main process only) ----

void out(int fd, const std::string &s)
{
    write_all(fd, s.data(), s.size());
}

[[gnu::format(printf, 1, 2)]] std::string fmt(const char *f, ...)
{
    va_list ap, again;
    va_start(ap, f);
    // The first vsnprintf uses up ap, so a text that does not fit in small needs a second argument
    // list for the next attempt.
    va_copy(again, ap);
    char small[256];
    int n = vsnprintf(small, sizeof small, f, ap);
    va_end(ap);
    std::string s;
    if (n >= 0 && (size_t)n < sizeof small) {
        s.assign(small, (size_t)n);
    } else if (n >= 0) {
        // One byte more than the text for the terminating null that vsnprintf writes; the second
        // resize takes it off again. A text of exactly 256 characters already comes this way,
        // since small holds 255 and the null.
        s.resize((size_t)n + 1);
        vsnprintf(s.data(), s.size(), f, again);
        s.resize((size_t)n);
    }
    va_end(again);
    return s;
}

std::string human(uint64_t bytes)
{
    static const char *const units[] = {"KiB", "MiB", "GiB",
                                        "TiB", "PiB", "EiB"};
    if (bytes < 1024)
        return fmt("%llu B", (unsigned long long)bytes);
    double v = (double)bytes / 1024;
    unsigned u = 0;
    // 1536 bytes start as 1.5 and stop at once as "1.5 KiB"; 1048576 start as 1024 and become "1.0
    // MiB". The test on u keeps the index within the table, where EiB is enough for any 64-bit
    // size.
    while (v >= 1024 && u + 1 < sizeof units / sizeof units[0]) {
        v /= 1024;
        u++;
    }
    return fmt("%.1f %s", v, units[u]);
}

// ---- the library ----

struct library {
    void *handle = nullptr;
    decltype(&hxNbdMigInit) init = nullptr;
    decltype(&hxNbdMigQueryDiskInfo) query = nullptr;
    decltype(&hxNbdMigTransfer) transfer = nullptr;
    decltype(&hxNbdMigComplete) complete = nullptr;
    decltype(&hxNbdMigRelease) release = nullptr;
};

template <typename F> bool bind(void *h, const char *name, F &fn)
{
    // F is deduced from the member passed in, so the symbol gets the type declared in the public
    // header. Only the name is looked up; dlsym cannot check that the signature agrees.
    fn = reinterpret_cast<F>(dlsym(h, name));
    return fn != nullptr;
}

bool load_library(const std::string &name, library &lib)
{
    // RTLD_NOW: a library that lacks a symbol it needs fails here and not
    // in the middle of a migration.
    const char *path = name.c_str();
    // A name without a slash, such as the default, is searched for along the dynamic loader's
    // paths; one with a slash is opened as it stands.
    lib.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) {
        // Fetched at once, because the next call into the loader may replace the message. It may
        // be null, hence the fallback.
        const char *e = dlerror();
        out(STDERR_FILENO, fmt("hxnbdmig: cannot load %s: %s\n", path,
                               e ? e : "unknown error"));
        return false;
    }
    // Building the array does all the lookups. The loop then names the first missing entry point,
    // and the caller must not use lib after a false result.
    struct {
        const char *name;
        bool ok;
    } syms[] = {
        {"hxNbdMigInit", bind(lib.handle, "hxNbdMigInit", lib.init)},
        {"hxNbdMigQueryDiskInfo",
         bind(lib.handle, "hxNbdMigQueryDiskInfo", lib.query)},
        {"hxNbdMigTransfer",
         bind(lib.handle, "hxNbdMigTransfer", lib.transfer)},
        {"hxNbdMigComplete",
         bind(lib.handle, "hxNbdMigComplete", lib.complete)},
        {"hxNbdMigRelease", bind(lib.handle, "hxNbdMigRelease", lib.release)},
    };
    for (const auto &s : syms) {
        if (!s.ok) {
            out(STDERR_FILENO,
                fmt("hxnbdmig: %s does not export %s\n", path, s.name));
            return false;
        }
    }
    return true;
}

// ---- command line ----

struct endpoint {
    unsigned drive = 0; // 1 to 5
    std::string host;
    uint16_t port = 0;
};

struct options {
    std::string command;
    unsigned ctid = 0;
    bool have_ctid = false;
    std::string library = DEFAULT_LIBRARY;
    bool json = false;
    bool remove_container = false;
    std::vector<endpoint> endpoints;
};

const char USAGE[] =
    "Usage: hxnbdmig [OPTIONS] query CTID [--json]\n"
    "       hxnbdmig [OPTIONS] migrate CTID --endpoint N=HOST:PORT ... "
    "[--remove-container]\n"
    "       hxnbdmig --help\n";

const char HELP[] =
    "Migrates an OS container into the disks of a virtual machine that are\n"
    "reachable as NBD endpoints, through libhxnbdmig.\n"
    "\n"
    "Commands:\n"
    "  query CTID        Show the disks the virtual machine needs for\n"
    "                    container CTID: drive, size, space used on the\n"
    "                    source, space needed on the destination.\n"
    "  migrate CTID      Copy container CTID onto its NBD disks: query the\n"
    "                    disks, hand each its endpoint, transfer, complete.\n"
    "\n"
    "Options:\n"
    "  --library PATH    Load this build of libhxnbdmig instead of\n"
    "                    libhxnbdmig.so.0 as the dynamic loader finds it.\n"
    "  --json            (query) Print the disks as a JSON document.\n"
    "  --endpoint N=HOST:PORT\n"
    "                    (migrate) NBD endpoint of drive N (1 is the root\n"
    "                    disk, 2 to 5 the additional disks, as query shows\n"
    "                    them). Every disk needs exactly one endpoint.\n"
    "  --remove-container\n"
    "                    (migrate) Remove the source container once the\n"
    "                    transfer has succeeded; a failed transfer keeps it.\n"
    "  -v, --verbose     Show the library function, source line and errno\n"
    "                    of every log line.\n"
    "  -h, --help        Show this help.\n"
    "\n"
    "Log lines go to standard error as they arrive, with their severity.\n"
    "On a terminal the current stage and the elapsed time stay on a status\n"
    "line below them; otherwise each stage is a line of its own. Results\n"
    "go to standard output.\n"
    "\n"
    "Exit status: 0 success, 1 the query or migration failed, 2 usage "
    "error.\n";

struct usage_error {
    std::string what;
};

bool parse_uint(std::string_view s, uint64_t max, uint64_t &v)
{
    // No 64-bit value needs more than 20 digits, so longer input is refused before any arithmetic.
    // Signs and spaces fail the digit test below; leading zeros are accepted within that length.
    if (s.empty() || s.size() > 20)
        return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        uint64_t d = (uint64_t)(c - '0');
        // Tests v * 10 + d > max without computing it, so nothing can overflow. With max 65535 and
        // v 6553, the digit 5 passes because 65530 / 10 = 6553, while 6 fails because 65529 / 10 =
        // 6552. max must be at least 9, or max - d could wrap around.
        if (v > (max - d) / 10)
            return false;
        v = v * 10 + d;
    }
    return true;
}

endpoint parse_endpoint(std::string_view s)
{
    endpoint e;
    size_t eq = s.find('=');
    uint64_t v;
    // The search result is tested first, so that a text without '=' is not parsed as a number as a
    // whole. v is unspecified to the caller after a failed parse, which is why the range tests
    // come last.
    if (eq == std::string_view::npos || !parse_uint(s.substr(0, eq), 9, v) ||
        v < 1 || v > MAX_DISKS)
        throw usage_error{"--endpoint wants N=HOST:PORT with a drive N from "
                          "1 to 5, not '" +
                          std::string(s) + "'"};
    e.drive = (unsigned)v;
    std::string_view hp = s.substr(eq + 1);
    // The last colon separates the port, because an IPv6 address contains colons itself:
    // "1=[::1]:10809" splits into "[::1]" and "10809".
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        throw usage_error{"--endpoint " + std::string(s) +
                          ": expected HOST:PORT after '='"};
    std::string_view host = hp.substr(0, colon);
    // [::1]:10809 is an IPv6 address; the library wants the bare address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    for (char c : host) {
        // Colons pass, as IPv6 addresses need them. A bracket that is still here was not part of
        // an enclosing pair and is refused, as are control characters, spaces and bytes outside
        // ASCII.
        if (c <= ' ' || c == '/' || c == '@' || c == '?' || c == '#' ||
            c == '[' || c == ']' || (unsigned char)c >= 0x7f)
            throw usage_error{"--endpoint " + std::string(s) +
                              ": not a host name or address: '" +
                              std::string(host) + "'"};
    }
    // The host can be empty even though the colon was not first: "1=[]:10809" loses its brackets
    // above. The limit of 65535 makes the cast to 16 bits below lossless.
    if (host.empty() || !parse_uint(hp.substr(colon + 1), 65535, v) || v == 0)
        throw usage_error{"--endpoint " + std::string(s) +
                          ": expected HOST:PORT with a port from 1 to 65535"};
    e.host = std::string(host);
    e.port = (uint16_t)v;
    return e;
}

options parse_args(int argc, char **argv, bool &help)
{
    options o;
    std::vector<std::string_view> positional;
    bool saw_json = false, saw_endpoint = false, saw_remove = false;
    bool only_positional = false;

    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        // Accepts "--name VALUE" and "--name=VALUE". The first form moves i on, so that the loop
        // does not see the value as an argument of its own. "--name=" yields an empty string,
        // which is not the same as no match.
        auto value = [&](std::string_view name) -> std::optional<std::string> {
            if (a == name) {
                if (i + 1 >= argc)
                    throw usage_error{std::string(name) + " needs a value"};
                return std::string(argv[++i]);
            }
            if (a.size() > name.size() && a.substr(0, name.size()) == name &&
                a[name.size()] == '=')
                return std::string(a.substr(name.size() + 1));
            return std::nullopt;
        };
        // An empty argument and a lone "-" count as positional, and so does everything after "--",
        // whatever it starts with. The test for empty must precede a[0].
        if (only_positional || a.empty() || a[0] != '-' || a == "-") {
            positional.push_back(a);
            continue;
        }
        if (a == "--") {
            only_positional = true;
        } else if (a == "-h" || a == "--help") {
            help = true;
        } else if (a == "-v" || a == "--verbose") {
            // Kept in a global and not in the options, because on_log reads it and is not handed
            // the options.
            g_verbose = true;
        } else if (a == "--json") {
            o.json = saw_json = true;
        } else if (a == "--remove-container") {
            o.remove_container = saw_remove = true;
        } else if (auto v = value("--library")) {
            if (v->empty())
                throw usage_error{"--library needs a path"};
            o.library = *v;
        } else if (auto v = value("--endpoint")) {
            saw_endpoint = true;
            endpoint e = parse_endpoint(*v);
            // A second endpoint for the same drive is refused here. match_endpoints would not
            // notice it, since it only asks whether a drive has an endpoint.
            for (const auto &x : o.endpoints)
                if (x.drive == e.drive)
                    throw usage_error{
                        fmt("drive %u has two --endpoint options", e.drive)};
            o.endpoints.push_back(e);
        } else {
            throw usage_error{"unknown option '" + std::string(a) + "'"};
        }
    }
    // Help needs no command, so it returns before the checks below. A bad option anywhere on the
    // line still throws first, because the loop runs to the end.
    if (help)
        return o;

    if (positional.empty())
        throw usage_error{"no command given"};
    o.command = std::string(positional[0]);
    if (o.command != "query" && o.command != "migrate")
        throw usage_error{"unknown command '" + o.command + "'"};
    if (positional.size() < 2)
        throw usage_error{o.command + " needs a container id"};
    if (positional.size() > 2)
        throw usage_error{"unexpected argument '" + std::string(positional[2]) +
                          "'"};
    uint64_t id;
    // The limit is the largest 32-bit number, so the cast to unsigned below loses nothing. 0
    // parses as a number and needs its own test.
    if (!parse_uint(positional[1], 0xffffffffu, id) || id == 0)
        throw usage_error{"container id must be a number from 1 to "
                          "4294967295, not '" +
                          std::string(positional[1]) + "'"};
    o.ctid = (unsigned)id;
    o.have_ctid = true;

    if (o.command == "query" && (saw_endpoint || saw_remove))
        throw usage_error{"--endpoint and --remove-container belong to "
                          "migrate"};
    if (o.command == "migrate" && saw_json)
        throw usage_error{"--json belongs to query"};
    // Only a command line without any endpoint can be judged here. Which drives are needed is
    // known after the query, and run_migrate checks that.
    if (o.command == "migrate" && o.endpoints.empty())
        throw usage_error{"migrate needs an --endpoint for every disk"};
    return o;
}

int usage(const std::string &what)
{
    out(STDERR_FILENO, "hxnbdmig: " + what + "\n");
    out(STDERR_FILENO, USAGE);
    out(STDERR_FILENO, "Try 'hxnbdmig --help' for more information.\n");
    // Returned so that callers can report and leave in one statement, both for a bad command line
    // and for endpoints that do not fit the disks.
    return EXIT_USAGE;
}

// ---- commands ----

void print_disks(const options &o,
                 const std::vector<HXNBD_MIG_DISK_INFO> &disks)
{
    // Collected completely and written in one go at the end, so the table or document is not mixed
    // with lines from elsewhere.
    std::string s;
    if (o.json) {
        // Written by hand without escaping, which works because the values are numbers and a
        // single drive character. The drive is a JSON string, the sizes are plain byte counts.
        s = fmt("{\"ctid\": %u, \"disks\": [", o.ctid);
        for (size_t i = 0; i < disks.size(); i++) {
            const auto &d = disks[i];
            s += fmt("%s\n  {\"drive\": \"%c\", \"size\": %llu, "
                     "\"src_used\": %llu, \"dst_used\": %llu}",
                     i ? "," : "", (char)d.drive, (unsigned long long)d.size,
                     (unsigned long long)d.srcUsed,
                     (unsigned long long)d.dstUsed);
        }
        s += "\n]}\n";
    } else {
        s = fmt("%-6s %-26s %-26s %-26s\n", "DRIVE", "SIZE", "USED ON SOURCE",
                "NEEDED ON DESTINATION");
        auto cell = [](uint64_t b) {
            return human(b) + fmt(" (%llu)", (unsigned long long)b);
        };
        for (size_t i = 0; i < disks.size(); i++) {
            const auto &d = disks[i];
            s += fmt("%-6c %-26s %-26s %-26s\n", (char)d.drive,
                     cell(d.size).c_str(), cell(d.srcUsed).c_str(),
                     cell(d.dstUsed).c_str());
        }
    }
    out(STDOUT_FILENO, s);
}

// A migration context for the command's container, or null after telling
// the user why there is none.
PHXNBD_MIG_CTX new_context(const options &o, const library &lib)
{
    PHXNBD_MIG_CTX ctx = nullptr;
    errno = 0; // the library reports errno as it finds it
    // The context comes back through the last argument. On success the caller owns it and has to
    // pass it to release on every path.
    if (!lib.init(o.ctid, on_log, on_progress, nullptr, &ctx)) {
        out(STDERR_FILENO, "hxnbdmig: the library could not create a "
                           "migration context\n");
        return nullptr;
    }
    return ctx;
}

int run_query(const options &o, const library &lib)
{
    PHXNBD_MIG_CTX ctx = new_context(o, lib);
    if (ctx == nullptr)
        return EXIT_FAILED;
    PHXNBD_MIG_DISK_INFO disks = nullptr;
    unsigned n = 0;
    bool ok = lib.query(ctx, &disks, &n) != 0;
    // The array goes with the context; the release's own lines come
    // before the table.
    std::vector<HXNBD_MIG_DISK_INFO> copy;
    // Copied while the context still exists, because release takes the library's array away. After
    // a failed query disks and n are not looked at.
    if (ok)
        copy.assign(disks, disks + n);
    // Released with 0, the value run_migrate also passes when the source container is to be kept.
    lib.release(ctx, 0);
    stop_ticker();
    if (ok)
        print_disks(o, copy);
    int rc = ok ? EXIT_OK : EXIT_FAILED;
    if (rc != EXIT_OK)
        out(STDERR_FILENO,
            fmt("hxnbdmig: disk query of container %u failed\n", o.ctid));
    return rc;
}

// Every disk the query found needs exactly one endpoint, and no endpoint
// may name a disk that does not exist.
std::string match_endpoints(const options &o, PHXNBD_MIG_DISK_INFO disks,
                            unsigned n)
{
    // Two passes, one from the disks to the endpoints and one back. With disks 1 and 2 and
    // endpoints 1 and 3, the first finds 2 missing and the second finds 3 extra; both end up in
    // one message. An empty result means that they match.
    std::string missing, extra;
    for (unsigned i = 0; i < n; i++) {
        bool found = false;
        for (const auto &e : o.endpoints)
            found |= (wchar_t)('0' + e.drive) == disks[i].drive;
        if (!found)
            missing += fmt(" %c", (char)disks[i].drive);
    }
    for (const auto &e : o.endpoints) {
        bool found = false;
        // The library names a drive by a wide character, the options by a number: drive 2 is
        // compared as L'2'.
        for (unsigned i = 0; i < n; i++)
            found |= (wchar_t)('0' + e.drive) == disks[i].drive;
        if (!found)
            extra += fmt(" %u", e.drive);
    }
    std::string what;
    if (!missing.empty())
        what += "no --endpoint for drive(s)" + missing;
    if (!extra.empty())
        what += std::string(what.empty() ? "" : "; ") +
                fmt("container %u has %u disk(s), no drive(s)", o.ctid, n) +
                extra;
    return what;
}

int run_migrate(const options &o, const library &lib)
{
    PHXNBD_MIG_CTX ctx = new_context(o, lib);
    if (ctx == nullptr)
        return EXIT_FAILED;
    PHXNBD_MIG_DISK_INFO disks = nullptr;
    unsigned n = 0;
    if (!lib.query(ctx, &disks, &n)) {
        lib.release(ctx, 0);
        out(STDERR_FILENO,
            fmt("hxnbdmig: disk query of container %u failed\n", o.ctid));
        return EXIT_FAILED;
    }
    // Checked before the transfer, so a wrong set of endpoints ends the run before any copying
    // starts. It counts as a usage error and gives exit status 2, not 1.
    std::string bad = match_endpoints(o, disks, n);
    if (!bad.empty()) {
        lib.release(ctx, 0);
        stop_ticker();
        return usage(bad);
    }
    for (unsigned i = 0; i < n; i++) {
        // After the match each disk has exactly one endpoint, as parse_args refused duplicates, so
        // every entry is filled once. The library's own array is changed in place, and transfer is
        // given only the context.
        for (const auto &e : o.endpoints) {
            if ((wchar_t)('0' + e.drive) == disks[i].drive) {
                // The strings stay ours and alive until the transfer ends.
                disks[i].ip_addr = e.host.c_str();
                disks[i].port = e.port;
            }
        }
    }

    // The order is fixed: query supplies the array, the loop above fills in the addresses,
    // transfer uses them, and complete runs only after a successful transfer. Either failing makes
    // the whole run fail.
    bool ok = lib.transfer(ctx) != 0;
    if (ok)
        ok = lib.complete(ctx) != 0;
    // A container whose migration failed is never removed.
    lib.release(ctx, ok && o.remove_container ? 1 : 0);
    // Comes after release, whose messages can still appear above the status line, and before the
    // verdict, which may go to the same terminal.
    stop_ticker();

    if (ok)
        out(STDOUT_FILENO,
            fmt("hxnbdmig: container %u migrated to %u NBD "
                "disk(s)%s\n",
                o.ctid, n, o.remove_container ? ", source removed" : ""));
    else
        out(STDOUT_FILENO,
            fmt("hxnbdmig: migration of container %u failed\n", o.ctid));
    return ok ? EXIT_OK : EXIT_FAILED;
}

bool want_status_line()
{
    if (!isatty(STDERR_FILENO))
        return false;
    // Being a terminal is not enough, as the status line depends on an escape sequence. An unset
    // or empty TERM, or "dumb", therefore leads to plain stage lines.
    const char *term = getenv("TERM");
    return term != nullptr && *term != '\0' && strcmp(term, "dumb") != 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Comes first because every time shown, in stamps and in the status line, counts from here.
    clock_gettime(CLOCK_MONOTONIC, &g_start);
    g_main_pid = getpid();

    options o;
    bool help = false;
    // Parsing happens before the library is loaded, so neither a usage message nor the help
    // depends on the library being installed.
    try {
        o = parse_args(argc, argv, help);
    } catch (const usage_error &e) {
        return usage(e.what);
    }
    if (help) {
        out(STDOUT_FILENO, std::string(USAGE) + "\n" + HELP);
        return EXIT_OK;
    }

    library lib;
    if (!load_library(o.library, lib))
        return EXIT_FAILED;

    // The duplicate gets a number of 3 or higher, clear of the standard descriptors. If it fails,
    // g_log_fd keeps its initial value and messages go to descriptor 2 itself.
    int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0)
        g_log_fd = fd;
    // Decided before start_ticker, which does nothing without it, and before the first library
    // call, whose callbacks read it.
    g_status_line = want_status_line();
    start_ticker();
    int rc = o.command == "query" ? run_query(o, lib) : run_migrate(o, lib);
    stop_ticker();
    return rc;
}

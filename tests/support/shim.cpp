// See shim.h.  Built as a shared library that the test executables link,
// so its definitions come before the C library's in symbol lookup.

#include "shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sys/mman.h>

// The C library's own allocator entry points. The malloc and calloc wrappers use them because
// looking up the real functions with dlsym() could itself allocate and recurse.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void __libc_free(void *);

namespace
{

// These values index call_names, faults and the shared table, so a new call needs its name at the
// same position in call_names.
enum call_id {
    C_PIPE2,
    C_FORK,
    C_DUP2,
    C_EXECVE,
    C_POLL,
    C_READ,
    C_WAITPID,
    C_OPEN,
    C_SIGACTION,
    C_MALLOC,
    C_CALLOC,
    C_NANOSLEEP,
    C_COUNT
};
const char *const call_names[C_COUNT] = {
    "pipe2",   "fork", "dup2",      "execve", "poll",   "read",
    "waitpid", "open", "sigaction", "malloc", "calloc", "nanosleep"};

struct fault {
    int nth; // 0: none
    int err;
    int count;
    pid_t only_in; // 0: any process
};

// Private to each process: fork() copies the table, and from then on parent and child count
// separately.
fault faults[C_COUNT];
// Set once the library's address range is known, not when a fault is requested. shim_reset()
// leaves it set.
bool any_armed;

// Counters shared by this process and every process forked from it, for
// failures that must happen once across all of them.
struct shared_fault {
    int nth; // 0: none
    int err;
    int count;
};
shared_fault *shared; // C_COUNT entries, mapped on first use
pid_t raise_from;     // the process that asked for shim_raise_in_child
int raise_sig;
// Half-open address range of the loaded library, used to tell its calls from those of the tests
// and other libraries.
uintptr_t lib_start, lib_end;
// In this buffer and the two below, an empty string turns the feature off.
char root_dir[4096];
char uuid_file[4096];
char exec_log[4096];

int find_call(const char *name)
{
    for (int i = 0; i < C_COUNT; i++)
        if (strcmp(call_names[i], name) == 0)
            return i;
    // An unknown name aborts, so a misspelt call in a test cannot pass as a fault that never
    // fires.
    abort();
}

// Judges by the immediate caller. An allocation that another library makes on the library's behalf
// does not count.
bool from_library(const void *ret)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(ret);
    return a >= lib_start && a < lib_end;
}

struct range_query {
    uintptr_t base, start, end;
};

// Callback for dl_iterate_phdr(). It finds the object by its load address and widens the range
// over its loadable segments, gaps included. Segments at offsets 0 (size 0x1000) and 0x2000 (size
// 0x500) give base to base + 0x2500. Returning 1 stops the walk.
int find_range(struct dl_phdr_info *info, size_t, void *data)
{
    auto *q = static_cast<range_query *>(data);
    if (info->dlpi_addr != q->base)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        uintptr_t s = q->base + ph.p_vaddr, e = s + ph.p_memsz;
        if (q->start == 0 || s < q->start)
            q->start = s;
        if (e > q->end)
            q->end = e;
    }
    return 1;
}

// Counts the call when it comes from the library; true when it must fail.
bool should_fail(call_id id, const void *ret)
{
    if (!any_armed || !from_library(ret))
        return false;
    // The shared table is consulted first. The atomic increment gives each call its own number
    // across processes, and the exchange to 0 lets just one of them take the fault.
    if (shared != nullptr) {
        shared_fault &g = shared[id];
        int n = __atomic_add_fetch(&g.count, 1, __ATOMIC_SEQ_CST);
        int want = __atomic_load_n(&g.nth, __ATOMIC_SEQ_CST);
        if (want != 0 && n == want &&
            __atomic_compare_exchange_n(&g.nth, &want, 0, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            // Keeps this process's own count in step, since the return skips the increment below.
            faults[id].count++;
            errno = g.err;
            return true;
        }
    }
    fault &f = faults[id];
    // While a fault is bound to one process, calls in other processes are not even counted here.
    if (f.only_in != 0 && f.only_in != getpid())
        return false;
    f.count++;
    // nth is a position in the running count, not a countdown. Clearing it makes the fault fire
    // once; errno is set here because the wrapper returns without making the real call.
    if (f.nth != 0 && f.count == f.nth) {
        f.nth = 0;
        errno = f.err;
        return true;
    }
    return false;
}

template <typename F> F real(const char *name)
{
    // RTLD_NEXT finds the definition after the shim in lookup order. Looking the name up in the
    // default order could find the wrapper again and recurse.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const char *const mapped_prefixes[] = {"/usr/bin/disksizer",
                                       "/usr/share/libhxnbdmig/"};

// Maps a fixed program path into the test's directory.
const char *map_path(const char *path, char *out, size_t n)
{
    // With root /tmp/t, /usr/bin/disksizer becomes /tmp/t/usr/bin/disksizer, while /bin/sh matches
    // no prefix and stays as it is. The result is either the caller's path or out, so out must
    // live as long as the result is used.
    if (root_dir[0] == '\0' || path == nullptr)
        return path;
    for (const char *p : mapped_prefixes) {
        if (strncmp(path, p, strlen(p)) == 0) {
            size_t a = strlen(root_dir), b = strlen(path);
            // The extra byte is the NUL. A joined path that does not fit leaves the original in
            // use.
            if (a + b + 1 > n)
                return path;
            memcpy(out, root_dir, a);
            memcpy(out + a, path, b + 1);
            return out;
        }
    }
    return path;
}

void put(char *&p, const void *data, size_t n)
{
    memcpy(p, data, n);
    p += n;
}

// One record per execve: pid, argc, envc, then NUL-terminated strings.
void log_exec(const char *path, char *const argv[], char *const envp[])
{
    if (exec_log[0] == '\0')
        return;
    uint32_t argc = 0, envc = 0;
    size_t bytes = strlen(path) + 1;
    // Either array may be null, which counts as empty.
    for (; argv && argv[argc]; argc++)
        bytes += strlen(argv[argc]) + 1;
    for (; envp && envp[envc]; envc++)
        bytes += strlen(envp[envc]) + 1;
    // The 16 bytes are the four header fields. Path "/a" with the single argument "a" and no
    // environment gives 3 + 2 + 16 = 21.
    uint32_t total = (uint32_t)(bytes + 16);
    char *rec = static_cast<char *>(__libc_malloc(total));
    if (rec == nullptr)
        return;
    char *p = rec;
    int32_t pid = getpid();
    put(p, &total, 4);
    put(p, &pid, 4);
    put(p, &argc, 4);
    put(p, &envc, 4);
    put(p, path, strlen(path) + 1);
    for (uint32_t i = 0; i < argc; i++)
        put(p, argv[i], strlen(argv[i]) + 1);
    for (uint32_t i = 0; i < envc; i++)
        put(p, envp[i], strlen(envp[i]) + 1);
    // Opened and closed for each record, so no log descriptor lingers to upset descriptor counts.
    // Append mode and a single write keep records from several children apart.
    int fd = real<int (*)(const char *, int, ...)>("open")(
        exec_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, rec, total);
        close(fd);
    }
    __libc_free(rec);
}

} // namespace

extern "C" {

void shim_set_root(const char *root)
{
    // The setters copy the string, so callers may pass a temporary. Null becomes the empty string,
    // and longer text is cut to fit the buffer.
    snprintf(root_dir, sizeof root_dir, "%s", root ? root : "");
}

void shim_set_uuid_file(const char *path)
{
    snprintf(uuid_file, sizeof uuid_file, "%s", path ? path : "");
}

void shim_set_exec_log(const char *path)
{
    snprintf(exec_log, sizeof exec_log, "%s", path ? path : "");
}

void shim_set_library(const void *addr)
{
    Dl_info info;
    if (dladdr(addr, &info) == 0)
        abort();
    // dladdr() yields only the base of the object holding addr; walking the program headers
    // supplies its extent.
    range_query q{reinterpret_cast<uintptr_t>(info.dli_fbase), 0, 0};
    dl_iterate_phdr(find_range, &q);
    lib_start = q.start;
    lib_end = q.end;
    any_armed = true;
}

void shim_fail(const char *call, int nth, int err)
{
    fault &f = faults[find_call(call)];
    // Counted from now: after three calls, nth 1 sets the target to 4, the very next call. A fault
    // still pending for this call is replaced.
    f.nth = f.count + nth;
    f.err = err;
    f.only_in = 0;
}

void shim_fail_here(const char *call, int nth, int err)
{
    shim_fail(call, nth, err);
    // Must follow shim_fail(), which clears only_in. Children forked later inherit the entry but
    // have another pid, so they do not fail.
    faults[find_call(call)].only_in = getpid();
}

int shim_calls(const char *call)
{
    // Counts library calls in this process since the last reset, whether or not a fault was
    // requested. A forked child starts from its parent's count.
    return faults[find_call(call)].count;
}

void shim_reset(void)
{
    // Clears counts and faults but keeps the library range, the root, the log path and the uuid
    // file. The shared table is zeroed in place, so it stays mapped and goes on counting.
    for (fault &f : faults)
        f = fault{};
    if (shared != nullptr)
        for (int i = 0; i < C_COUNT; i++)
            shared[i] = shared_fault{};
    raise_sig = 0;
}

static void map_shared()
{
    if (shared != nullptr)
        return;
    // A shared anonymous mapping stays common to parent and children after fork(), provided it
    // exists before the fork. It starts zeroed, which means no faults and no calls.
    void *p = mmap(nullptr, sizeof(shared_fault) * C_COUNT,
                   PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        abort();
    shared = static_cast<shared_fault *>(p);
}

void shim_fail_anywhere(const char *call, int nth, int err)
{
    map_shared();
    shared_fault &g = shared[find_call(call)];
    __atomic_store_n(&g.err, err, __ATOMIC_SEQ_CST);
    // The error is stored before the target, so a process that sees the target also finds its
    // error.
    __atomic_store_n(&g.nth, g.count + nth, __ATOMIC_SEQ_CST);
}

int shim_calls_anywhere(const char *call)
{
    // Shared counting starts with the mapping, so the first of these functions must be called
    // before the library calls a test wants counted.
    map_shared();
    return __atomic_load_n(&shared[find_call(call)].count, __ATOMIC_SEQ_CST);
}

int shim_failed_anywhere(const char *call)
{
    map_shared();
    // The target returns to 0 when the fault fires, but it is also 0 if none was requested since
    // the last reset. The answer means something only after shim_fail_anywhere().
    return __atomic_load_n(&shared[find_call(call)].nth, __ATOMIC_SEQ_CST) == 0;
}

int shim_fails_allocations(void)
{
#ifdef HXSHIM_NO_MALLOC
    // Without the malloc and calloc wrappers an allocation fault would never fire; tests can ask
    // here first.
    return 0;
#else
    return 1;
#endif
}

void shim_raise_in_child(int sig)
{
    raise_sig = sig;
    // The requesting process is remembered so that only processes forked from it raise the signal.
    raise_from = getpid();
}

// See shim_raise_in_child().
static void maybe_raise(const void *ret)
{
    // Reached from dup2, execve and sigaction, so the signal arrives just before the child's first
    // such call from the library. Clearing raise_sig changes the child's copy alone; the parent's
    // stays set for later children.
    if (raise_sig != 0 && from_library(ret) && getpid() != raise_from) {
        int s = raise_sig;
        raise_sig = 0; // once in each child
        raise(s);
    }
}

int pipe2(int fds[2], int flags)
{
    // The return address has to be taken in the wrapper itself, where it points into the caller.
    // In a helper it would point into the shim.
    if (should_fail(C_PIPE2, __builtin_return_address(0)))
        return -1;
    static const auto fn = real<int (*)(int *, int)>("pipe2");
    return fn(fds, flags);
}

pid_t fork(void)
{
    // An injected failure creates no child, as the real fork() is not reached.
    if (should_fail(C_FORK, __builtin_return_address(0)))
        return -1;
    static const auto fn = real<pid_t (*)()>("fork");
    return fn();
}

int dup2(int a, int b)
{
    maybe_raise(__builtin_return_address(0));
    if (should_fail(C_DUP2, __builtin_return_address(0)))
        return -1;
    static const auto fn = real<int (*)(int, int)>("dup2");
    return fn(a, b);
}

int execve(const char *path, char *const argv[], char *const envp[])
{
    const void *ret = __builtin_return_address(0);
    char buf[8192];
    maybe_raise(ret);
    // Logged before the fault check and with the path as the library gave it, so failed attempts
    // are recorded too and tests compare fixed paths.
    if (from_library(ret))
        log_exec(path, argv, envp);
    if (should_fail(C_EXECVE, ret))
        return -1;
    static const auto fn =
        real<int (*)(const char *, char *const *, char *const *)>("execve");
    // Only the file to run is redirected; argv and envp pass unchanged. The mapped path lives in
    // this frame's buffer, which suffices because it is needed only during the call.
    return fn(map_path(path, buf, sizeof buf), argv, envp);
}

int poll(struct pollfd *fds, nfds_t n, int timeout)
{
    if (should_fail(C_POLL, __builtin_return_address(0)))
        return -1;
    static const auto fn = real<int (*)(struct pollfd *, nfds_t, int)>("poll");
    return fn(fds, n, timeout);
}

ssize_t read(int fd, void *buf, size_t n)
{
    // An injected failure consumes no data, so a retry reads the same bytes.
    if (should_fail(C_READ, __builtin_return_address(0)))
        return -1;
    static const auto fn = real<ssize_t (*)(int, void *, size_t)>("read");
    return fn(fd, buf, n);
}

pid_t waitpid(pid_t pid, int *status, int options)
{
    // An injected failure reaps nothing, so the child remains to be waited for.
    if (should_fail(C_WAITPID, __builtin_return_address(0)))
        return -1;
    static const auto fn = real<pid_t (*)(pid_t, int *, int)>("waitpid");
    return fn(pid, status, options);
}

int nanosleep(const struct timespec *t, struct timespec *left)
{
    // On an injected failure the remaining time in left is not written.
    if (should_fail(C_NANOSLEEP, __builtin_return_address(0)))
        return -1;
    static const auto fn =
        real<int (*)(const struct timespec *, struct timespec *)>("nanosleep");
    return fn(t, left);
}

static int open_impl(const void *ret, const char *path, int flags, mode_t mode)
{
    if (should_fail(C_OPEN, ret))
        return -1;
    // Applies to any caller that reaches this wrapper, not just the library. It lets a test fix
    // the kernel's random uuid by supplying a file.
    if (uuid_file[0] != '\0' && path != nullptr &&
        strcmp(path, "/proc/sys/kernel/random/uuid") == 0)
        path = uuid_file;
    static const auto fn = real<int (*)(const char *, int, ...)>("open");
    return fn(path, flags, mode);
}

// open and open64 are the same call on this platform; both names are
// taken so that whichever the library binds to is seen.
#define SHIM_OPEN(name)                                                        \
    int name(const char *path, int flags, ...)                                 \
    {                                                                          \
        mode_t mode = 0;                                                       \
        if (flags & (O_CREAT | O_TMPFILE)) {                                   \
            va_list ap;                                                        \
            va_start(ap, flags);                                               \
            mode = (mode_t)va_arg(ap, int);                                    \
            va_end(ap);                                                        \
        }                                                                      \
        return open_impl(__builtin_return_address(0), path, flags, mode);      \
    }
// Both expansions share the C_OPEN counter, so a fault on "open" also covers open64.
SHIM_OPEN(open)
SHIM_OPEN(open64)

int sigaction(int sig, const struct sigaction *act, struct sigaction *old)
{
    const void *ret = __builtin_return_address(0);
    // The signal comes before the new action is installed, so it meets whatever action was in
    // force until then.
    maybe_raise(ret);
    if (should_fail(C_SIGACTION, ret))
        return -1;
    static const auto fn =
        real<int (*)(int, const struct sigaction *, struct sigaction *)>(
            "sigaction");
    return fn(sig, act, old);
}

#ifndef HXSHIM_NO_MALLOC
void *malloc(size_t n)
{
    // Testing any_armed here spares allocations made before the library is loaded the call to
    // should_fail(). Memory comes from the C library's allocator, so its ordinary free() can
    // release it.
    if (any_armed && should_fail(C_MALLOC, __builtin_return_address(0)))
        return nullptr;
    return __libc_malloc(n);
}

void *calloc(size_t n, size_t size)
{
    // Counted apart from malloc, so a fault on one does not affect the other.
    if (any_armed && should_fail(C_CALLOC, __builtin_return_address(0)))
        return nullptr;
    return __libc_calloc(n, size);
}
#endif

} // extern "C"

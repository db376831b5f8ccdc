/*
 * Loads the library once, records its callbacks as binary records, and reads those records back
 * for the tests. Both callbacks pass through emit(), which appends one record to the descriptor in
 * the cookie; read_records() must follow the same field order. read_execs() does this for the log
 * the shim writes at execve. The remaining helpers handle whole files and inspect the process for
 * leftover descriptors and children.
 */
#include "host.h"

#include "shim.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

const entry_points &lib()
{
    // The static initializer runs on the first call only. Failure to load or bind aborts, as no
    // test could run without the library.
    static entry_points ep = [] {
        entry_points e{};
        e.handle = dlopen(HXNBDMIG_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (e.handle == nullptr) {
            fprintf(stderr, "dlopen: %s\n", dlerror());
            abort();
        }
        if (const char *missing = hxnbdmig_bind(e.handle, e)) {
            fprintf(stderr, "dlsym %s: %s\n", missing, dlerror());
            abort();
        }
        // One address inside the library is enough for the shim to find its whole address range.
        // Calls made before this point are neither counted nor failed.
        shim_set_library(reinterpret_cast<void *>(e.init));
        return e;
    }();
    return ep;
}

namespace
{

// Record layout: u32 total, char kind, i32 pid, i32 severity, u32 line,
// u32 code, u64 value, then function, file and text, NUL-terminated.
void emit(int fd, char kind, int severity, const char *function,
          const char *file, unsigned int line, unsigned int code,
          uint64_t value, const char *text)
{
    size_t lf = strlen(function) + 1, lfile = strlen(file) + 1,
           lt = strlen(text) + 1;
    // The fixed fields take 29 bytes, and each string counts its NUL. Function "f", file "a.c" and
    // text "hi" give 29 + 2 + 4 + 3 = 38. The total includes its own four bytes.
    uint32_t total = (uint32_t)(4 + 1 + 4 + 4 + 4 + 4 + 8 + lf + lfile + lt);
    char stackbuf[4096];
    char *buf = total <= sizeof stackbuf ? stackbuf
                                         : static_cast<char *>(malloc(total));
    if (buf == nullptr)
        abort();
    char *p = buf;
    int32_t pid = getpid();
    auto put = [&](const void *d, size_t n) {
        memcpy(p, d, n);
        p += n;
    };
    put(&total, 4);
    put(&kind, 1);
    put(&pid, 4);
    put(&severity, 4);
    put(&line, 4);
    put(&code, 4);
    put(&value, 8);
    put(function, lf);
    put(file, lfile);
    put(text, lt);
    // A single write to a descriptor opened with O_APPEND keeps records from parent and forked
    // children from mixing. A short write would break the framing, so it aborts.
    if (write(fd, buf, total) != (ssize_t)total)
        abort();
    if (buf != stackbuf)
        free(buf);
}

} // namespace

void record_log(void *cookie, HXNBD_MIG_MSG_TYPE type, const char *function,
                const char *file, unsigned int line, const wchar_t *message,
                unsigned int code)
{
    // The callback runs in the middle of library code, so errno is restored to hide the effects of
    // recording.
    int saved = errno;
    // The message is typed as wchar_t, but its bytes are taken as a NUL-terminated char string.
    emit(static_cast<recorder *>(cookie)->fd, 'L', type, function, file, line,
         code, 0, reinterpret_cast<const char *>(message));
    errno = saved;
}

BOOL record_progress(void *cookie, HXNBD_MIG_STAGE stage, uint64_t value)
{
    int saved = errno;
    emit(static_cast<recorder *>(cookie)->fd, 'P', stage, "", "", 0, 0, value,
         "");
    errno = saved;
    // Alternate results: the library must ignore them.
    static int n;
    return (n++ & 1);
}

std::string read_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    // A missing file reads as empty, so a log that was never created yields no records.
    if (f == nullptr)
        return {};
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

void write_file(const std::string &path, const std::string &text, int mode)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        throw std::runtime_error("cannot write " + path);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    // The mode given to a new file by fopen() is cut by the umask; chmod() sets exactly the one
    // asked for, also on an existing file.
    chmod(path.c_str(), (mode_t)mode);
}

std::vector<record> read_records(const std::string &path)
{
    std::string s = read_file(path);
    std::vector<record> out;
    size_t off = 0;
    // Relies on whole records, as emit() writes them; total then leads from one record's start to
    // the next.
    while (off + 4 <= s.size()) {
        uint32_t total;
        memcpy(&total, s.data() + off, 4);
        const char *p = s.data() + off + 4;
        record r{};
        r.kind = *p++;
        int32_t v;
        memcpy(&v, p, 4), p += 4, r.pid = v;
        memcpy(&r.severity, p, 4), p += 4;
        memcpy(&r.line, p, 4), p += 4;
        memcpy(&r.code, p, 4), p += 4;
        memcpy(&r.value, p, 8), p += 8;
        // The assignment copies up to the NUL, and the new string's size plus one steps past it.
        r.function = p, p += r.function.size() + 1;
        r.file = p, p += r.file.size() + 1;
        r.text = p;
        out.push_back(r);
        off += total;
    }
    return out;
}

std::vector<exec_record> read_execs(const std::string &path)
{
    std::string s = read_file(path);
    std::vector<exec_record> out;
    size_t off = 0;
    // The 16-byte header holds total, pid, argc and envc. The path follows, then argc arguments
    // and envc environment strings.
    while (off + 16 <= s.size()) {
        uint32_t total, argc, envc;
        int32_t pid;
        memcpy(&total, s.data() + off, 4);
        memcpy(&pid, s.data() + off + 4, 4);
        memcpy(&argc, s.data() + off + 8, 4);
        memcpy(&envc, s.data() + off + 12, 4);
        const char *p = s.data() + off + 16;
        exec_record e;
        e.pid = pid;
        e.path = p, p += e.path.size() + 1;
        for (uint32_t i = 0; i < argc; i++)
            e.argv.emplace_back(p), p += e.argv.back().size() + 1;
        for (uint32_t i = 0; i < envc; i++)
            e.envp.emplace_back(p), p += e.envp.back().size() + 1;
        out.push_back(e);
        off += total;
    }
    return out;
}

int count_open_fds()
{
    DIR *d = opendir("/proc/self/fd");
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n - 1; // the directory's own descriptor
}

bool has_children()
{
    siginfo_t si{};
    // WNOWAIT leaves an exited child to be reaped by its owner, and WNOHANG makes a running child
    // return 0 at once. Only ECHILD means there are none.
    int r = waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT);
    return r == 0 || errno != ECHILD;
}

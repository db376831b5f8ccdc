/*
 * Packs what the library's callbacks report into one flat record, a header followed by three
 * unterminated strings, and sends it through a socket pair; events_parse takes it apart again on
 * the reading side. events_start_clock and events_init have to run before the library is called,
 * since records take their time from the one and their descriptor from the other. Until
 * events_init succeeds, sending does nothing. Both callbacks send their own record first and then
 * look for a pending signal, which goes out as a second record.
 */
#include "events.h"

#include "signals.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace
{

// Set once before the library is first called, only read afterwards.
int g_send_fd = -1;
struct timespec g_start;

size_t cut(const char *s, size_t room)
{
    return s == nullptr ? 0 : strnlen(s, room);
}

char *put(char *p, const char *s, size_t n)
{
    // A null string has length 0 from cut, and memcpy must not be given a null pointer even for 0
    // bytes.
    if (n > 0)
        memcpy(p, s, n);
    return p + n;
}

void send_record(event_kind kind, int value, const char *function,
                 const char *file, unsigned line, unsigned code,
                 const char *text)
{
    if (g_send_fd < 0)
        return;
    int saved = errno;
    char buf[EVENT_MAX];
    event_header h{};
    h.msec = events_elapsed_ms();
    h.pid = (int32_t)getpid();
    h.value = value;
    h.line = line;
    h.code = code;
    h.kind = (char)kind;
    // Function and file take at most 128 bytes each and the text gets what is left after them and
    // the header. The record therefore cannot outgrow buf, and the copies below need no checks of
    // their own.
    size_t room = sizeof buf - sizeof h;
    h.function_len = (uint16_t)cut(function, 128);
    h.file_len = (uint16_t)cut(file, 128);
    room -= h.function_len + h.file_len;
    h.text_len = (uint16_t)cut(text, room);
    char *p = buf;
    memcpy(p, &h, sizeof h);
    p += sizeof h;
    p = put(p, function, h.function_len);
    p = put(p, file, h.file_len);
    p = put(p, text, h.text_len);
    // A sequenced-packet socket keeps each record whole whichever process
    // sends it; MSG_NOSIGNAL spares a copy that outlives the renderer.
    while (send(g_send_fd, buf, (size_t)(p - buf), MSG_NOSIGNAL) < 0 &&
           errno == EINTR) {
    }
    errno = saved;
}

} // namespace

void events_start_clock()
{
    clock_gettime(CLOCK_MONOTONIC, &g_start);
}

int events_init()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    // Room for a burst of lines while the renderer draws.
    int size = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    g_send_fd = sv[1];
    return sv[0];
}

uint64_t events_elapsed_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 10.9 s to 12.1 s the sum is 2 * 1000 - 800 = 1200
    // ms.
    int64_t ms = (int64_t)(now.tv_sec - g_start.tv_sec) * 1000 +
                 (now.tv_nsec - g_start.tv_nsec) / 1000000;
    return ms < 0 ? 0 : (uint64_t)ms;
}

void events_send(event_kind kind, int value, const char *text)
{
    send_record(kind, value, nullptr, nullptr, 0, 0, text);
}

extern "C" void events_on_log(void *, HXNBD_MIG_MSG_TYPE type,
                              const char *function, const char *file,
                              unsigned int line, const wchar_t *message,
                              unsigned int code)
{
    // The library reads errno after a callback as it was before.
    int saved = errno;
    // The library passes 8-bit text through the wide-string parameter.
    send_record(event_kind::log, (int)type, function, file, line, code,
                reinterpret_cast<const char *>(message));
    if (int sig = signals_take_pending())
        events_send(event_kind::signal, sig, nullptr);
    errno = saved;
}

extern "C" BOOL events_on_progress(void *, HXNBD_MIG_STAGE stage, uint64_t)
{
    int saved = errno;
    send_record(event_kind::stage, (int)stage, nullptr, nullptr, 0, 0, nullptr);
    if (int sig = signals_take_pending())
        events_send(event_kind::signal, sig, nullptr);
    errno = saved;
    return 1;
}

bool events_parse(const char *buf, size_t n, event &e)
{
    if (n < sizeof e.h)
        return false;
    memcpy(&e.h, buf, sizeof e.h);
    size_t want =
        sizeof e.h + (size_t)e.h.function_len + e.h.file_len + e.h.text_len;
    // The three lengths must account for the received size exactly, so a shortened record or one
    // with extra bytes is refused before p walks over the strings.
    if (want != n)
        return false;
    const char *p = buf + sizeof e.h;
    e.function.assign(p, e.h.function_len);
    p += e.h.function_len;
    e.file.assign(p, e.h.file_len);
    p += e.h.file_len;
    e.text.assign(p, e.h.text_len);
    return true;
}

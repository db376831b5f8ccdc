// What the library's callbacks hand on: each callback turns its arguments
// into one record and sends it, in one send(2), to the renderer (see
// render.h). Nothing else happens in a callback of a forked copy of this
// process (the library calls the log callback there too), where only
// async-signal-safe calls are sound: no stdio, no heap, no lock.
#ifndef HXNBDMIG_EVENTS_H
#define HXNBDMIG_EVENTS_H

#include "libhxnbdmig.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

enum class event_kind : char {
    log = 'L',
    stage = 'P',
    // Sent by the main thread only, to tell the renderer where the run is.
    disk = 'D',     // value: drive; text: endpoint (after the query)
    transfer = 'T', // the transfer starts
    end = 'E',      // value: exit status; text: what the run was
    // An interrupting signal, already handed on to the programs (value:
    // the signal): taken by a callback from the pending signals before the
    // library could discard it (signals.h), or made by the renderer of one
    // read from its signalfd.
    signal = 'S',
};

struct event_header {
    uint64_t msec; // since the command started
    int32_t pid;   // of the process that sent it
    int32_t value; // severity, stage, drive or exit status
    uint32_t line; // log: line of the logging statement
    uint32_t code; // log: errno when the message was issued
    uint16_t function_len, file_len, text_len;
    char kind;
};

// One record as the renderer reads it.
struct event {
    event_header h;
    std::string function, file, text;
};

// The sending side. events_start_clock sets the start of the times;
// events_init makes the channel, the descriptor it returns is the
// renderer's end.
void events_start_clock();
int events_init();
uint64_t events_elapsed_ms();
void events_send(event_kind kind, int value, const char *text);

// The callbacks leave errno as they found it. Each also takes a pending
// interrupting signal, hands it on and sends it as an event (signals.h).
extern "C" void events_on_log(void *, HXNBD_MIG_MSG_TYPE type,
                              const char *function, const char *file,
                              unsigned int line, const wchar_t *message,
                              unsigned int code);
extern "C" BOOL events_on_progress(void *, HXNBD_MIG_STAGE stage, uint64_t);

// Reads one record from the renderer's end; false at end of stream or
// on a record that cannot be one.
bool events_parse(const char *buf, size_t n, event &e);

// The largest record: a log message of the library is at most 1023 bytes
// and fits well; anything longer is cut.
constexpr size_t EVENT_MAX = 4096;

#endif

// The signal flow of the command, all of it here (docs/hxnbdmig.md,
// "Signals", tells the same in words):
//
// 1. Before the library is first called, the main thread blocks the
//    interrupting signals (SIGTERM, and SIGINT and SIGHUP unless the
//    command was started with them ignored) and, with bars, SIGWINCH.
//    Every thread started later inherits the mask, so no handler ever
//    runs. A blocked signal stays pending even while its action is to
//    ignore it, as the library's is for SIGINT during a run.
// 2. The renderer thread reads them from a signalfd (signals_open,
//    signals_take) and hands an interrupting one on to every process below
//    the command: the programs of the foreground process group have a
//    terminal's SIGINT already, a signal sent to this process alone
//    reaches them only so.
// 3. Setting an action to ignore discards a pending signal, and the
//    library sets SIGINT so at the start of each run: a SIGINT that came
//    as the last program ended would be lost. So the callbacks,
//    in the main process only, take a pending interrupting signal first
//    (signals_take_pending), hand it on the same way and send it to the
//    renderer as an event.
//    Both take and hand on a signal under one lock. The library starts its
//    next program only after a callback (it logs how the program the
//    signal stopped ended), which waits for that lock: so a program it
//    starts after the signal, such as the removal of the snapshot, is
//    never hit by the signal's forwarding.
// 4. The library starts every program with an empty mask and default
//    actions, so the programs get the signals as usual.
#ifndef HXNBDMIG_SIGNALS_H
#define HXNBDMIG_SIGNALS_H

#include <signal.h>

#include <string>

// The interrupting signals this command takes, blocked in the calling
// thread (and so in every thread it starts); with winch, SIGWINCH too,
// which it then also returns. SIGPIPE is ignored: a closed standard
// output is a write error to report, not a reason to die mid-migration.
sigset_t signals_block(bool winch);

// A non-blocking signalfd of these signals, or -1 with errno.
int signals_open(const sigset_t &signals);

// The renderer's side: reads one signal from that signalfd and hands an
// interrupting one on to every process below this one, under the
// callbacks' lock; the signal, or 0 when there was none.
int signals_take(int signal_fd);

// From now on signals_take_pending, in the calling process only, takes
// any of these signals.
void signals_watch(const sigset_t &signals);

// Errno-neutral: the pending watched signal taken and handed on to every
// process below this one, or 0. In a forked copy, which leaves the
// signals to its parent, it returns 0 at once and is async-signal-safe
// (it never takes the lock, which another thread may have held at the
// fork).
int signals_take_pending();

// "SIGINT"
std::string signal_name(int sig);

#endif

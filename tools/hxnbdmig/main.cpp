// hxnbdmig: drives one migration of a container into NBD disks through
// libhxnbdmig, loaded at run time as a migration host loads it.
//
//   options.cpp  the command line
//   run.cpp      loading the library, query and migrate, the verdict line
//   lock.cpp     the lock per container
//   probe.cpp    the check that every endpoint is an NBD disk for its drive
//   events.cpp   the library's callbacks, safe in forked copies
//   signals.cpp  the signal flow: blocking, the signalfd, the callbacks'
//                pending check, forwarding to the programs
//   render.cpp   the renderer thread's event loop and the terminal
//   verdict.cpp  the run's record from its events: outcomes, the reason
//   match.cpp    which disk a line is about; the library's message formats
//   layout.cpp   the status line and bars below the log on a terminal
//   format.cpp   log, stage and progress lines, as text and as JSON
//   output.cpp   whole writes, sizes in binary units, errno texts

#include "events.h"
#include "options.h"
#include "output.h"
#include "run.h"

#include <errno.h>
#include <unistd.h>

#ifndef HXNBDMIG_VERSION
#define HXNBDMIG_VERSION "unknown"
#endif

int main(int argc, char **argv)
{
    events_start_clock();
    options o;
    try {
        o = parse_args(argc, argv);
    } catch (const usage_error &e) {
        write_all(STDERR_FILENO,
                  "hxnbdmig: " + e.what + "\n" + usage_text(e.command) +
                      "Try 'hxnbdmig " +
                      (e.command.empty() ? "" : e.command + " ") +
                      "--help' for more information.\n");
        return EXIT_USAGE;
    }
    if (o.help) {
        if (!write_all(STDOUT_FILENO, help_text(o.command)))
            return EXIT_FAILED;
        return EXIT_OK;
    }

    library lib;
    if (o.version) {
        bool loaded = load_library(o.library, lib);
        std::string s = "hxnbdmig " HXNBDMIG_VERSION "\n";
        if (loaded)
            s += "libhxnbdmig " + library_version(lib) + "\n";
        if (!write_all(STDOUT_FILENO, s)) {
            write_all(STDERR_FILENO,
                      "hxnbdmig: error: cannot write to standard output: " +
                          errno_text((unsigned)errno) + "\n");
            return EXIT_FAILED;
        }
        return loaded ? EXIT_OK : EXIT_NO_LIBRARY;
    }
    if (!load_library(o.library, lib))
        return EXIT_NO_LIBRARY;
    return run_command(o, lib);
}

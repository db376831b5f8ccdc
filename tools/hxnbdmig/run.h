// Driving the library: loading it, the lock per container, and the two
// commands.
#ifndef HXNBDMIG_RUN_H
#define HXNBDMIG_RUN_H

#include "binding.h"
#include "options.h"

#include <string>

// The exit statuses, as the manual page and --help list them.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1; // the query or the migration failed
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_INTERRUPTED = 3; // by SIGINT, SIGTERM or SIGHUP
constexpr int EXIT_IN_USE = 4;      // the container is in another run
constexpr int EXIT_NO_LIBRARY = 5;  // libhxnbdmig could not be loaded

struct library {
    void *handle = nullptr;
    hxnbdmig_binding fn;
};

// Loads the library named by --library, or libhxnbdmig.so.0 as the
// dynamic loader finds it (for a command in a build tree, that tree's
// library first); tells the user on standard error when it cannot.
bool load_library(const std::string &path, library &lib);

// "0.1.0 (/usr/lib/x86_64-linux-gnu/libhxnbdmig.so.0.1.0)"
std::string library_version(const library &lib);

// Runs query or migrate and returns the exit status.
int run_command(const options &o, const library &lib);

#endif

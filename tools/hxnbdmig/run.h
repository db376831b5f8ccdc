// Driving the library: loading it, the lock per container, and the two
// commands.
#ifndef HXNBDMIG_RUN_H
#define HXNBDMIG_RUN_H

#include "binding.h"
#include "options.h"

#include <string>

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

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

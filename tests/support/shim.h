// Test shim loaded into the test process: it redirects the library's fixed
// program paths into a test's own directory, records what the library
// executes, and makes chosen system calls or allocations fail on demand.
// Only calls made from inside libhxnbdmig are counted and failed.
#ifndef HXNBDMIG_TEST_SHIM_H
#define HXNBDMIG_TEST_SHIM_H

#ifdef __cplusplus
extern "C" {
#endif

// Programs under /usr/bin/disksizer and /usr/share/libhxnbdmig/ are run
// from ROOT followed by the same path; NULL turns the mapping off.
void shim_set_root(const char *root);
// The kernel UUID file is read from PATH instead; NULL for the real one.
void shim_set_uuid_file(const char *path);
// Every execve of the library is appended to PATH (see exec_log.h).
void shim_set_exec_log(const char *path);
// The library whose calls are counted: any address inside it.
void shim_set_library(const void *addr);
// The nth call (1 = the next) of CALL made by the library fails with ERR.
// CALL is one of: pipe2 fork dup2 execve poll read waitpid open sigaction
// malloc calloc nanosleep (the relay's pause).
void shim_fail(const char *call, int nth, int err);
// The same, but only in this process: forked copies count and fail nothing.
void shim_fail_here(const char *call, int nth, int err);
// How many calls of CALL the library made since the last shim_reset().
int shim_calls(const char *call);
// Forgets every failure and count (mapping and logs stay).
void shim_reset(void);

// Counting across processes: the nth call (1 = the next) of CALL made by
// the library in this process or in any process forked from it later fails
// with ERR, exactly once in all.  shim_calls_anywhere() tells how many such
// calls were made since the last shim_reset().
void shim_fail_anywhere(const char *call, int nth, int err);
int shim_calls_anywhere(const char *call);
// Whether a failure asked for with shim_fail_anywhere() has happened.
int shim_failed_anywhere(const char *call);

// Whether malloc and calloc are interposed (they are not when the tests run
// under a sanitizer, which brings its own allocator).
int shim_fails_allocations(void);

// While set (non-zero), a process forked from this one raises SIG at its
// first call of sigaction, dup2 or execve made by the library, that is
// between fork and exec in a program's child; 0 turns it off.
void shim_raise_in_child(int sig);

#ifdef __cplusplus
}
#endif

#endif

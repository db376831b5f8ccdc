// A recording host: loads the built library the way a host application
// does (dlopen of the shared object, dlsym of the six entry points) and
// records every callback into a file, one write(2) per record, so that the
// messages of forked copies are kept too.
#ifndef HXNBDMIG_TEST_HOST_H
#define HXNBDMIG_TEST_HOST_H

#include "binding.h"
#include "libhxnbdmig.h"

#include <stdint.h>
#include <string>
#include <sys/types.h>
#include <vector>

struct record {
    char kind; // 'L' for a log message, 'P' for a progress report
    pid_t pid;
    int severity; // or the stage for 'P'
    std::string function;
    std::string file;
    unsigned int line;
    unsigned int code;
    uint64_t value; // progress value
    std::string text;
};

struct exec_record {
    pid_t pid;
    std::string path;
    std::vector<std::string> argv;
    std::vector<std::string> envp;
};

struct entry_points : hxnbdmig_binding {
    void *handle;
};

// The library, loaded once per process.
const entry_points &lib();

// Callbacks that record into the file descriptor given as the cookie.
void record_log(void *cookie, HXNBD_MIG_MSG_TYPE type, const char *function,
                const char *file, unsigned int line, const wchar_t *message,
                unsigned int code);
BOOL record_progress(void *cookie, HXNBD_MIG_STAGE stage, uint64_t value);

// The cookie handed to the library: the descriptor records go to.
struct recorder {
    int fd;
};

std::vector<record> read_records(const std::string &path);
std::vector<exec_record> read_execs(const std::string &path);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text,
                int mode = 0644);

// Descriptors open in this process, and whether it has children left.
int count_open_fds();
bool has_children();

#endif

// Plain output helpers of the main process.
#ifndef HXNBDMIG_OUTPUT_H
#define HXNBDMIG_OUTPUT_H

#include <cstdint>
#include <string>

// Writes all of s; false with errno set when the descriptor refuses.
bool write_all(int fd, const std::string &s);

// "14.5 MiB", "512 B"
std::string human(uint64_t bytes);

// "No such file or directory" for ENOENT; "error N" for an unknown code.
std::string errno_text(unsigned code);

#endif

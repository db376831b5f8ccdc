// The command line of hxnbdmig: what was asked, checked before anything
// is loaded or run.
#ifndef HXNBDMIG_OPTIONS_H
#define HXNBDMIG_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

constexpr unsigned MAX_DISKS = 5;

struct endpoint {
    unsigned drive = 0; // 1 to 5
    std::string host;   // as the library passes it on: "[::1]" keeps brackets
    uint16_t port = 0;
    std::string text() const; // HOST:PORT, as the copy programs receive it
};

struct options {
    std::string command; // "query", "migrate", or empty with help/version
    unsigned ctid = 0;
    std::string library; // empty: libhxnbdmig.so.0 as the loader finds it
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    bool remove_container = false;
    bool help = false;
    bool version = false;
    std::vector<endpoint> endpoints;
};

struct usage_error {
    std::string what;
    std::string command; // the subcommand whose usage applies, if known
};

// Throws usage_error.
options parse_args(int argc, char **argv);

// Parses one N=HOST:PORT; throws usage_error.
endpoint parse_endpoint(const std::string &s);

// The usage lines (of one subcommand, or of all when command is empty)
// and the full help text.
std::string usage_text(const std::string &command);
std::string help_text(const std::string &command);

#endif

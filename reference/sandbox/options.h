// The command line: what to run, in which root, with what bound into it.
#pragma once

#include <string>
#include <vector>

namespace sandbox
{

struct ReadOnlyBind {
    std::string host;  // a path of this machine
    std::string guest; // where it appears in the new root
};

struct Options {
    std::string root;
    std::string hostname = "localhost";
    std::vector<ReadOnlyBind> ro_binds;
    std::vector<std::string> env; // NAME=VALUE, the command's whole environment
    std::string chdir = "/";
    bool sysfs = false;
    std::vector<std::string> command;
};

extern const char usage[];

// Throws Failure naming the fault in the arguments.
Options parse_options(int argc, char **argv);

} // namespace sandbox

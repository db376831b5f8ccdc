/*
 * Turns the arguments into Options in one pass up to "--" and takes the rest as the command. Only
 * the form of each value is checked here; whether a path exists shows when the mounts are made.
 * The first fault ends the parse through fail, so a returned Options has a root and a command.
 */
#include "options.h"

#include "fail.h"

#include <cstring>

namespace sandbox
{

const char usage[] =
    "usage: sandbox --root DIR [--hostname NAME] [--ro-bind HOST:GUEST]...\n"
    "               [--setenv NAME=VALUE]... [--chdir DIR] [--sysfs]\n"
    "               -- COMMAND [ARG]...\n";

namespace
{

bool absolute(const std::string &path)
{
    return !path.empty() && path[0] == '/';
}

// Letters, digits and '_', not starting with a digit: "A1" passes, "1A" and "" do not.
bool env_name(const std::string &name)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (char c : name)
        if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9')))
            return false;
    return true;
}

bool host_name(const std::string &name)
{
    // 64 bytes is the longest host name Linux accepts.
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name)
        if (!(c == '-' || c == '.' || (c >= 'A' && c <= 'Z') ||
              (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

} // namespace

Options parse_options(int argc, char **argv)
{
    Options o;
    int i = 1;
    // Moves i onto the value, so the loop's own ++i then reaches the next option. The value is
    // taken whatever it looks like: "--root --sysfs" reads "--sysfs" as the directory, which then
    // fails as not absolute.
    auto value = [&](const char *option) -> std::string {
        if (i + 1 >= argc)
            fail(std::string(option) + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--root") {
            o.root = value("--root");
            if (!absolute(o.root))
                fail("--root needs an absolute path");
        } else if (a == "--hostname") {
            o.hostname = value("--hostname");
            if (!host_name(o.hostname))
                fail("--hostname needs 1 to 64 letters, digits, '.' or '-'");
        } else if (a == "--ro-bind") {
            std::string v = value("--ro-bind");
            // The first colon splits, so "/a:/b:c" binds /a to "/b:c", and a host path cannot
            // contain a colon.
            size_t colon = v.find(':');
            if (colon == std::string::npos)
                fail("--ro-bind needs HOST:GUEST");
            ReadOnlyBind b{v.substr(0, colon), v.substr(colon + 1)};
            if (!absolute(b.host) || !absolute(b.guest))
                fail("--ro-bind needs two absolute paths, HOST:GUEST");
            o.ro_binds.push_back(b);
        } else if (a == "--setenv") {
            std::string v = value("--setenv");
            // Split at the first '=': "A=b=c" sets A to "b=c", and "A=" is a valid empty value.
            size_t eq = v.find('=');
            if (eq == std::string::npos || !env_name(v.substr(0, eq)))
                fail("--setenv needs NAME=VALUE with a NAME of letters, "
                     "digits and '_'");
            o.env.push_back(v);
        } else if (a == "--chdir") {
            o.chdir = value("--chdir");
            if (!absolute(o.chdir))
                fail("--chdir needs an absolute path");
        } else if (a == "--sysfs") {
            o.sysfs = true;
        } else {
            fail("unknown argument '" + a + "'");
        }
    }
    // Copied untouched, even where a word looks like one of the options above.
    for (; i < argc; ++i)
        o.command.push_back(argv[i]);
    if (o.root.empty())
        fail("--root DIR is required");
    // Also reached when "--" itself is missing, since the loop then uses up every argument.
    if (o.command.empty())
        fail("no command given after --");
    return o;
}

} // namespace sandbox

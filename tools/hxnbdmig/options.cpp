/*
 * Turns argv into a checked options value and supplies the usage and help texts. parse_args lets
 * getopt_long collect the options first, then checks the command, the container id and the
 * combinations, and only then has parse_endpoint read the stored --endpoint values. Whatever is
 * wrong leaves as a thrown usage_error whose command field can be given to usage_text to choose
 * the matching usage lines. Apart from getopt's own globals no state outlives a call.
 */
#include "options.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <string_view>

namespace
{

// Every usage text ends in a newline; help_text adds one more to leave a blank line before the
// description.
const char QUERY_USAGE[] = "Usage: hxnbdmig [OPTIONS] query CTID [--json]\n";
const char MIGRATE_USAGE[] =
    "Usage: hxnbdmig [OPTIONS] migrate CTID --endpoint N=HOST:PORT ... "
    "[--remove-container] [--json]\n";
const char ALL_USAGE[] =
    "Usage: hxnbdmig [OPTIONS] query CTID [--json]\n"
    "       hxnbdmig [OPTIONS] migrate CTID --endpoint N=HOST:PORT ... "
    "[--remove-container] [--json]\n"
    "       hxnbdmig --help | --version\n";

// Goes only into the general help, where help_text follows it with a short list of the command
// options.
const char INTRO[] =
    "Migrates an OS container into the disks of a virtual machine that are\n"
    "reachable as NBD endpoints, through libhxnbdmig.\n"
    "\n"
    "Commands:\n"
    "  query CTID        Show the disks the virtual machine needs for\n"
    "                    container CTID: drive, size, space used on the\n"
    "                    source, space needed on the destination.\n"
    "  migrate CTID      Copy container CTID onto its NBD disks: query the\n"
    "                    disks, hand each its endpoint, transfer, complete.\n"
    "\n";

// The drive range is written out here, in MIGRATE_HELP and in the error of parse_endpoint, so a
// change of MAX_DISKS has to reach these texts as well.
const char QUERY_HELP[] =
    "Shows the disks the virtual machine needs for container CTID: drive\n"
    "(1 is the root disk, 2 to 5 the additional disks), size, space used\n"
    "on the source, space needed on the destination.\n"
    "\n"
    "  --json            Print the disks as one JSON document; on failure\n"
    "                    the run's events as JSON lines, then a result\n"
    "                    object whose \"error\" says why.\n"
    "\n";

const char MIGRATE_HELP[] =
    "Copies container CTID onto its NBD disks: queries the disks, hands\n"
    "each its endpoint, takes a snapshot, copies every disk (the additional\n"
    "disks in parallel with the root disk), removes the snapshot and\n"
    "completes. On a terminal each disk's copy has a progress bar.\n"
    "\n"
    "  --endpoint N=HOST:PORT\n"
    "                    NBD endpoint of drive N (1 is the root disk, 2 to 5\n"
    "                    the additional disks, as query shows them with\n"
    "                    their images). Every disk needs exactly one. An\n"
    "                    IPv6 address goes in brackets: 1=[::1]:10809.\n"
    "  --remove-container\n"
    "                    Remove the source container once the transfer has\n"
    "                    succeeded; a failed or interrupted run keeps it.\n"
    "  --json            Print the run as JSON lines on standard output:\n"
    "                    stages, log lines, copy progress, and a result.\n"
    "\n";

// Appended to each help text, whichever command it is for. An option added to LONG_OPTIONS needs
// its lines here, or in the command's own text when only one command takes it.
const char COMMON_HELP[] =
    "Options:\n"
    "  --library PATH    Load this file as libhxnbdmig instead of\n"
    "                    libhxnbdmig.so.0 as the dynamic loader finds it.\n"
    "  -q, --quiet       Print only errors and the verdict: no stages,\n"
    "                    progress lines or progress bars.\n"
    "  -v, --verbose     Also show the library function, source line and\n"
    "                    errno of every log line, and the copy programs'\n"
    "                    raw progress lines.\n"
    "  -h, --help        Show this help (after a command: its help).\n"
    "  --version         Show the command's and the library's version.\n"
    "\n"
    "Log lines go to standard error as they arrive. Results go to standard\n"
    "output. The library runs its programs from /usr/bin and\n"
    "/usr/share/libhxnbdmig, whatever the installation prefix.\n"
    "\n"
    "A run holds the lock /run/hxnbdmig/hxnbdmig-CTID.lock of its container.\n"
    "Before a migration's snapshot every endpoint must be an NBD disk that\n"
    "takes writes and holds its drive; the query shows what each needs.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the query or the migration failed (an endpoint refused included)\n"
    "  2  usage error\n"
    "  3  interrupted by SIGINT, SIGTERM or SIGHUP\n"
    "  4  the container is in use by another hxnbdmig run\n"
    "  5  the library could not be loaded\n";

// Values for options without a short form. They start above the range of a char, so they cannot
// collide with 'q', 'v' or 'h', and parse_args can tell from optopt < 256 that a short option was
// meant.
enum : int {
    OPT_LIBRARY = 256,
    OPT_JSON,
    OPT_ENDPOINT,
    OPT_REMOVE,
    OPT_VERSION,
};

// With a null flag pointer getopt_long returns the last column, so --quiet and -q reach the same
// case in parse_args. The zeroed row ends the table and must stay last.
const struct option LONG_OPTIONS[] = {
    {"library", required_argument, nullptr, OPT_LIBRARY},
    {"json", no_argument, nullptr, OPT_JSON},
    {"endpoint", required_argument, nullptr, OPT_ENDPOINT},
    {"remove-container", no_argument, nullptr, OPT_REMOVE},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

// Reads decimal digits only, no sign or blanks; leading zeros are accepted. False on empty input
// or a value above max, with v possibly half written. max must be at least 9, or max - d would
// wrap around.
bool parse_uint(std::string_view s, uint64_t max, uint64_t &v)
{
    // 20 digits is the length of the largest uint64_t.
    if (s.empty() || s.size() > 20)
        return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        uint64_t d = (uint64_t)(c - '0');
        // Tested before multiplying, so v cannot overflow. With max 65535 and v at 6553, a 5 gives
        // 6553 and passes, a 6 gives 6552 and is refused.
        if (v > (max - d) / 10)
            return false;
        v = v * 10 + d;
    }
    return true;
}

// Begins with a blank because bad_endpoint glues it straight onto the reason.
const char EXPECTED[] =
    " (expected N=HOST:PORT, or N=[IPV6]:PORT as in 1=[::1]:10809)";

// Only builds the error; the caller throws it. The command is fixed to migrate, the one command
// that takes --endpoint.
usage_error bad_endpoint(const std::string &s, const std::string &why)
{
    return usage_error{"--endpoint " + s + ": " + why + EXPECTED, "migrate"};
}

} // namespace

std::string endpoint::text() const
{
    return host + ":" + std::to_string(port);
}

endpoint parse_endpoint(const std::string &s)
{
    endpoint e;
    size_t eq = s.find('=');
    uint64_t v;
    // The npos test has to come first, since the substr relies on eq. A maximum of 9 already
    // refuses two-digit drives such as 12, and the comparison with MAX_DISKS refuses 6 to 9.
    if (eq == std::string::npos ||
        !parse_uint(std::string_view(s).substr(0, eq), 9, v) || v < 1 ||
        v > MAX_DISKS)
        throw usage_error{"--endpoint wants N=HOST:PORT with a drive N from "
                          "1 to 5, not '" +
                              s + "'",
                          "migrate"};
    // Stored now because v is used again for the port.
    e.drive = (unsigned)v;
    std::string hp = s.substr(eq + 1);
    std::string host, port;
    if (!hp.empty() && hp[0] == '[') {
        // For "[::1]:10809" close is 4: the address is "::1", the host "[::1]", and the port
        // starts at index 6.
        size_t close = hp.find(']');
        if (close == std::string::npos)
            throw bad_endpoint(s, "no ']' after the IPv6 address");
        std::string addr = hp.substr(1, close - 1);
        struct in6_addr a6;
        if (inet_pton(AF_INET6, addr.c_str(), &a6) != 1)
            throw bad_endpoint(s, "not an IPv6 address: '" + addr + "'");
        // Once this has passed, close + 2 is at most the size, so the substr for the port cannot
        // throw; "[::1]:" yields an empty port, which parse_uint refuses below.
        if (close + 1 >= hp.size() || hp[close + 1] != ':')
            throw bad_endpoint(s, "no :PORT after the IPv6 address");
        // The copy programs get "[::1]:10809" and take the brackets off.
        host = hp.substr(0, close + 1);
        port = hp.substr(close + 2);
    } else {
        // The last colon splits off the port, so a bare "::1:10809" leaves "::1" as host and is
        // caught by the colon test. colon == 0 is refused here, which keeps host[0] valid further
        // down.
        size_t colon = hp.rfind(':');
        if (colon == std::string::npos || colon == 0)
            throw bad_endpoint(s, "expected HOST:PORT after '='");
        host = hp.substr(0, colon);
        port = hp.substr(colon + 1);
        if (host.find(':') != std::string::npos)
            throw bad_endpoint(s, "an IPv6 address needs brackets");
        // Needs its own test, as the character check below allows '-' anywhere.
        if (host[0] == '-')
            throw bad_endpoint(s, "a host cannot begin with '-'");
        for (char c : host) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                      c == '_';
            if (!ok)
                throw bad_endpoint(s, "not a host name or address: '" + host +
                                          "'");
        }
    }
    // Both branches meet here. The limit of 65535 makes the cast to uint16_t lossless.
    if (!parse_uint(port, 65535, v) || v == 0)
        throw bad_endpoint(s, "a port from 1 to 65535 is needed");
    e.host = host;
    e.port = (uint16_t)v;
    return e;
}

options parse_args(int argc, char **argv)
{
    options o;
    bool saw_endpoint = false;
    std::vector<std::string> endpoint_args;

    // Keeps getopt from printing its own messages; errors are reported through usage_error alone.
    // Setting optind starts the scan at the first argument.
    opterr = 0;
    optind = 1;
    int c;
    // The leading ':' makes a missing value come back as ':' instead of '?', which gives it a
    // message of its own.
    while ((c = getopt_long(argc, argv, ":qvh", LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
        case 'q':
            o.quiet = true;
            break;
        case 'v':
            o.verbose = true;
            break;
        case 'h':
            o.help = true;
            break;
        case OPT_VERSION:
            o.version = true;
            break;
        case OPT_JSON:
            o.json = true;
            break;
        case OPT_REMOVE:
            o.remove_container = true;
            break;
        case OPT_LIBRARY:
            // An empty library means the default one, so an explicit empty path has to be refused
            // rather than stored.
            if (*optarg == '\0')
                throw usage_error{"--library needs a path", ""};
            o.library = optarg;
            break;
        case OPT_ENDPOINT:
            saw_endpoint = true;
            // Kept as text until the scan is over: a malformed endpoint then does not hide --help,
            // and query can refuse the option whatever its value is.
            endpoint_args.push_back(optarg);
            break;
        case ':':
            // optind already points past the option that lacks its value.
            throw usage_error{std::string(argv[optind - 1]) + " needs a value",
                              ""};
        default: {
            // A short option is named by optopt, a long one (also
            // "--json=x", a value where none belongs) by its argument.
            std::string bad = optopt > 0 && optopt < 256
                                  ? std::string("-") + (char)optopt
                                  : std::string(argv[optind - 1]);
            throw usage_error{"unknown option '" + bad + "'", ""};
        }
        }
    }
    // getopt_long moves the non-options behind the options, so what is left from optind on is the
    // command and its arguments, wherever the options stood.
    std::vector<std::string> positional(argv + optind, argv + argc);
    if (!positional.empty())
        o.command = positional[0];
    // Comes before the help test, so an unknown command is an error even with --help.
    if (!o.command.empty() && o.command != "query" && o.command != "migrate")
        throw usage_error{"unknown command '" + o.command + "'", ""};
    // Returned without further checks: command may be empty, ctid is still 0 and endpoints is
    // empty. Callers must look at help and version before using those.
    if (o.help || o.version)
        return o;

    if (o.command.empty())
        throw usage_error{"no command given", ""};
    if (positional.size() < 2)
        throw usage_error{o.command + " needs a container id", o.command};
    if (positional.size() > 2)
        throw usage_error{"unexpected argument '" + positional[2] + "'",
                          o.command};
    uint64_t id;
    // 0 passes parse_uint and is refused separately. The limit is the largest 32-bit value, so the
    // cast below keeps the number whole.
    if (!parse_uint(positional[1], 0xffffffffu, id) || id == 0)
        throw usage_error{"container id must be a number from 1 to "
                          "4294967295, not '" +
                              positional[1] + "'",
                          o.command};
    o.ctid = (unsigned)id;

    if (o.command == "query" && (saw_endpoint || o.remove_container))
        throw usage_error{"--endpoint and --remove-container belong to "
                          "migrate",
                          "query"};
    if (o.quiet && o.verbose)
        throw usage_error{"--quiet and --verbose exclude each other",
                          o.command};
    for (const auto &a : endpoint_args) {
        endpoint e = parse_endpoint(a);
        // Each drive is accepted once, so endpoints never grows beyond MAX_DISKS entries and this
        // nested search stays small. They keep the order of the command line, not that of the
        // drives.
        for (const auto &x : o.endpoints)
            if (x.drive == e.drive)
                throw usage_error{"drive " + std::to_string(e.drive) +
                                      " has two --endpoint options",
                                  "migrate"};
        o.endpoints.push_back(e);
    }
    // Only a complete lack of endpoints is caught here; nothing in this function knows how many
    // disks the container needs.
    if (o.command == "migrate" && o.endpoints.empty())
        throw usage_error{"migrate needs an --endpoint for every disk",
                          "migrate"};
    return o;
}

// Any text other than the two commands, the empty one included, gets the usage of all commands.
std::string usage_text(const std::string &command)
{
    if (command == "query")
        return QUERY_USAGE;
    if (command == "migrate")
        return MIGRATE_USAGE;
    return ALL_USAGE;
}

// Order of the parts: usage, the command's description or the general introduction, then the
// common options.
std::string help_text(const std::string &command)
{
    std::string s = usage_text(command) + "\n";
    if (command == "query")
        s += QUERY_HELP;
    else if (command == "migrate")
        s += MIGRATE_HELP;
    else
        s += std::string(INTRO) +
             "  --json            (query, migrate) Machine-readable output.\n"
             "  --endpoint N=HOST:PORT, --remove-container\n"
             "                    (migrate) See 'hxnbdmig migrate --help'.\n"
             "\n";
    return s + COMMON_HELP;
}

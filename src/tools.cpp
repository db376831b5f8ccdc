// Command lines of the external programs.

#include "tools.h"

#include <stdio.h>
#include <stdlib.h>

// Builds null-terminated argument vectors inside a tool_cmd that the caller owns. Each builder
// first prints the numbers into the struct's own buffers, and for the copy programs the endpoint
// into heap memory, then points argv at them and at the caller's strings. The struct and those
// strings must therefore outlive every use of argv.
const char *const tool_envp[] = {
    "PATH=/usr/local/sbin:/usr/local/bin:/sbin:/bin:/usr/sbin:/usr/bin:/root/"
    "bin",
    nullptr,
};

tool_cmd::tool_cmd() : argv{}, ctid{}, kib{}, endpoint(nullptr) {}

tool_cmd::~tool_cmd()
{
    free(endpoint);
}

namespace
{

void set_ctid(tool_cmd *c, unsigned int ctid)
{
    snprintf(c->ctid, sizeof c->ctid, "%u", ctid);
}

void set_kib(tool_cmd *c, uint64_t kib)
{
    // The largest 64-bit value has 20 digits, which fit with their NUL.
    snprintf(c->kib, sizeof c->kib, "%llu", (unsigned long long)kib);
}

// Measures the text with a first snprintf, then allocates that length plus the NUL: "host:80"
// gives n = 7 and 8 bytes. The old pointer is cleared right after its free, so a failure leaves
// null for the destructor.
bool set_endpoint(tool_cmd *c, const char *ip, uint16_t port)
{
    free(c->endpoint);
    c->endpoint = nullptr;
    int n = snprintf(nullptr, 0, "%s:%i", ip, (int)port);
    if (n < 0)
        return false;
    c->endpoint = static_cast<char *>(malloc((size_t)n + 1));
    if (c->endpoint == nullptr)
        return false;
    snprintf(c->endpoint, (size_t)n + 1, "%s:%i", ip, (int)port);
    return true;
}

} // namespace

void cmd_disksizer(tool_cmd *c, unsigned int ctid, bool multidisk)
{
    set_ctid(c, ctid);
    int i = 0;
    c->argv[i++] = TOOL_DISKSIZER;
    c->argv[i++] = c->ctid;
    c->argv[i++] = multidisk ? "--multidisk" : "--disk";
    c->argv[i] = nullptr;
}

void cmd_snapshot(tool_cmd *c, const char *snap, unsigned int ctid, bool remove)
{
    set_ctid(c, ctid);
    int i = 0;
    c->argv[i++] = TOOL_SNAPSHOT;
    if (remove)
        c->argv[i++] = "-r";
    c->argv[i++] = snap;
    c->argv[i++] = c->ctid;
    c->argv[i] = nullptr;
}

namespace
{

// PROGRAM -d 1 --size KIB [--uuid UUID] --snapuuid SNAP CTID HOST:PORT,
// the command line of both copy programs.
bool copy_cmd(tool_cmd *c, const char *program, uint64_t kib, const char *uuid,
              const char *snap, unsigned int ctid, const char *ip,
              uint16_t port)
{
    set_ctid(c, ctid);
    set_kib(c, kib);
    // The one step that can fail comes before argv is filled.
    if (!set_endpoint(c, ip, port))
        return false;
    int i = 0;
    c->argv[i++] = program;
    c->argv[i++] = "-d";
    c->argv[i++] = "1";
    c->argv[i++] = "--size";
    c->argv[i++] = c->kib;
    if (uuid != nullptr) {
        c->argv[i++] = "--uuid";
        c->argv[i++] = uuid;
    }
    c->argv[i++] = "--snapuuid";
    c->argv[i++] = snap;
    c->argv[i++] = c->ctid;
    c->argv[i++] = c->endpoint;
    // With a uuid this is index 11 of 16, without one index 9.
    c->argv[i] = nullptr;
    return true;
}

} // namespace

bool cmd_xfer_multidisk(tool_cmd *c, uint64_t kib, const char *uuid,
                        const char *snap, unsigned int ctid, const char *ip,
                        uint16_t port)
{
    return copy_cmd(c, TOOL_XFER_MULTIDISK, kib, uuid, snap, ctid, ip, port);
}

bool cmd_xfer(tool_cmd *c, uint64_t kib, const char *snap, unsigned int ctid,
              const char *ip, uint16_t port)
{
    // The null uuid leaves out both "--uuid" and its value.
    return copy_cmd(c, TOOL_XFER, kib, nullptr, snap, ctid, ip, port);
}

void cmd_dropsrc(tool_cmd *c, unsigned int ctid)
{
    set_ctid(c, ctid);
    int i = 0;
    c->argv[i++] = TOOL_DROPSRC;
    c->argv[i++] = c->ctid;
    c->argv[i] = nullptr;
}

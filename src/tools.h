// The external programs that do the work of a migration: their fixed
// paths, their command lines and the one environment they all get.
// Nothing else in the library spells a path or an argument.
#ifndef HXNBDMIG_TOOLS_H
#define HXNBDMIG_TOOLS_H

#include <stdint.h>

#define TOOL_DISKSIZER "/usr/bin/disksizer"
#define TOOL_SNAPSHOT "/usr/share/libhxnbdmig/xfer_snapshot"
#define TOOL_XFER_MULTIDISK "/usr/share/libhxnbdmig/xfer_multidisk"
#define TOOL_XFER "/usr/share/libhxnbdmig/xfer"
#define TOOL_DROPSRC "/usr/share/libhxnbdmig/dropsrc"

// The kernel's source of fresh random UUIDs, read once per transfer.
#define KERNEL_UUID_FILE "/proc/sys/kernel/random/uuid"

// The whole environment of every program.
extern const char *const tool_envp[];

// A command vector with the text of its arguments.  The vector holds only
// separate elements: no shell ever sees them.
struct tool_cmd {
    const char *argv[16];
    char ctid[16];  // container id, "%u"
    char kib[24];   // size in KiB, "%llu"
    char *endpoint; // "%s:%i" of ip_addr and port, heap

    tool_cmd();
    ~tool_cmd();
    tool_cmd(const tool_cmd &) = delete;
    tool_cmd &operator=(const tool_cmd &) = delete;
};

void cmd_disksizer(tool_cmd *c, unsigned int ctid, bool multidisk);
void cmd_snapshot(tool_cmd *c, const char *snap, unsigned int ctid,
                  bool remove);
// These two return false when the endpoint text cannot be allocated.
bool cmd_xfer_multidisk(tool_cmd *c, uint64_t kib, const char *uuid,
                        const char *snap, unsigned int ctid, const char *ip,
                        uint16_t port);
bool cmd_xfer(tool_cmd *c, uint64_t kib, const char *snap, unsigned int ctid,
              const char *ip, uint16_t port);
void cmd_dropsrc(tool_cmd *c, unsigned int ctid);

#endif // HXNBDMIG_TOOLS_H

// The six entry points of libhxnbdmig, bound at run time with dlopen and
// dlsym as a migration host binds them. One list, used by the host
// command, the test host and the benchmark host.
#ifndef HXNBDMIG_BINDING_H
#define HXNBDMIG_BINDING_H

#include "libhxnbdmig.h"

#include <dlfcn.h>

// X(member, exported name), in the order of the public header.
#define HXNBDMIG_ENTRY_POINTS(X)                                               \
    X(init, hxNbdMigInit)                                                      \
    X(query, hxNbdMigQueryDiskInfo)                                            \
    X(transfer, hxNbdMigTransfer)                                              \
    X(complete, hxNbdMigComplete)                                              \
    X(release, hxNbdMigRelease)                                                \
    X(support_formatted, hxNbdMigSupportFormatted)

struct hxnbdmig_binding {
#define HXNBDMIG_MEMBER(member, name) decltype(&name) member = nullptr;
    HXNBDMIG_ENTRY_POINTS(HXNBDMIG_MEMBER)
#undef HXNBDMIG_MEMBER
};

// Fills b from an open handle. Returns null when every entry point was
// found, otherwise the name of the first missing one (b is then partly
// filled and must not be used).
inline const char *hxnbdmig_bind(void *handle, hxnbdmig_binding &b)
{
#define HXNBDMIG_BIND(member, name)                                            \
    b.member = reinterpret_cast<decltype(&name)>(dlsym(handle, #name));        \
    if (b.member == nullptr)                                                   \
        return #name;
    HXNBDMIG_ENTRY_POINTS(HXNBDMIG_BIND)
#undef HXNBDMIG_BIND
    return nullptr;
}

#endif

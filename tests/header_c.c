/* The public header compiles as C, with the same layout as in C++. */
#include "libhxnbdmig.h"

#include <stddef.h>

_Static_assert(sizeof(BOOL) == 4, "BOOL is an int");
_Static_assert(sizeof(HXNBD_MIG_MSG_TYPE) == 4, "severity is 4 bytes");
_Static_assert(sizeof(HXNBD_MIG_STAGE) == 4, "stage is 4 bytes");
_Static_assert(offsetof(struct __HXNBD_MIG_DISK_INFO, drive) == 0, "drive");
_Static_assert(offsetof(struct __HXNBD_MIG_DISK_INFO, size) == 8, "size");
_Static_assert(offsetof(struct __HXNBD_MIG_DISK_INFO, srcUsed) == 16,
               "srcUsed");
_Static_assert(offsetof(struct __HXNBD_MIG_DISK_INFO, dstUsed) == 24,
               "dstUsed");
_Static_assert(offsetof(struct __HXNBD_MIG_DISK_INFO, image) == 32, "image");
_Static_assert(offsetof(struct __HXNBD_MIG_DISK_INFO, ip_addr) == 40,
               "ip_addr");
_Static_assert(offsetof(struct __HXNBD_MIG_DISK_INFO, port) == 48, "port");
_Static_assert(sizeof(struct __HXNBD_MIG_DISK_INFO) == 56, "record size");
_Static_assert(HxNbdMsgError == 3 && HxNbdInstallPackages == 13, "values");

/* The entry points have the types a C host expects. */
typedef BOOL (*init_fn)(unsigned int, HXNBD_MIG_LOG_FN, HXNBD_MIG_PROGRESS_FN,
                        void *, PHXNBD_MIG_CTX *);
typedef void (*release_fn)(PHXNBD_MIG_CTX, int);
_Static_assert(__builtin_types_compatible_p(__typeof__(&hxNbdMigInit), init_fn),
               "hxNbdMigInit");
_Static_assert(__builtin_types_compatible_p(__typeof__(&hxNbdMigRelease),
                                            release_fn),
               "hxNbdMigRelease");

size_t c_header_disk_info_size(void)
{
    return sizeof(HXNBD_MIG_DISK_INFO);
}

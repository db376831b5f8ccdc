// Many whole migrations in one process: after every hundred, the
// descriptors, the children and the heap in use are what they were.

#include "robust.h"

#include <malloc.h>
#include <unistd.h>

#ifndef HXNBDMIG_SOAK_COUNT
#define HXNBDMIG_SOAK_COUNT 200
#endif

namespace
{

struct snapshot {
    int fds, children;
    size_t heap;
};

// The heap first: blocks freed into the allocator's per-thread caches
// still count as in use, and counting the processes frees blocks whose
// sizes depend on how many there are on the machine.
snapshot take()
{
    snapshot s;
    s.heap = mallinfo2().uordblks;
    s.fds = count_open_fds();
    s.children = count_children();
    return s;
}

} // namespace

TEST_F(RobustTest, SoakOfWholeMigrationsLeavesNothingBehind)
{
    migration_programs();
    // Started first: a thread's own blocks come from the heap.
    watchdog w(1800);
    for (unsigned int i = 0; i < 5; i++) // the host's own buffers settle
        ASSERT_TRUE(migrate(1 + i).ok());
    ftruncate(rec.fd, 0);
    unlink(file("exec.log").c_str());
    const long rss = rss_kib();
    snapshot start{};
    int failures = 0;
    for (unsigned int i = 1; i <= HXNBDMIG_SOAK_COUNT; i++) {
        outcome o = migrate(1000 + i);
        if (!o.ok() || o.disks != 3u)
            failures++;
        ftruncate(rec.fd, 0);
        unlink(file("exec.log").c_str());
        // The reference is taken once the loop itself has run: what the
        // first pass leaves in the allocator's caches stays the same after.
        if (i == 1) {
            (void)take();
            start = take();
        } else if (i % 100 == 0 || i == HXNBDMIG_SOAK_COUNT) {
            snapshot now = take();
            ASSERT_EQ(failures, 0) << "after " << i << " migrations";
            ASSERT_EQ(now.fds, start.fds) << "after " << i << " migrations";
            ASSERT_EQ(now.children, 0) << "after " << i << " migrations";
            ASSERT_EQ(now.heap, start.heap) << "after " << i << " migrations";
        }
    }
    EXPECT_EQ(start.children, 0);
    EXPECT_FALSE(w.fired());
    printf("%d whole migrations with two additional disks: descriptors %d, "
           "children 0, heap in use %zu bytes throughout; RSS %ld KiB -> %ld "
           "KiB\n",
           HXNBDMIG_SOAK_COUNT, start.fds, start.heap, rss, rss_kib());
}

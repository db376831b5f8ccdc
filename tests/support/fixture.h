// The common fixture of the host tests: a directory of its own holding the
// fixture programs at the library's fixed paths, the host's record file
// and the log of every program the library executed.
#ifndef HXNBDMIG_TEST_FIXTURE_H
#define HXNBDMIG_TEST_FIXTURE_H

#include "host.h"
#include "shim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#define DISKSIZER "/usr/bin/disksizer"
#define SNAPSHOT "/usr/share/libhxnbdmig/xfer_snapshot"
#define XFER "/usr/share/libhxnbdmig/xfer"
#define XFER_MULTIDISK "/usr/share/libhxnbdmig/xfer_multidisk"
#define DROPSRC "/usr/share/libhxnbdmig/dropsrc"
#define TOOL_PATH_ENV                                                          \
    "PATH=/usr/local/sbin:/usr/local/bin:/sbin:/bin:/usr/sbin:/usr/bin:/root/" \
    "bin"

class MigrationTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // Path of a file in the test's directory.
    std::string file(const std::string &name) const;
    // Writes the program run for FIXED (a fixed path) as an sh script.
    void program(const std::string &fixed, const std::string &body);
    // The calculator prints the files disk.out and multidisk.out of the
    // test's directory; the scripts succeed silently.
    void standard_programs(const std::string &disk = "disksizer: 1:2:3\n",
                           const std::string &multidisk = "");

    PHXNBD_MIG_CTX init(unsigned int id = 101);
    // Init and a query that must succeed.
    PHXNBD_MIG_CTX queried(unsigned int id, PHXNBD_MIG_DISK_INFO *info,
                           unsigned int *n);
    // Points every record at an endpoint.
    static void set_endpoints(PHXNBD_MIG_DISK_INFO info, unsigned int n,
                              const char *ip = "127.0.0.1");

    std::vector<record> records() const;
    std::vector<record> logs() const;       // log records only
    std::vector<int> stages() const;        // progress stages in order
    std::vector<std::string> texts() const; // log texts in order
    std::vector<exec_record> execs() const;
    // The first log record with this exact text, or null.
    const record *find(const std::vector<record> &rs,
                       const std::string &text) const;
    bool logged(const std::string &text) const;

    // Runs BODY as the removal program of a release with removal and
    // returns the records between "Removing container..." and "migration
    // context released".
    std::vector<record> removal(const std::string &body);
    std::vector<record> between_removal_and_release() const;
    // Log texts, and progress reports as "stage N", in order.
    static std::vector<std::string> texts_of(const std::vector<record> &rs);

    std::string dir;
    recorder rec{-1};
    int fds_before = 0;
};

// The message text as the host sees it for container 101.
std::string msg(const std::string &text, unsigned int id = 101);

#endif

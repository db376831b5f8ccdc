#include "fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

void MigrationTest::SetUp()
{
    (void)lib();
    // Counted after lib() has loaded the library but before host.log is opened, so a later count
    // includes rec.fd while that is open.
    fds_before = count_open_fds();
    const char *tmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/hxnbdmig-test-XXXXXX";
    // mkdtemp() overwrites the X characters in place, so it needs a writable, NUL-terminated copy.
    // dir is set only on success, and TearDown() skips removal while it is empty.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir = buf.data();
    std::filesystem::create_directories(dir + "/usr/bin");
    std::filesystem::create_directories(dir + "/usr/share/libhxnbdmig");
    shim_set_root(dir.c_str());
    shim_set_exec_log(file("exec.log").c_str());
    rec.fd = open(file("host.log").c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(rec.fd, 0);
}

void MigrationTest::TearDown()
{
    // Pending faults go first, so none carries over into the next test. The reset leaves the uuid
    // redirection alone, hence the separate call.
    shim_reset();
    shim_set_uuid_file(nullptr);
    if (rec.fd >= 0)
        close(rec.fd);
    std::error_code ec;
    if (!dir.empty() && getenv("HXNBDMIG_KEEP_TEST_DIRS") == nullptr)
        std::filesystem::remove_all(dir, ec);
}

std::string MigrationTest::file(const std::string &name) const
{
    return dir + "/" + name;
}

void MigrationTest::program(const std::string &fixed, const std::string &body)
{
    // Joining dir and the fixed path gives the same name the shim builds at execve. The script
    // needs the execute bits to be started.
    write_file(dir + fixed, "#!/bin/sh\n" + body + "\n", 0755);
}

void MigrationTest::standard_programs(const std::string &disk,
                                      const std::string &multidisk)
{
    write_file(file("disk.out"), disk);
    write_file(file("multidisk.out"), multidisk);
    // The script's second argument selects the output. The text sits in files, so it needs no
    // shell quoting.
    program(DISKSIZER, "case \"$2\" in\n"
                       "--disk) cat '" +
                           file("disk.out") +
                           "' ;;\n"
                           "--multidisk) cat '" +
                           file("multidisk.out") +
                           "' ;;\n"
                           "*) exit 9 ;;\n"
                           "esac");
    program(SNAPSHOT, "exit 0");
    program(XFER, "exit 0");
    program(XFER_MULTIDISK, "exit 0");
    program(DROPSRC, "exit 0");
}

PHXNBD_MIG_CTX MigrationTest::init(unsigned int id)
{
    PHXNBD_MIG_CTX ctx = nullptr;
    // The address of rec is the callbacks' cookie, so the fixture must outlive the context. A
    // failed expectation does not stop the test, and ctx may then still be null.
    EXPECT_EQ(lib().init(id, record_log, record_progress, &rec, &ctx), 1);
    return ctx;
}

PHXNBD_MIG_CTX MigrationTest::queried(unsigned int id,
                                      PHXNBD_MIG_DISK_INFO *info,
                                      unsigned int *n)
{
    PHXNBD_MIG_CTX ctx = init(id);
    EXPECT_EQ(lib().query(ctx, info, n), 1);
    return ctx;
}

void MigrationTest::set_endpoints(PHXNBD_MIG_DISK_INFO info, unsigned int n,
                                  const char *ip)
{
    for (unsigned int i = 0; i < n; i++) {
        info[i].ip_addr = ip;
        // Ports count up from 10809, so three disks get 10809, 10810 and 10811.
        info[i].port = (uint16_t)(10809 + i);
    }
}

std::vector<record> MigrationTest::records() const
{
    return read_records(file("host.log"));
}

std::vector<record> MigrationTest::logs() const
{
    std::vector<record> out;
    for (const record &r : records())
        if (r.kind == 'L')
            out.push_back(r);
    return out;
}

std::vector<int> MigrationTest::stages() const
{
    std::vector<int> out;
    for (const record &r : records())
        if (r.kind == 'P')
            out.push_back(r.severity);
    return out;
}

std::vector<std::string> MigrationTest::texts() const
{
    std::vector<std::string> out;
    for (const record &r : logs())
        out.push_back(r.text);
    return out;
}

std::vector<exec_record> MigrationTest::execs() const
{
    return read_execs(file("exec.log"));
}

const record *MigrationTest::find(const std::vector<record> &rs,
                                  const std::string &text) const
{
    // The result points into rs, so the caller must keep that vector alive and unchanged while
    // using it.
    for (const record &r : rs)
        if (r.kind == 'L' && r.text == text)
            return &r;
    return nullptr;
}

bool MigrationTest::logged(const std::string &text) const
{
    for (const record &r : logs())
        if (r.text == text)
            return true;
    return false;
}

std::vector<record> MigrationTest::removal(const std::string &body)
{
    standard_programs();
    // Replaces the silent script that standard_programs() has just written, so the order matters.
    program(DROPSRC, body);
    PHXNBD_MIG_CTX ctx = init();
    lib().release(ctx, 1);
    return between_removal_and_release();
}

std::vector<record> MigrationTest::between_removal_and_release() const
{
    // Both markers carry the default id 101 and are left out. Without the first the result is
    // empty; without the second it runs to the last record.
    std::vector<record> out;
    bool in = false;
    for (const record &r : records()) {
        if (r.kind == 'L' && r.text == msg("Removing container...")) {
            in = true;
            continue;
        }
        if (r.kind == 'L' && r.text == msg("migration context released"))
            break;
        if (in)
            out.push_back(r);
    }
    return out;
}

std::vector<std::string> MigrationTest::texts_of(const std::vector<record> &rs)
{
    std::vector<std::string> out;
    for (const record &r : rs)
        out.push_back(r.kind == 'L' ? r.text
                                    : "stage " + std::to_string(r.severity));
    return out;
}

std::string msg(const std::string &text, unsigned int id)
{
    return "nbdmig[" + std::to_string(id) + "] " + text;
}

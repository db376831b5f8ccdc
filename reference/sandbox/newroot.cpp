/*
 * Builds the guest's root and moves the calling process into it. Mounts are made or cloned
 * detached, held as descriptors, and attached once their mount point is open. Whatever comes from
 * host paths is cloned before the pivot, because those paths are gone after it; later targets are
 * resolved inside the new root. The device numbers of the fresh /dev and /run are recorded as each
 * is mounted, and only there may missing mount points be created, so the order of the mounts
 * decides what can be made where.
 */
#include "newroot.h"

#include "fail.h"
#include "fd.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace sandbox
{

namespace
{

// The copy belongs to no mount tree until attach or move_mount places it; if the descriptor is
// closed before that, the copy goes away with it. Without RECURSIVE, mounts below PATH are left
// out.
Fd clone_mount(const std::string &path, bool recursive)
{
    Fd fd(open_tree(AT_FDCWD, path.c_str(),
                    OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC |
                        (recursive ? AT_RECURSIVE : 0)));
    if (!fd)
        fail_errno("cannot clone the mount at " + path);
    return fd;
}

// Attributes are only added, since attr_clr stays zero. USERNS is -1 for no id mapping. An idmap
// can be set only on a mount that was never attached, so this must come before move_mount.
void set_attributes(int mount, uint64_t attributes, int userns, bool recursive,
                    const std::string &what)
{
    struct mount_attr attr = {};
    attr.attr_set = attributes;
    if (userns >= 0) {
        attr.attr_set |= MOUNT_ATTR_IDMAP;
        attr.userns_fd = static_cast<uint64_t>(userns);
    }
    if (mount_setattr(mount, "", AT_EMPTY_PATH | (recursive ? AT_RECURSIVE : 0),
                      &attr, sizeof attr) < 0)
        fail_errno("cannot set the mount attributes of " + what);
}

// A new file system of TYPE, detached; options without a value are flags.
Fd new_mount(const char *type,
             const std::vector<std::pair<const char *, std::string>> &options,
             uint64_t attributes)
{
    std::string what = std::string("a new ") + type;
    Fd fs(fsopen(type, FSOPEN_CLOEXEC));
    if (!fs)
        fail_errno("cannot create " + what);
    // For these file systems the source is just the name shown in the mount tables, so a failure
    // here does not stop the mount.
    fsconfig(fs.get(), FSCONFIG_SET_STRING, "source", type, 0);
    for (const auto &[key, value] : options) {
        // {"newinstance", ""} is set as a flag, {"mode", "0620"} as a key with a string.
        int r = value.empty()
                    ? fsconfig(fs.get(), FSCONFIG_SET_FLAG, key, nullptr, 0)
                    : fsconfig(fs.get(), FSCONFIG_SET_STRING, key,
                               value.c_str(), 0);
        if (r < 0)
            fail_errno("cannot set " + std::string(key) + " on " + what);
    }
    // The options take effect here, when the superblock is made, so all of them must be set
    // before.
    if (fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) < 0)
        fail_errno("cannot create " + what);
    Fd mount(fsmount(fs.get(), FSMOUNT_CLOEXEC, attributes));
    if (!mount)
        fail_errno("cannot mount " + what);
    return mount;
}

// Both paths are empty, so both ends are named by descriptor and no path is looked up again. The
// mount stays after the caller closes MOUNT.
void attach(int mount, int target, const std::string &where)
{
    if (move_mount(mount, "", target, "",
                   MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) < 0)
        fail_errno("cannot mount on " + where);
}

// PATH of the new root, every link on the way followed as inside it, the
// last component itself never: a directory (or a regular file) there.
int resolve(int root, const std::string &path, bool directory)
{
    struct open_how how = {};
    how.flags = O_PATH | O_CLOEXEC | O_NOFOLLOW | (directory ? O_DIRECTORY : 0);
    // An absolute link or a ".." in the caller's tree is taken relative to ROOT, so it cannot lead
    // out of it; links such as those in /proc/self/fd are refused.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    int fd;
    // The kernel answers EAGAIN when a rename or mount elsewhere races with the lookup of a "..".
    // Any other error is left in errno, which mount_point reads.
    do
        fd = static_cast<int>(
            syscall(SYS_openat2, root, path.c_str(), &how, sizeof how));
    while (fd < 0 && errno == EAGAIN);
    return fd;
}

struct Target {
    // Borrowed: the Fd in enter_new_root must outlive this.
    int root;
    std::vector<dev_t> own; // file systems the sandbox made, where it may
                            // create the mount points it needs
    uid_t owner;            // the guest's root, who owns what it makes there
};

// "/run/systemd" gives "/run", and "/run" gives "/". PATH must contain a slash, which
// parse_options ensures for binds.
std::string parent_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The mount point PATH, made if it is missing on one of the sandbox's own
// file systems; anywhere else it must exist in the tree.
Fd mount_point(const Target &t, const std::string &path, bool directory)
{
    Fd fd(resolve(t.root, path, directory));
    if (fd)
        return fd;
    // Something of the wrong kind is in the way; it is reported and never replaced.
    if (errno == ENOTDIR || errno == ELOOP)
        fail("the new root's " + path + " is not " +
             (directory ? "a directory" : "a file"));
    // "/" is its own parent, so without this test the recursion below would not end.
    if (errno != ENOENT || path == "/")
        fail_errno("cannot open the new root's " + path);
    // Missing parents are made first. For /run/a/b with only /run present, the inner call makes
    // /run/a and this one then makes b in it.
    Fd parent = mount_point(t, parent_of(path), true);
    struct stat st;
    if (fstat(parent.get(), &st) < 0)
        fail_errno("cannot examine the new root's " + parent_of(path));
    // The parent's device decides. A directory just made on /run has /run's device and passes; one
    // in the caller's tree does not, so that tree never gains entries.
    bool own = false;
    for (dev_t d : t.own)
        own = own || d == st.st_dev;
    if (!own)
        fail("the new root has no " + path);
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (directory) {
        // An entry that appeared meanwhile is accepted here; the resolve below still checks that
        // it is a directory.
        if (mkdirat(parent.get(), name.c_str(), 0755) < 0 && errno != EEXIST)
            fail_errno("cannot create the new root's " + path);
    } else {
        Fd f(openat(parent.get(), name.c_str(),
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!f)
            fail_errno("cannot create the new root's " + path);
    }
    // Opened again through resolve, so a new mount point passes the same checks as one that was
    // already there.
    fd.reset(resolve(t.root, path, directory));
    if (!fd)
        fail_errno("cannot open the new root's " + path);
    // Made by the host's root, it would belong to nobody in the guest: a
    // directory on the way to a mount point (/run/systemd) is the guest's
    // own, where its packages make what they need (/run/systemd/resolve).
    if (fchownat(fd.get(), "", t.owner, t.owner, AT_EMPTY_PATH) < 0)
        fail_errno("cannot give the new root's " + path + " to its root");
    return fd;
}

// FD must have been opened after the mount was attached, or this is the device of the directory
// underneath.
dev_t device_of(int fd, const std::string &what)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        fail_errno("cannot examine " + what);
    return st.st_dev;
}

// enter_new_root clones the nodes in this order and populate_dev pairs them by index, so both
// depend on it.
const char *const device_nodes[] = {"null",   "zero",    "full",
                                    "random", "urandom", "tty"};

// DEV must be a new, empty tmpfs: each name is created here, and one that exists already is an
// error.
void populate_dev(int dev, const std::vector<Fd> &nodes, uid_t base)
{
    for (size_t i = 0; i < nodes.size(); ++i) {
        const char *name = device_nodes[i];
        // An empty file is enough to mount a device on; its mode is hidden by the node's own.
        Fd f(openat(dev, name,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600));
        if (!f)
            fail_errno(std::string("cannot create /dev/") + name);
        if (move_mount(nodes[i].get(), "", dev, name, MOVE_MOUNT_F_EMPTY_PATH) <
            0)
            fail_errno(std::string("cannot bind /dev/") + name);
    }
    // The targets are not looked up now but when the guest follows them, in its own /proc. The
    // relative ptmx leads to the devpts mounted below, not to the host's.
    const std::pair<const char *, const char *> links[] = {
        {"fd", "/proc/self/fd"},
        {"stdin", "/proc/self/fd/0"},
        {"stdout", "/proc/self/fd/1"},
        {"stderr", "/proc/self/fd/2"},
        {"ptmx", "pts/ptmx"}};
    for (const auto &[name, to] : links)
        if (symlinkat(to, dev, name) < 0)
            fail_errno(std::string("cannot create /dev/") + name);
    for (const char *name : {"pts", "shm"}) {
        if (mkdirat(dev, name, 0755) < 0)
            fail_errno(std::string("cannot create /dev/") + name);
    }
    Fd pts(openat(dev, "pts", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd shm(openat(dev, "shm", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!pts || !shm)
        fail_errno("cannot open /dev/pts or /dev/shm");
    // The option takes a host id: with a base of 100000, group 100005 is gid 5 in the guest.
    std::string tty = std::to_string(base + 5);
    attach(new_mount("devpts",
                     {{"newinstance", ""},
                      {"ptmxmode", "0666"},
                      {"mode", "0620"},
                      {"gid", tty}},
                     MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC)
               .get(),
           pts.get(), "/dev/pts");
    // This tmpfs is not idmapped, so the guest's root has to be given by its host id.
    std::string id = std::to_string(base);
    attach(new_mount("tmpfs", {{"mode", "1777"}, {"uid", id}, {"gid", id}},
                     MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV)
               .get(),
           shm.get(), "/dev/shm");
}

} // namespace

// The caller must already be in a mount namespace of its own: the pivot and the detaching below
// act on the namespace it is in.
void enter_new_root(const Options &o, uid_t base, int userns)
{
    // Nothing done here reaches the host's mount namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        fail_errno("cannot make the mounts private");

    // Everything taken from the host is taken while its tree is there.
    std::vector<Fd> binds;
    // Runs parallel to binds and o.ro_binds. The kind is needed later, as a directory can only be
    // mounted on a directory and a file on a file.
    std::vector<bool> bind_is_dir;
    for (const auto &b : o.ro_binds) {
        Fd m = clone_mount(b.host, false);
        set_attributes(m.get(),
                       MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV,
                       -1, false, b.host);
        struct stat st;
        // Asked of the clone and not of the path, so the answer is about the very object that will
        // be mounted.
        if (fstat(m.get(), &st) < 0)
            fail_errno("cannot examine " + b.host);
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            fail(b.host + " is neither a directory nor a regular file");
        bind_is_dir.push_back(S_ISDIR(st.st_mode));
        binds.push_back(std::move(m));
    }
    std::vector<Fd> nodes;
    for (const char *name : device_nodes) {
        std::string path = std::string("/dev/") + name;
        Fd m = clone_mount(path, false);
        // NODEV is left out on purpose: with it the guest could not open these devices. The tmpfs
        // they are mounted on has it, but each bind is a mount with its own attributes.
        set_attributes(m.get(), MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC, -1,
                       false, path);
        nodes.push_back(std::move(m));
    }
    Fd tree = clone_mount(o.root, true);
    set_attributes(tree.get(), MOUNT_ATTR_NODEV | MOUNT_ATTR_NOSUID, userns,
                   true, o.root);
    // pivot_root needs a mount point as the new root, so the clone is mounted over the directory
    // it came from. The chdir must follow, or "." would be the directory underneath.
    if (move_mount(tree.get(), "", AT_FDCWD, o.root.c_str(),
                   MOVE_MOUNT_F_EMPTY_PATH) < 0)
        fail_errno("cannot mount the idmapped tree on " + o.root);
    tree.reset();

    // The host's tree, stacked on the new root by pivot_root, is detached.
    if (chdir(o.root.c_str()) < 0)
        fail_errno("cannot enter " + o.root);
    if (syscall(SYS_pivot_root, ".", ".") < 0)
        fail_errno("cannot pivot into " + o.root);
    // The old root now lies on top of the new one, so "." here names the old one. It is still in
    // use and has mounts below it, so a plain unmount would fail as busy.
    if (umount2(".", MNT_DETACH) < 0)
        fail_errno("cannot detach the host's tree");
    if (chdir("/") < 0)
        fail_errno("cannot enter the new root");

    Fd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        fail_errno("cannot open the new root");
    // No file system is the sandbox's own yet, so /proc and /dev, and later /run and /sys, must
    // exist in the caller's tree.
    Target t{root.get(), {}, base};
    std::string id = std::to_string(base);

    // A proc shows the pid namespace of the process that mounts it, here the sandbox's first.
    attach(new_mount("proc", {},
                     MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC)
               .get(),
           mount_point(t, "/proc", true).get(), "/proc");

    attach(new_mount("tmpfs",
                     {{"mode", "0755"},
                      {"uid", id},
                      {"gid", id},
                      {"size", "1m"},
                      {"nr_inodes", "1024"}},
                     MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC)
               .get(),
           mount_point(t, "/dev", true).get(), "/dev");
    // Looked up again after the mount: the descriptor from mount_point still refers to the
    // directory now covered.
    Fd dev(open("/dev", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dev)
        fail_errno("cannot open the new /dev");
    t.own.push_back(device_of(dev.get(), "/dev"));
    populate_dev(dev.get(), nodes, base);
    nodes.clear();

    attach(new_mount("tmpfs", {{"mode", "0755"}, {"uid", id}, {"gid", id}},
                     MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV)
               .get(),
           mount_point(t, "/run", true).get(), "/run");
    Fd run(open("/run", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!run)
        fail_errno("cannot open the new /run");
    // From here a bind to /run/a/b gets its mount point made, while one to /opt/x still needs it
    // in the tree.
    t.own.push_back(device_of(run.get(), "/run"));

    if (o.sysfs)
        attach(new_mount("sysfs", {},
                         MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID |
                             MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC)
                   .get(),
               mount_point(t, "/sys", true).get(), "/sys");

    // Last, because a tmpfs mounted later would hide binds below /run or /dev. They go in the
    // order given, so a bind can lie inside an earlier one if its mount point exists there.
    for (size_t i = 0; i < binds.size(); ++i)
        attach(binds[i].get(),
               mount_point(t, o.ro_binds[i].guest, bind_is_dir[i]).get(),
               o.ro_binds[i].guest);
}

} // namespace sandbox

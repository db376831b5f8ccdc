/* probe: a static program the sandbox's tests run in the new root, each
 * subcommand printing one thing the tests compare. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

extern char **environ;

static int usage(void)
{
    fputs("usage: probe ids | drop ID | uid-map | create PATH | chown PATH UID "
          "GID |\n"
          "       exit N | kill-self N | fds | env | cwd | hostname |\n"
          "       cgroup | cat PATH | ifaces | daemon NAME | wait NAME |\n"
          "       stubborn NAME\n",
          stderr);
    /* Status 2 keeps a misuse apart from the 1 of a subcommand that failed. A known subcommand
       with the wrong number of arguments also ends here, since main tests argc together with the
       name. */
    return 2;
}

/* Copies blocks until fread returns 0 rather than asking for a size first, because files under
   /proc report a size of 0. The result is used by main as the exit status. */
static int cat(const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        perror(path);
        return 1;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        fwrite(buf, 1, n, stdout);
    fclose(f);
    return 0;
}

static void sleep_forever(void)
{
    /* pause returns after a handled signal, hence the loop; only a signal whose action is to end
       the process gets out of it. */
    for (;;)
        pause();
}

/* A child in a session of its own, named NAME, that ignores SIGTERM and
 * SIGHUP: only killing the whole namespace ends it. Returns once the child
 * has its name. */
static void start_daemon(const char *name)
{
    /* No byte is ever sent through this pipe: the child closing its write end is the message, seen
       by the parent as end of file. */
    int named[2];
    if (pipe(named) < 0)
        exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        /* The kernel keeps at most 15 bytes of the name, which is what /proc/PID/comm then shows.
           Standard output and error stay open in the child, so whoever reads those pipes to their
           end also waits for this child to die. */
        prctl(PR_SET_NAME, name);
        signal(SIGTERM, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        close(named[0]);
        /* Must come after the name and the ignored signals are set, as it is what lets the parent
           go on. */
        close(named[1]);
        sleep_forever();
    }
    /* With the parent's own write end still open, the read below would never see end of file. */
    close(named[1]);
    char c;
    while (read(named[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(named[0]);
}

static void ready(void)
{
    char map[256] = "";
    FILE *f = fopen("/proc/self/uid_map", "r");
    if (f) {
        if (!fgets(map, sizeof map, f))
            map[0] = 0;
        fclose(f);
    }
    /* The map's line brings its own newline, so the output is "ready", then the first inside id,
       the first outside id and the count. */
    printf("ready %s", map);
    /* Standard output to a pipe is fully buffered and the callers sleep for ever next, so an
       unflushed line would never reach the reader. */
    fflush(stdout);
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const char *cmd = argv[1];
    if (!strcmp(cmd, "ids")) {
        printf("%u %u %u %u\n", getuid(), geteuid(), getgid(), getegid());
    } else if (!strcmp(cmd, "drop") && argc == 3) {
        /* As apt drops to its own user: groups, gid, then uid. */
        uid_t id = (uid_t)atol(argv[2]);
        /* The uid goes last because leaving uid 0 drops the capability that setgroups and
           setresgid need. */
        gid_t groups[] = {id};
        if (setgroups(1, groups) < 0 || setresgid(id, id, id) < 0 ||
            setresuid(id, id, id) < 0) {
            perror("drop");
            return 1;
        }
        printf("%u %u %u %u\n", getuid(), geteuid(), getgid(), getegid());
    } else if (!strcmp(cmd, "uid-map")) {
        return cat("/proc/self/uid_map");
    } else if (!strcmp(cmd, "create") && argc == 3) {
        int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, "x", 1) != 1) {
            perror(argv[2]);
            return 1;
        }
        close(fd);
    } else if (!strcmp(cmd, "chown") && argc == 5) {
        if (chown(argv[2], (uid_t)atol(argv[3]), (gid_t)atol(argv[4])) < 0) {
            perror(argv[2]);
            return 1;
        }
    } else if (!strcmp(cmd, "exit") && argc == 3) {
        return atoi(argv[2]);
    } else if (!strcmp(cmd, "kill-self") && argc == 3) {
        /* An ignored signal stays ignored across execve, so the default action is restored first.
           For SIGKILL this call fails, which changes nothing. */
        signal(atoi(argv[2]), SIG_DFL);
        kill(getpid(), atoi(argv[2]));
        /* Reached only if the signal did not end the process; sleeping keeps that from looking
           like a normal exit with status 0. */
        sleep_forever();
    } else if (!strcmp(cmd, "fds")) {
        DIR *d = opendir("/proc/self/fd");
        if (!d) {
            perror("/proc/self/fd");
            return 1;
        }
        struct dirent *e;
        while ((e = readdir(d))) {
            int fd = atoi(e->d_name);
            /* Listing the directory opens a descriptor of its own, which is left out along with
               the three standard ones. */
            if (e->d_name[0] == '.' || fd <= 2 || fd == dirfd(d))
                continue;
            char link[256] = "", target[4096] = "";
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            ssize_t n = readlink(link, target, sizeof target - 1);
            /* readlink adds no terminator, and on failure returns -1, which here gives an empty
               target. */
            target[n > 0 ? n : 0] = 0;
            printf("%d %s\n", fd, target);
        }
        closedir(d);
    } else if (!strcmp(cmd, "env")) {
        for (char **e = environ; *e; ++e)
            printf("%s\n", *e);
    } else if (!strcmp(cmd, "cwd")) {
        char buf[4096];
        if (!getcwd(buf, sizeof buf))
            return 1;
        printf("%s\n", buf);
    } else if (!strcmp(cmd, "hostname")) {
        struct utsname u;
        uname(&u);
        printf("%s\n", u.nodename);
    } else if (!strcmp(cmd, "cgroup")) {
        return cat("/proc/self/cgroup");
    } else if (!strcmp(cmd, "cat") && argc == 3) {
        return cat(argv[2]);
    } else if (!strcmp(cmd, "ifaces")) {
        struct if_nameindex *list = if_nameindex();
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        for (struct if_nameindex *i = list; i && i->if_index; ++i) {
            struct ifreq ifr = {0};
            snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", i->if_name);
            /* ifr starts zeroed, so an interface whose flags cannot be read is printed as down. */
            ioctl(s, SIOCGIFFLAGS, &ifr);
            printf("%s %s\n", i->if_name,
                   ifr.ifr_flags & IFF_UP ? "up" : "down");
        }
    } else if (!strcmp(cmd, "daemon") && argc == 3) {
        start_daemon(argv[2]);
    } else if (!strcmp(cmd, "wait") && argc == 3) {
        /* Ends on SIGTERM, leaving a daemon behind. */
        start_daemon(argv[2]);
        /* The command takes the daemon's name as well, so a search by name finds two processes. */
        prctl(PR_SET_NAME, argv[2]);
        ready();
        sleep_forever();
    } else if (!strcmp(cmd, "stubborn") && argc == 3) {
        start_daemon(argv[2]);
        prctl(PR_SET_NAME, argv[2]);
        /* Set before the ready line, so a reader of that line knows SIGTERM is already ignored in
           both processes. */
        signal(SIGTERM, SIG_IGN);
        ready();
        sleep_forever();
    } else {
        return usage();
    }
    return 0;
}

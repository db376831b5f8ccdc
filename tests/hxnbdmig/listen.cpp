// A TCP listener for the host command's cases: an endpoint that accepts a
// connection and closes it at once, which is no NBD server.
//   listen PORTFILE ADDRESS...
// Listens on a free port of each ADDRESS (127.0.0.1, ::1), writes the
// ports to PORTFILE, one a line in the order given (complete once it
// exists), and accepts until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: listen PORTFILE ADDRESS...\n");
        return 2;
    }
    std::vector<pollfd> fds;
    std::string ports;
    for (int i = 2; i < argc; i++) {
        sockaddr_storage ss{};
        socklen_t len;
        auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        if (inet_pton(AF_INET, argv[i], &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            len = sizeof *v4;
        } else if (inet_pton(AF_INET6, argv[i], &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            len = sizeof *v6;
        } else {
            fprintf(stderr, "listen: not an address: %s\n", argv[i]);
            return 1;
        }
        int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
            listen(fd, 64) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
            fprintf(stderr, "listen: %s: %s\n", argv[i], strerror(errno));
            return 1;
        }
        unsigned port =
            ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
        ports += std::to_string(port) + "\n";
        fds.push_back({fd, POLLIN, 0});
    }
    std::string tmp = std::string(argv[1]) + ".tmp";
    {
        std::ofstream f(tmp);
        f << ports;
        if (!f.flush()) {
            fprintf(stderr, "listen: cannot write %s\n", tmp.c_str());
            return 1;
        }
    }
    if (rename(tmp.c_str(), argv[1]) != 0) {
        fprintf(stderr, "listen: cannot write %s\n", argv[1]);
        return 1;
    }
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return 1;
        for (auto &p : fds) {
            if (p.revents & POLLIN) {
                int c = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    close(c);
            }
        }
    }
}

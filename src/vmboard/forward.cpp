// vmboard-forward: makes ports of a board that runs in a network namespace of its own
// reachable on the host's 127.0.0.1. For each connection accepted on the host side a thread
// joins the board's namespace (setns affects only that thread) and connects there.
//   vmboard-forward NETNS HOSTPORT:BOARDPORT [HOSTPORT:BOARDPORT ...]
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_netns_path;

int listen_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        std::perror("vmboard-forward: listen");
        std::exit(1);
    }
    return fd;
}

void relay(int a, int b) {
    char buf[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (poll(p, 2, -1) < 0) break;
        bool done = false;
        for (int i = 0; i < 2; ++i) {
            if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n <= 0 || write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
            }
        }
        if (done) break;
    }
}

void serve(int client, int board_port) {
    int ns = open(g_netns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        std::perror("vmboard-forward: setns");
        if (ns >= 0) close(ns);
        close(client);
        return;
    }
    close(ns);
    int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(board_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) relay(client, up);
    close(up);
    close(client);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: vmboard-forward NETNS HOSTPORT:BOARDPORT...\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    g_netns_path = std::string("/run/netns/") + argv[1];
    std::vector<std::thread> listeners;
    for (int i = 2; i < argc; ++i) {
        int host_port = 0, board_port = 0;
        if (std::sscanf(argv[i], "%d:%d", &host_port, &board_port) != 2) {
            std::fprintf(stderr, "vmboard-forward: bad port pair %s\n", argv[i]);
            return 2;
        }
        int fd = listen_loopback(host_port);
        listeners.emplace_back([fd, board_port] {
            for (;;) {
                int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    std::thread(serve, c, board_port).detach();
                } else if (errno != EINTR) {
                    // Out of descriptors or memory: wait for some to come back, do not spin.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        });
    }
    for (auto& t : listeners) t.join();
}

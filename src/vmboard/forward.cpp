// vmboard-forward: makes ports of a board that runs in a network namespace of its own
// reachable on the host's 127.0.0.1, as rootless container tools do: it listens in the host's
// namespace, and for each connection accepted there a thread joins the board's namespace
// (setns moves only that thread) and connects to the port on the board's loopback. Entering
// the namespace takes root, or the user namespace that owns it (scripts/board-netns session).
//   vmboard-forward NETNS HOSTPORT:BOARDPORT [HOSTPORT:BOARDPORT ...]
// NETNS is a name under /run/netns or a path. HOSTPORT 0 takes a free port. Once listening it
// prints one line a pair ("forward 127.0.0.1:8080 -> 80"); SIGTERM or SIGINT closes every
// connection and ends it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/owned_thread.h"

namespace {

struct Listener {
    int fd = -1;
    int board_port = 0;
};

// One forwarded connection; its thread owns the relay, the main thread owns the record and
// joins the thread. Descriptors are closed only after the join, so a shutdown from the main
// thread never meets a reused number.
struct Connection {
    int client = -1;
    std::atomic<int> board{-1};
    std::atomic<bool> done{false};
    platform::OwnedThread thread;
};

int g_netns = -1;
std::atomic<bool> g_stopping{false};
std::atomic<bool> g_setns_reported{false};

int listen_loopback(int port, int* bound_port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::fprintf(stderr, "vmboard-forward: listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    *bound_port = ntohs(a.sin_port);
    return fd;
}

void relay(int a, int b) {
    char buf[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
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

void serve(Connection* c, int board_port) {
    if (setns(g_netns, CLONE_NEWNET) != 0) {
        if (!g_setns_reported.exchange(true))
            std::fprintf(stderr, "vmboard-forward: cannot enter the board's namespace: %s (run as root or inside "
                                 "scripts/board-netns session)\n", std::strerror(errno));
        c->done = true;
        return;
    }
    const int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    c->board = up;
    // A stop that came before the descriptor was published has not shut it down: check here.
    if (up >= 0 && !g_stopping) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(board_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) relay(c->client, up);
    }
    c->done = true;
}

void finish(Connection& c) {
    c.thread.join();
    close(c.client);
    if (c.board >= 0) close(c.board);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: vmboard-forward NETNS HOSTPORT:BOARDPORT...\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // Blocked in every thread started below; the main loop takes them from a signalfd.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    const int stop_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);

    const std::string netns = argv[1];
    const std::string path = netns.find('/') == std::string::npos ? "/run/netns/" + netns : netns;
    g_netns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (g_netns < 0) {
        std::fprintf(stderr, "vmboard-forward: %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    std::vector<Listener> listeners;
    for (int i = 2; i < argc; ++i) {
        int host_port = 0, board_port = 0, bound = 0;
        if (std::sscanf(argv[i], "%d:%d", &host_port, &board_port) != 2) {
            std::fprintf(stderr, "vmboard-forward: bad port pair %s\n", argv[i]);
            return 2;
        }
        const int fd = listen_loopback(host_port, &bound);
        if (fd < 0) return 1;
        listeners.push_back({fd, board_port});
        std::printf("forward 127.0.0.1:%d -> %d\n", bound, board_port);
    }
    std::fflush(stdout);

    std::list<std::unique_ptr<Connection>> connections;
    std::vector<pollfd> fds;
    for (const auto& l : listeners) fds.push_back({l.fd, POLLIN, 0});
    fds.push_back({stop_fd, POLLIN, 0});
    bool pause = false;
    while (!g_stopping) {
        // After a failed accept only the stop signal is watched for a while: the listener
        // stays readable, and polling it again at once would spin.
        const int n = pause ? poll(&fds.back(), 1, 100) : poll(fds.data(), fds.size(), -1);
        if (pause) {
            pause = false;
            for (std::size_t i = 0; i + 1 < fds.size(); ++i) fds[i].revents = 0;
        }
        if (n < 0 && errno != EINTR) break;
        if (fds.back().revents & POLLIN) g_stopping = true;
        for (std::size_t i = 0; i < listeners.size() && !g_stopping; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            const int client = accept4(listeners[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                // Out of descriptors or memory: wait for some to come back, do not spin.
                if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) pause = true;
                continue;
            }
            auto c = std::make_unique<Connection>();
            c->client = client;
            Connection* conn = c.get();
            const int port = listeners[i].board_port;
            if (conn->thread.start({}, [conn, port] { serve(conn, port); }) != 0) {
                close(client);
                continue;
            }
            connections.push_back(std::move(c));
        }
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->done) {
                finish(**it);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : connections) {
        shutdown(c->client, SHUT_RDWR);
        const int board = c->board;
        if (board >= 0) shutdown(board, SHUT_RDWR);
    }
    for (auto& c : connections) finish(*c);
    for (const auto& l : listeners) close(l.fd);
    return 0;
}

// What the delivery benchmarks share: the process's CPU time, a stock server run by one of the
// test scripts (tests/delivery/*_peer.py) once it printed its port, and a blocking reader of a
// server's replies for the reference clients.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace delivery_bench {

inline double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class Peer {
public:
    Peer(const char* script, std::vector<std::string> args) {
        int out[2];
        if (::pipe(out) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            std::vector<std::string> argv = {"/usr/bin/python3",
                                             (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/delivery" / script).string()};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char*> a;
            for (auto& s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            ::execv(a[0], a.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (line.rfind("port ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    }
    ~Peer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// One reply, to its final line; its code (-1 when the connection ended), its text into text.
inline int reply(int fd, std::string* text = nullptr) {
    std::string line;
    char c;
    for (;;) {
        if (::recv(fd, &c, 1, 0) != 1) return -1;
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line.size() >= 4 && line[3] == '-') {
            line.clear();
            continue;
        }
        if (text) *text = line;
        return std::atoi(line.c_str());
    }
}

}  // namespace delivery_bench

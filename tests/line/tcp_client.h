// A raw TCP client of the remote console on loopback: what it sends, and expectations read in
// order with deadlines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace test {

// Collects what it receives in in_ and lets expectations consume it in order: expect() searches
// from cursor_, which moves past a match and stays put on a failure, and unread() returns what
// lies beyond it. Both expect() and expect_closed() wait through read_some(), whose absolute end
// time keeps repeated reads within one deadline.
class TcpClient {
public:
    explicit TcpClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~TcpClient() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL keeps a write to a connection the board has closed from raising SIGPIPE and
    // ending the test program.
    void send(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // Reads until text appears after what earlier expectations consumed; true when it did.
    bool expect(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const auto at = in_.find(text, cursor_);
            if (at != std::string::npos) {
                cursor_ = at + text.size();
                return true;
            }
            if (!read_some(end)) return false;
        }
    }
    // True when the board closed the connection before the deadline.
    bool expect_closed(std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!eof_) {
            if (!read_some(end)) return eof_;
        }
        return true;
    }
    std::string unread() const { return in_.substr(cursor_); }
    const std::string& all() const { return in_; }

private:
    // True means the state changed and the caller should look again; false means nothing more came
    // in time.
    bool read_some(std::chrono::steady_clock::time_point end) {
        if (eof_ || fd_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // An error such as a reset counts as closed too. Returning true lets expect_closed() see
        // eof_, while expect() searches once more and stops at the next call, which returns false.
        if (n <= 0) {
            eof_ = true;
            return true;
        }
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string in_;
    std::size_t cursor_ = 0;
};

}  // namespace test

/*
 * Serves files over FTP from one background thread, following a script that can change or withhold
 * replies. The constructor binds the socket and starts the thread; run() accepts a client and
 * session() handles its commands until QUIT, disconnect or stop. RETR uses the data connection
 * that an earlier PORT or PASV prepared, so one of them must come first. Command lines and data
 * connection events go through record() into a log that other threads read under its mutex, and
 * record() wakes those waiting in wait_for().
 */
#include "ftpd/ftp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim {
namespace {

// Bounds how long an idle thread takes to notice stop_, since both the accept and command loops
// poll in steps of this length.
constexpr int kPollMs = 50;
// Waits of this length do not look at stop_, so destroying the server during a data connection
// wait can block for seconds.
constexpr int kDataWaitMs = 10000;
constexpr std::size_t kMacLength = 12;

sockaddr_in address_of(const std::string& text, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, text.c_str(), &a.sin_addr) != 1) throw std::runtime_error("ftpd: bad address " + text);
    return a;
}

// send() may take part of the data, so this loops until the rest is gone. MSG_NOSIGNAL turns a
// closed peer into a false return instead of a SIGPIPE that would end the process.
bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The temporary string lives until send_all returns, so its pointer stays valid; the 2 counts the
// CR and LF.
bool reply(int fd, const std::string& text) { return send_all(fd, (text + "\r\n").data(), text.size() + 2); }

// True when fd is readable within ms.
bool readable(int fd, int ms) {
    // poll() also reports a hangup or socket error, so a true result can be followed by a recv()
    // that returns 0 or -1.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Binding to from with port 0 fixes the source address the peer sees and leaves the port to the
// kernel. The caller owns the returned descriptor; -1 means no connection.
int connect_from(const std::string& from, const sockaddr_in& to) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = address_of(from, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

std::string upper(std::string s) {
    // The cast matters because toupper() is undefined for negative char values other than EOF.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

FtpServer::FtpServer(FtpScript script, std::uint16_t port, const char* address)
    : script_(std::move(script)), address_(address) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    sockaddr_in a = address_of(address_, port);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        throw std::runtime_error("ftpd: cannot listen on " + address_ + ": " + std::strerror(errno));
    }
    // Read back from the socket, so port() gives the real number even when port 0 was asked for.
    port_ = ntohs(a.sin_port);
    // Started last, because run() uses the listening socket and script at once; a constructor that
    // throws leaves no thread behind.
    thread_ = std::thread([this] { run(); });
}

FtpServer::~FtpServer() {
    // The flag must be set before the join, and the listening socket closed after it, because
    // run() polls that descriptor until it returns.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

std::vector<std::string> FtpServer::log() const {
    std::lock_guard g(log_mutex_);
    return log_;
}

bool FtpServer::wait_for(const std::function<bool(const std::vector<std::string>&)>& pred, int timeout_ms) const {
    std::unique_lock g(log_mutex_);
    // pred runs with log_mutex_ held, so it must use the vector it is given and not call log(). On
    // timeout the result is pred's last answer.
    return log_cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return pred(log_); });
}

void FtpServer::set_printer(std::function<void(const std::string&)> print) {
    std::lock_guard g(log_mutex_);
    print_ = std::move(print);
}

void FtpServer::record(const std::string& line) {
    std::lock_guard g(log_mutex_);
    log_.push_back(line);
    // The printer also runs under log_mutex_, which keeps its output in log order; calling log()
    // or wait_for() from it would deadlock.
    if (print_) print_(line);
    log_cv_.notify_all();
}

bool FtpServer::content_of(const std::string& name, std::string* out) const {
    // Scripted files win over files of the same name in dir. On a false return out is left
    // untouched.
    if (const auto it = script_.files.find(name); it != script_.files.end()) {
        *out = it->second;
        return true;
    }
    if (script_.dir.empty() || name.find('/') != std::string::npos) return false;
    std::ifstream in(script_.dir + "/" + name, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

void FtpServer::run() {
    while (!stop_) {
        if (!readable(listen_fd_, kPollMs)) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        session(fd);
        ::close(fd);
    }
}

void FtpServer::session(int fd) {
    if (!reply(fd, "220 call server FTP ready")) return;
    std::string pending;
    sockaddr_in active{};
    bool have_active = false;
    int passive_fd = -1;
    auto close_passive = [&] {
        if (passive_fd >= 0) ::close(passive_fd);
        passive_fd = -1;
    };
    while (!stop_) {
        // pending keeps bytes between reads, as TCP does not preserve line boundaries. If one
        // recv() brings "USER a\r\nPASS b\r\n", two passes of the loop take one line each and the
        // second needs no read.
        const std::size_t eol = pending.find('\n');
        if (eol == std::string::npos) {
            if (!readable(fd, kPollMs)) continue;
            char buf[512];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Logged before any reply, so a client that has its answer can rely on the command being
        // in the log.
        record(line);
        const std::size_t sp = line.find(' ');
        // Without a space sp is npos and the whole line is the word. Since it is uppercased, the
        // script's silent_on and replies keys must be uppercase to match.
        const std::string word = upper(line.substr(0, sp));
        const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (word == script_.silent_on) continue;
        // A scripted reply replaces the command's action too: a scripted PASV opens no listener,
        // and a scripted QUIT leaves the session running.
        if (const auto it = script_.replies.find(word); it != script_.replies.end()) {
            if (!reply(fd, it->second)) break;
            continue;
        }
        if (word == "USER") {
            reply(fd, "331 password please");
        } else if (word == "PASS") {
            reply(fd, script_.password.empty() || arg == script_.password ? "230 logged in" : "530 wrong password");
        } else if (word == "TYPE") {
            reply(fd, "200 type set");
        } else if (word == "PORT") {
            unsigned v[6] = {};
            if (std::sscanf(arg.c_str(), "%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6) {
                char text[32];
                std::snprintf(text, sizeof text, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
                // The last two numbers are the port's high and low bytes: 127,0,0,1,4,1 means port
                // 4 * 256 + 1 = 1025.
                active = address_of(text, static_cast<std::uint16_t>(v[4] * 256 + v[5]));
                have_active = true;
                reply(fd, "200 PORT command successful");
            } else {
                reply(fd, "501 bad PORT");
            }
        } else if (word == "PASV") {
            // A repeated PASV replaces the earlier listener, which would otherwise leak.
            close_passive();
            passive_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = address_of(address_, 0);
            socklen_t len = sizeof a;
            ::bind(passive_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::listen(passive_fd, 1);
            ::getsockname(passive_fd, reinterpret_cast<sockaddr*>(&a), &len);
            const std::uint32_t h = ntohl(a.sin_addr.s_addr);
            const std::uint16_t p = ntohs(a.sin_port);
            char text[96];
            // The kernel's chosen port is split into two bytes, so 50000 goes out as 195,80.
            std::snprintf(text, sizeof text, "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)", h >> 24, (h >> 16) & 0xFF,
                          (h >> 8) & 0xFF, h & 0xFF, p >> 8, p & 0xFF);
            reply(fd, text);
            // The latest of PORT and PASV decides: PASV clears the active address, and a PORT
            // after it wins because RETR tests have_active first.
            have_active = false;
        } else if (word == "RETR") {
            std::string content;
            if (!content_of(arg, &content)) {
                reply(fd, "550 no such file");
                continue;
            }
            // The size is the full content length, even when send_short will cut the transfer.
            reply(fd, script_.announce_size ? "150 " + std::to_string(content.size()) : "150 Opening data connection");
            int data = -1;
            if (have_active) {
                if (!script_.stray_from.empty()) {
                    // The board must refuse a data connection from another host than its server.
                    const int stray = connect_from(script_.stray_from, active);
                    char b;
                    // A peer that closes makes the socket readable with recv() returning 0 or an
                    // error; data or silence until the timeout does not count as closed.
                    const bool closed = stray >= 0 && readable(stray, kDataWaitMs) && ::recv(stray, &b, 1, 0) <= 0;
                    record(closed ? "STRAY REFUSED" : "STRAY ACCEPTED");
                    if (stray >= 0) ::close(stray);
                }
                data = connect_from(address_, active);
            } else if (passive_fd >= 0 && readable(passive_fd, kDataWaitMs)) {
                data = ::accept4(passive_fd, nullptr, nullptr, SOCK_CLOEXEC);
                std::string mac;
                // The 12 bytes may arrive in pieces, so each read asks for just what is missing.
                // An early close or a timeout ends the loop, and the shorter text is logged while
                // the transfer still goes ahead.
                while (data >= 0 && mac.size() < kMacLength && readable(data, kDataWaitMs)) {
                    char b[kMacLength];
                    const ssize_t n = ::recv(data, b, kMacLength - mac.size(), 0);
                    if (n <= 0) break;
                    mac.append(b, static_cast<std::size_t>(n));
                }
                record("DATA MAC " + mac);
            }
            // A passive listener serves one transfer, so the next passive RETR needs a new PASV;
            // an address from PORT stays in force.
            close_passive();
            if (data < 0) {
                reply(fd, "425 no data connection");
                continue;
            }
            // With 1000 bytes of content and send_short 100, the 150 reply says 1000 but 900 are
            // sent; a send_short above the size gives 0. The 226 reply still follows, so the
            // client has to compare counts to notice.
            const long n = std::max(0L, static_cast<long>(content.size()) - script_.send_short);
            send_all(data, content.data(), static_cast<std::size_t>(n));
            ::shutdown(data, SHUT_WR);
            ::close(data);
            record("DATA SENT " + std::to_string(n));
            reply(fd, "226 Transfer complete");
        } else if (word == "QUIT") {
            reply(fd, "220 bye");
            break;
        } else {
            reply(fd, "502 not implemented");
        }
    }
    close_passive();
}

}  // namespace sim

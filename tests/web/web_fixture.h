// A web server on loopback for one test: a fresh board root with the board's own pages, the
// server listening on 127.0.0.1 and a port of its own, a wall clock the test steps, and a
// client that talks to it with plain sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "platform/temp_board_root.h"
#include "sys/config_store.h"
#include "web/http_server.h"
#include "web/web_callbacks.h"
#include "web/web_session.h"

namespace webtest {

inline std::atomic<std::uint32_t> g_now{1'000'000};
inline std::uint32_t stepped_clock() { return g_now.load(); }
// The server's deadlines step with the same clock.
inline std::int64_t stepped_mono_ms() { return static_cast<std::int64_t>(g_now.load()) * 1000; }

using Clock = std::chrono::steady_clock;
inline constexpr auto kDeadline = std::chrono::seconds(20);

// Connects from `from` (any 127.x address) to the server; -1 on failure.
inline int connect_to(std::uint16_t port, const char* from = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void send_all(int fd, const std::string& s) {
    std::size_t at = 0;
    while (at < s.size()) {
        const ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

// Reads until the server closes, or the deadline; "closed" tells which.
inline std::string read_to_close(int fd, bool* closed = nullptr) {
    std::string out;
    const auto end = Clock::now() + kDeadline;
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[8192];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    if (closed) *closed = false;
    return out;
}

struct Response {
    bool closed = false;
    std::string raw, head, body;
    long content_length = -1;
    std::string content_type;
};

inline Response parse(const std::string& raw, bool closed) {
    Response r;
    r.raw = raw;
    r.closed = closed;
    const std::size_t blank = raw.find("\r\n\r\n");
    if (blank == std::string::npos) return r;
    r.head = raw.substr(0, blank + 4);
    r.body = raw.substr(blank + 4);
    const std::size_t cl = r.head.find("Content-length: ");
    if (cl != std::string::npos) r.content_length = std::stol(r.head.substr(cl + 16));
    const std::size_t ct = r.head.find("Content-type: ");
    if (ct != std::string::npos) r.content_type = r.head.substr(ct + 14, r.head.find("\r\n", ct) - ct - 14);
    return r;
}

// Runs a shell command (a real client) and gives its standard output; *status its wait status.
inline std::string run_command(const std::string& cmd, int* status) {
    std::string out;
    *status = -1;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[8192];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    *status = ::pclose(p);
    return out;
}

// Waits for cond with a deadline.
template <typename F>
bool wait_for(F cond) {
    const auto end = Clock::now() + kDeadline;
    while (Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        sys::config_store_forget();
        g_bAuthenticationOn = 0;
        http_end_session();
        web::login_throttle_reset();
        namespace fs = std::filesystem;
        fs::copy(fs::path(VMBOARD_SOURCE_DIR) / "data/http", root_.dir() / "home/http",
                 fs::copy_options::overwrite_existing | fs::copy_options::recursive);
        web::set_wall_clock(stepped_clock);
        web::set_mono_clock(stepped_mono_ms);
        web::set_pass_pause_ms(pause_ms());
        web::set_pass_wait_ms(50);
        web::set_listen({"127.0.0.1", 0});
    }
    void TearDown() override {
        HttpWebserverShutdown();
        sys::config_store_forget();
    }
    virtual unsigned pause_ms() const { return 1; }

    void start() {
        ASSERT_EQ(HttpWebserverStart(), 1u);
        port_ = web::listening_port();
        ASSERT_NE(port_, 0);
    }
    // Sets the web password (before start, authentication follows it).
    void set_password(const char* pw) {
        char check[8];
        web_password_check_value(pw, check);
        ConfigSetParam("$PWVAL", check);
        ConfigCommit();
    }
    // Sends a request as a browser at `from` would: with the session cookie that address was
    // given last.
    Response request(std::string text, const char* from = "127.0.0.1") {
        const std::string& cookie = cookies_[from];
        const std::size_t eol = text.find("\r\n");
        if (!cookie.empty() && eol != std::string::npos) text.insert(eol + 2, "Cookie: vmsession=" + cookie + "\r\n");
        const int fd = connect_to(port_, from);
        EXPECT_GE(fd, 0);
        send_all(fd, text);
        bool closed = false;
        std::string raw = read_to_close(fd, &closed);
        ::close(fd);
        Response r = parse(raw, closed);
        const std::size_t set = r.head.find("Set-Cookie: vmsession=");
        if (set != std::string::npos) cookies_[from] = r.head.substr(set + 22, r.head.find(';', set) - set - 22);
        return r;
    }
    Response get(const std::string& path, const char* from = "127.0.0.1") {
        return request("GET " + path + " HTTP/1.0\r\n\r\n", from);
    }
    Response post(const std::string& path, const std::string& body, const char* from = "127.0.0.1") {
        return request("POST " + path + " HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body,
                       from);
    }
    std::string web_file(const std::string& name) { return root_.read_file("home/http/" + name); }

    testing_support::TempBoardRoot root_;
    std::uint16_t port_ = 0;
    std::map<std::string, std::string> cookies_;  // by client address
};

}  // namespace webtest

// The mail tests' board: a fresh root with the message drives, the voice-mail board type, the
// LAN on loopback (127.0.0.1/8, so that a server on 127.0.0.1 needs no router), events and the
// log caught, all mail slots reset and the mail thread's pacing off. The test itself runs the
// mail thread's cycles (sums_cycle), so it sees every step of a dialogue. Beside it: the stock
// SMTP server (aiosmtpd) and a scripted server for what the stock one cannot be made to do.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "delivery/mail_body.h"
#include "delivery/mail_slots.h"
#include "delivery/smtp_sender.h"
#include "platform/bytes.h"
#include "platform/mono_clock.h"
#include "platform/temp_board_root.h"
#include "sys/app_services.h"
#include "sys/log_capture.h"
#include "vsf/message_header.h"

namespace mail_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct Event {
    int channel;
    std::uint8_t code;
    Bytes payload;
};

inline std::mutex g_events_lock;
inline std::vector<Event> g_events;
inline int g_busy_channels = 0;

inline void record_event(int channel, std::uint8_t code, std::span<const std::uint8_t> p) {
    std::lock_guard l(g_events_lock);
    g_events.push_back({channel, code, Bytes(p.begin(), p.end())});
}
inline int fake_channel_mode(int channel) { return channel < g_busy_channels ? 2 : 0; }

// One information element.
inline Bytes ie(std::uint8_t tag, const Bytes& value) {
    Bytes b{tag, static_cast<std::uint8_t>(value.size())};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
inline Bytes ie(std::uint8_t tag, const std::string& text) { return ie(tag, Bytes(text.begin(), text.end())); }
inline Bytes be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

// An order of command 173 for a message: server 127.0.0.1 on the port (0: no port element),
// the recipient with its NUL, then the extra elements.
inline Bytes order(std::uint16_t msg_no, std::uint16_t port, const std::string& to, const Bytes& extra = {}) {
    Bytes p{0};
    const Bytes n = be16(msg_no);
    p.insert(p.end(), n.begin(), n.end());
    Bytes rcpt(to.begin(), to.end());
    rcpt.push_back(0);
    for (const Bytes& e : {ie(delivery::kIeServer, Bytes{127, 0, 0, 1}), port ? ie(delivery::kIePort, be16(port)) : Bytes{},
                           ie(delivery::kIeRecipient, rcpt), extra})
        p.insert(p.end(), e.begin(), e.end());
    return p;
}

inline void command(void (*handler)(const app::Command&), const Bytes& payload, int channel = 0) {
    app::Command c;
    c.channel = channel;
    c.payload = payload;
    c.length = static_cast<std::uint16_t>(payload.size());
    handler(c);
}

// A message file: the header (the callee, the preamble's path or "empty", the flag), then audio.
inline Bytes usr_file(const std::string& preamble, const Bytes& audio, const char* callee = "201", std::uint8_t flag = 0) {
    vsf::UsrMsgHeader h;
    std::snprintf(h.callee_str, sizeof h.callee_str, "%s", callee);
    h.flag = flag;
    std::snprintf(h.preamble, sizeof h.preamble, "%s", preamble.c_str());
    std::fill(std::begin(h.reserved), std::end(h.reserved), 0xFF);
    const auto head = vsf::encode_msg_header(h);
    Bytes b(head.begin(), head.end());
    b.insert(b.end(), audio.begin(), audio.end());
    return b;
}

inline Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class MailFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::make_unique<testing_support::TempBoardRoot>();
        for (const char* d : {"mnt/nand21", "mnt/nand22", "mnt/nand31", "mnt/nand32"})
            std::filesystem::create_directories(root_->dir() / d);
        g_oboard_type = 1;
        g_nation = 0x1FFF;
        g_local_ip = htonl(0x7F000001);
        g_netmask = htonl(0xFF000000);
        g_router_ip = 0;
        tr1_Flag = 1;
        {
            std::lock_guard l(g_events_lock);
            g_events.clear();
        }
        g_busy_channels = 0;
        delivery::MailHooks h;
        h.send_event = record_event;
        h.voice_channel_mode = fake_channel_mode;
        delivery::install_mail_hooks(h);
        delivery::set_mail_cycle_ms(0);
        g_siGap = 0;
        gbSUmsWorking = 1;
        SUms_Reset_All();
        const Bytes sender = ie(17, std::string("board@site.test"));
        command(kolb_ums_change_sender_addr, sender);
    }
    void TearDown() override {
        for (int i = 0; i < delivery::kMailSlots; ++i) SUms_End(i);
        SUms_Reset_All();
        delivery::install_mail_hooks({});
        delivery::set_mail_cycle_ms(delivery::kMailCycleMs);
        g_siGap = 1;
        tr1_Flag = 0;
        platform::use_real_mono_clock();
    }

    void write(const std::string& rel, const Bytes& b) {
        std::ofstream(root_->dir() / rel, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                                 static_cast<std::streamsize>(b.size()));
    }
    bool exists(const std::string& rel) const { return std::filesystem::exists(root_->dir() / rel); }

    static std::uint32_t state(int slot) { return static_cast<std::uint32_t>(ums_slot_state(slot)); }

    // Runs the mail thread's cycles until pred holds; false at the deadline.
    bool cycle_until(const std::function<bool()>& pred, std::chrono::milliseconds deadline = 10s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            delivery::sums_cycle();
            std::this_thread::yield();
        }
        return true;
    }
    bool until_idle(int slot, std::chrono::milliseconds deadline = 10s) {
        return cycle_until([slot] { return state(slot) == delivery::SUMS_IDLE; }, deadline);
    }

    static std::vector<Event> events() {
        std::lock_guard l(g_events_lock);
        return g_events;
    }
    std::string log() {
        for (auto& t : log_.take()) log_text_ += t;
        return log_text_;
    }

    std::unique_ptr<testing_support::TempBoardRoot> root_;
    test::LogCapture log_;
    std::string log_text_;
};

// A stock server run by one of the scripts beside the tests, in a directory of its own (its
// first argument), once it printed its port.
class ScriptPeer {
public:
    ScriptPeer(const std::string& script, std::vector<std::string> options) {
        std::string tmpl = "/tmp/vmboard-peer-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir_ = tmpl;
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            std::vector<std::string> argv = {"/usr/bin/python3", std::string(VMBOARD_SOURCE_DIR) + "/tests/delivery/" + script,
                                             dir_.string()};
            argv.insert(argv.end(), options.begin(), options.end());
            std::vector<char*> a;
            for (auto& s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            ::execv(a[0], a.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        const auto until = std::chrono::steady_clock::now() + 20s;
        char c = 0;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if (::read(out[0], &c, 1) != 1) break;
            if (c == '\n') break;
            line += c;
        }
        ::close(out[0]);
        if (line.rfind("port ", 0) == 0) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    }
    ~ScriptPeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::uint16_t port() const { return port_; }
    const std::filesystem::path& dir() const { return dir_; }
    bool has(const std::string& name) const { return std::filesystem::exists(dir_ / name); }
    std::string file(const std::string& name) const { return read_file(dir_ / name); }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// The stock SMTP server (aiosmtpd).
struct SmtpPeer : ScriptPeer {
    explicit SmtpPeer(std::vector<std::string> options = {}) : ScriptPeer("smtp_peer.py", std::move(options)) {}
};

// A server that plays a script on each connection it accepts, on a thread of its own.
class ScriptedServer {
public:
    class Conn {
    public:
        explicit Conn(int fd) : fd_(fd) {}
        void send(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
        // Sends the text as a segment of its own, and returns once the client (in this process)
        // has read all of it: no two pieces can reach the client in one read.
        void send_alone(const std::string& text) {
            const int on = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            send(text);
            const int client = client_fd();
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < until) {
                int unacked = 0, unread = 0;
                ::ioctl(fd_, SIOCOUTQ, &unacked);
                if (client >= 0 && ::ioctl(client, SIOCINQ, &unread) != 0) unread = 0;
                if (unacked == 0 && unread == 0) return;
                std::this_thread::yield();
            }
            ADD_FAILURE() << "the client did not read \"" << text << "\"";
        }
        // One line without its CR LF; "" when the client closed or nothing came within the deadline.
        std::string line(std::chrono::milliseconds deadline = 10s) {
            const auto until = std::chrono::steady_clock::now() + deadline;
            for (;;) {
                const auto lf = buf_.find('\n');
                if (lf != std::string::npos) {
                    std::string l = buf_.substr(0, lf);
                    buf_.erase(0, lf + 1);
                    if (!l.empty() && l.back() == '\r') l.pop_back();
                    lines.push_back(l);
                    return l;
                }
                if (!fill(until)) return "";
            }
        }
        // Bytes read until the text has come (what came, text included), or until the deadline.
        std::string until(const std::string& text, std::chrono::milliseconds deadline = 10s) {
            const auto limit = std::chrono::steady_clock::now() + deadline;
            for (;;) {
                const auto at = buf_.find(text);
                if (at != std::string::npos) {
                    std::string got = buf_.substr(0, at + text.size());
                    buf_.erase(0, at + text.size());
                    return got;
                }
                if (!fill(limit)) return "";
            }
        }
        // Reads at least n bytes more (or to the deadline); what was read.
        std::size_t take(std::size_t n, std::chrono::milliseconds deadline = 10s) {
            const auto limit = std::chrono::steady_clock::now() + deadline;
            while (buf_.size() < n && fill(limit)) {
            }
            const std::size_t got = std::min(n, buf_.size());
            buf_.erase(0, got);
            return got;
        }
        // Waits for the client to close; true when it did.
        bool closed(std::chrono::milliseconds deadline = 10s) {
            const auto limit = std::chrono::steady_clock::now() + deadline;
            while (fill(limit)) buf_.clear();
            return eof_;
        }
        // The client's port.
        std::uint16_t peer_port() const {
            sockaddr_in a{};
            socklen_t n = sizeof a;
            ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &n);
            return ntohs(a.sin_port);
        }
        std::vector<std::string> lines;

    private:
        // The client's end of this connection among this process's descriptors, or -1.
        int client_fd() const {
            sockaddr_in mine{}, peer{};
            socklen_t n = sizeof mine;
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &n);
            n = sizeof peer;
            ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &n);
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
                const int fd = std::atoi(e.path().filename().c_str());
                sockaddr_in local{}, remote{};
                socklen_t ln = sizeof local, rn = sizeof remote;
                if (fd == fd_ || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ln) != 0 ||
                    ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rn) != 0 || local.sin_family != AF_INET)
                    continue;
                if (local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr &&
                    remote.sin_port == mine.sin_port && remote.sin_addr.s_addr == mine.sin_addr.s_addr)
                    return fd;
            }
            return -1;
        }
        bool fill(std::chrono::steady_clock::time_point until) {
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                if (left.count() <= 0 || eof_) return false;
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
                char b[4096];
                const ssize_t n = ::recv(fd_, b, sizeof b, 0);
                if (n <= 0) {
                    eof_ = true;
                    return false;
                }
                buf_.append(b, static_cast<std::size_t>(n));
                return true;
            }
        }
        int fd_;
        std::string buf_;
        bool eof_ = false;
    };

    using Script = std::function<void(Conn&)>;

    // address: a loopback address in host order.
    explicit ScriptedServer(Script script, int connections = 1, std::uint32_t address = INADDR_LOOPBACK)
        : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, connections] {
            for (int i = 0; i < connections && !stop_; ++i) {
                pollfd p{fd_, POLLIN, 0};
                while (!stop_ && ::poll(&p, 1, 50) <= 0) {
                }
                if (stop_) break;
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                Conn conn(c);
                script_(conn);
                {
                    std::lock_guard l(lock_);
                    transcripts_.push_back(conn.lines);
                }
                ::close(c);
            }
            done_ = true;
        });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    bool done() const { return done_; }
    // The lines each connection's script read, once its script ended.
    std::vector<std::vector<std::string>> transcripts() const {
        std::lock_guard l(lock_);
        return transcripts_;
    }

private:
    Script script_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false}, done_{false};
    mutable std::mutex lock_;
    std::vector<std::vector<std::string>> transcripts_;
};

// The dialogue up to the server's 354, as a scripted server plays it.
inline void play_until_data(ScriptedServer::Conn& c) {
    c.send("220 scripted ESMTP\r\n");
    c.line();  // EHLO
    c.send("250 scripted\r\n");
    c.line();  // MAIL FROM
    c.send("250 ok\r\n");
    c.line();  // RCPT TO
    c.send("250 ok\r\n");
    c.line();  // DATA
    c.send("354 go ahead\r\n");
}

}  // namespace mail_test

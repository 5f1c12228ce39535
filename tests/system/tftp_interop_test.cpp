// The board's TFTP client against the stock server (tftpd-hpa), in the standard variant. The
// server runs in the foreground on a loopback port of its own with a private directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "web/tftp_client.h"

namespace {

// Downloads files from a real TFTP server through the board's client and compares them byte for
// byte. For each test the fixture starts a StockTftpServer, a child process with its own port and
// temporary directory, and waits until it answers. A test then puts files into the directory,
// opens a transfer, reads to the end and checks the status before closing. The transfer in x_
// belongs to the fixture, which closes whatever a failed test left open. Without root the tests
// are skipped.
constexpr char kTftpd[] = "/usr/sbin/in.tftpd";

// Binding to port 0 lets the kernel choose a free port, and getsockname tells which. The socket is
// closed again before the return, because the server has to bind the same port.
std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Owns the server process and its directory from construction to destruction. Construction does
// not wait for the server to listen, so ready has to be called before the first transfer.
class StockTftpServer {
public:
    StockTftpServer() {
        std::string tmpl = "/tmp/vmboard-tftpd-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so it needs the string's own writable
        // buffer.
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);  // the server reads as its own user
        port_ = free_udp_port();
        const std::string address = "127.0.0.1:" + std::to_string(port_);
        pid_ = ::fork();
        // execl returns only if it failed. The child then leaves through _exit, so it runs none of
        // the exit handlers or destructors it inherited from the test.
        if (pid_ == 0) {
            ::execl(kTftpd, kTftpd, "--foreground", "--listen", "--address", address.c_str(), "--secure",
                    dir_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~StockTftpServer() {
        // The guard matters when fork failed: kill with pid -1 would signal every process the test
        // may signal. Waiting for the child leaves no zombie and ends its use of the directory
        // before that is removed.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove_all(dir_);
    }

    void add(const std::string& name, const std::string& content) const {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
        ::chmod((dir_ + "/" + name).c_str(), 0644);
    }
    std::uint16_t port() const { return port_; }

    // True once the server answers a request (for a file it does not have), within 10 s.
    bool ready() const {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A read request: opcode 1 in two bytes, the file name, a zero, the mode, a zero. The last
        // zero is the literal's own terminator, which sizeof counts.
        const char rrq[] = "\0\1probe-none\0octet";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool answered = false;
        // The request is repeated every 50 ms, since one sent before the server listens is lost.
        // Any datagram in return counts, so the error for the absent file is answer enough.
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            ::sendto(fd, rrq, sizeof rrq, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd p{fd, POLLIN, 0};
            answered = ::poll(&p, 1, 50) > 0;
        }
        ::close(fd);
        return answered;
    }

private:
    std::string dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

class TftpInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the stock server drops to its own user: needs root";
        ASSERT_EQ(::access(kTftpd, X_OK), 0) << "tftpd-hpa is missing (scripts/setup installs it)";
        server_ = std::make_unique<StockTftpServer>();
        ASSERT_TRUE(server_->ready());
    }
    void TearDown() override {
        if (x_ != nullptr) TftpClose(x_);
    }
    TftpXfer* open(const char* name) {
        x_ = web::tftp_open_at(htonl(INADDR_LOOPBACK), server_->port(), name);
        return x_;
    }
    // A read shorter than a block marks the end of the file. A file that fills its last block
    // exactly therefore needs one more read, which returns 0.
    std::string read_all() {
        std::vector<std::uint8_t> buf(2048);
        std::string got;
        for (;;) {
            const int n = TftpRead(x_, buf.data(), static_cast<int>(buf.size()));
            got.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
            if (n < web::kTftpBlock) return got;
        }
    }

    std::unique_ptr<StockTftpServer> server_;
    TftpXfer* x_ = nullptr;
};

TEST_F(TftpInteropTest, FilesOfEveryShape) {
    struct Case {
        const char* name;
        std::size_t size;
    };
    // Sizes around TFTP's standard 512-byte block: two full blocks, nothing at all, 512 + 188, and
    // 600 blocks with 17 bytes over.
    const Case cases[] = {{"exact.rom", 1024}, {"empty.rom", 0}, {"odd.rom", 700}, {"big.rom", 300 * 1024 + 17}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = random_bytes(c.size, static_cast<unsigned>(c.size));
        server_->add(c.name, content);
        ASSERT_NE(open(c.name), nullptr);
        EXPECT_EQ(read_all(), content);
        EXPECT_EQ(TftpStatus(x_), web::kTftpLastReceived * 65536U);
        TftpClose(x_);
        // Cleared so that TearDown does not close the same transfer again.
        x_ = nullptr;
    }
}

TEST_F(TftpInteropTest, MissingFileEndsTheRead) {
    ASSERT_NE(open("absent.rom"), nullptr);
    std::vector<std::uint8_t> buf(2048);
    EXPECT_EQ(TftpRead(x_, buf.data(), 2048), 0);
    // The state sits in the upper 16 bits and the detail in the lower: 1 is TFTP's error code for
    // a file not found. A complete transfer leaves the lower half 0.
    EXPECT_EQ(TftpStatus(x_), web::kTftpFailed * 65536U + 1);
}

}  // namespace

// The data sink on loopback: a stand-in for the receive thread's round polls the listener.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "link/data_sink.h"

namespace {

using namespace cslink;
using namespace std::chrono_literals;
using Msg = std::array<std::uint8_t, 12>;

Msg ctl(std::uint8_t kind, std::uint8_t code, std::uint8_t op, std::uint32_t size) {
    VsfRecCtlMsg m;
    m.kind = kind;
    m.code = code;
    m.op_type = op;
    m.size = size;
    return encode_ctl_msg(m);
}

class DataSink : public ::testing::Test {
protected:
    void SetUp() override {
        set_data_sink_port(0);
        ASSERT_EQ(ptVSFRecInitialize(), 0);
        port_ = data_sink_bound_port();
        ASSERT_NE(port_, 0);
        round_ = std::thread([this] {
            while (!stop_) {
                const int fd = g_siVSFRecServerSocket.load();
                if (fd >= 0 && data_sink_wants_poll()) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 5) > 0) ptVSFRecServerProcess(fd);
                } else {
                    std::this_thread::sleep_for(2ms);
                }
            }
        });
    }
    void TearDown() override {
        stop_ = true;
        round_.join();
        ptVSFRecTerminate();
    }

    int connect_client() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }
    static void send_all(int fd, const void* b, std::size_t n) { ASSERT_EQ(::send(fd, b, n, MSG_NOSIGNAL), ssize_t(n)); }
    // One 12-byte answer, or nullopt on close or time-out.
    static std::optional<Msg> answer(int fd, std::chrono::milliseconds wait = 3s) {
        Msg m{};
        std::size_t got = 0;
        while (got < m.size()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
            const ssize_t r = ::recv(fd, m.data() + got, m.size() - got, 0);
            if (r <= 0) return std::nullopt;
            got += static_cast<std::size_t>(r);
        }
        return m;
    }
    static bool closed_by_board(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) return false;
        std::uint8_t b;
        return ::recv(fd, &b, 1, 0) == 0;
    }

    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread round_;
};

TEST_F(DataSink, RefusedRequestsAndStartsAnswerZeroAndEndTheSession) {
    struct Case {
        const char* name;
        std::vector<Msg> sent;
        std::uint8_t answer_byte3;
    };
    const Case cases[] = {
        {"transfer request for operation type 3", {ctl(3, 2, 3, 100)}, 0x42},
        {"start of another operation type", {ctl(3, 2, 1, 100), ctl(1, 2, 2, 0)}, 0x22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connect_client();
        std::optional<Msg> last;
        for (const auto& m : c.sent) {
            send_all(fd, m.data(), m.size());
            last = answer(fd);
            ASSERT_TRUE(last);
        }
        EXPECT_EQ((*last)[3], c.answer_byte3);
        EXPECT_EQ((*last)[7], 0) << "refused";
        EXPECT_TRUE(closed_by_board(fd));
        ::close(fd);
    }
}

TEST_F(DataSink, CompletionWaitsForTheLastWholeBlockAndASecondClientWaitsItsTurn) {
    const int fd = connect_client();
    const Msg req = ctl(3, 2, 2, 600);
    send_all(fd, req.data(), req.size());
    ASSERT_TRUE(answer(fd));
    const Msg start = ctl(1, 2, 2, 0);
    send_all(fd, start.data(), start.size());
    ASSERT_TRUE(answer(fd));

    // A second client is left in the backlog while the first is served.
    const int second = connect_client();
    const Msg stop = ctl(1, 6, 0, 0);
    send_all(second, stop.data(), stop.size());
    EXPECT_FALSE(answer(second, 200ms));

    // 600 bytes announced: the count is taken in blocks of 512, so 600 bytes are not enough.
    std::vector<std::uint8_t> data(600, 0x5A);
    send_all(fd, data.data(), data.size());
    EXPECT_FALSE(answer(fd, 1500ms));
    std::vector<std::uint8_t> fill(424, 0);
    send_all(fd, fill.data(), fill.size());
    const auto done = answer(fd);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)[3], 0x24);
    EXPECT_EQ((*done)[6], 2);
    EXPECT_EQ((*done)[7], 1);
    ::close(fd);

    // Once the first session has ended, the waiting client is served.
    const auto stopped = answer(second);
    ASSERT_TRUE(stopped);
    const Msg want = {0xC0, 0xDE, 0x10, 0x25, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(*stopped, want);
    EXPECT_TRUE(closed_by_board(second));
    ::close(second);
}

TEST_F(DataSink, ClientClosingMidBlockEndsTheSessionWithoutCompletion) {
    const int fd = connect_client();
    const Msg req = ctl(3, 2, 1, 512);
    send_all(fd, req.data(), req.size());
    ASSERT_TRUE(answer(fd));
    const Msg start = ctl(1, 2, 1, 0);
    send_all(fd, start.data(), start.size());
    ASSERT_TRUE(answer(fd));
    std::vector<std::uint8_t> half(200, 1);
    send_all(fd, half.data(), half.size());
    ::close(fd);
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (g_blVSFRecRcvThreadActive.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(g_blVSFRecRcvThreadActive.load(), 0);
    EXPECT_EQ(ptVSFRecGetState(), 0u);
    EXPECT_TRUE(data_sink_wants_poll());
}

}  // namespace

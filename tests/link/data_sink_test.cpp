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
#include "platform/mono_clock.h"

namespace {

using namespace cslink;
using namespace std::chrono_literals;
using Msg = std::array<std::uint8_t, 12>;

// Fields not set here keep the defaults of VsfRecCtlMsg, so a test states just the kind, code,
// operation type and size. Below, kind 3 with code 2 is a transfer request, kind 1 with code 2 a
// start and kind 1 with code 6 a stop.
Msg ctl(std::uint8_t kind, std::uint8_t code, std::uint8_t op, std::uint32_t size) {
    VsfRecCtlMsg m;
    m.kind = kind;
    m.code = code;
    m.op_type = op;
    m.size = size;
    return encode_ctl_msg(m);
}

// Each test gets a freshly started sink and a thread that plays the receive round. The test body
// acts as the remote client over real sockets, so whatever it checks has passed through the
// listener, the session and TCP.
class DataSink : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the kernel pick a free port, which is read back below; a fixed port could
        // clash with another test process.
        set_data_sink_port(0);
        ASSERT_EQ(ptVSFRecInitialize(), 0);
        port_ = data_sink_bound_port();
        ASSERT_NE(port_, 0);
        round_ = std::thread([this] {
            while (!stop_) {
                // The listener is loaded again on every turn, and the sink is asked whether it
                // wants polling. While it says no, a new connection stays in the kernel's backlog.
                const int fd = g_siVSFRecServerSocket.load();
                if (fd >= 0 && data_sink_wants_poll()) {
                    // The 5 ms limit bounds how long the thread takes to notice stop_.
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 5) > 0) ptVSFRecServerProcess(fd);
                } else {
                    std::this_thread::sleep_for(2ms);
                }
            }
        });
    }
    void TearDown() override {
        // The round is joined before the sink is terminated, so it cannot poll or serve a listener
        // that is being closed. joinable() is false when a test has already joined the thread
        // itself. The time-out is reset because it outlives the fixture and would leak into the
        // next test.
        stop_ = true;
        if (round_.joinable()) round_.join();
        ptVSFRecTerminate();
        set_data_sink_timeout(kDataSinkDefaultTimeout);
    }

    // The kernel completes the connection from the backlog, so this succeeds even while the sink
    // serves somebody else. The caller owns the descriptor and closes it.
    int connect_client() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }
    // MSG_NOSIGNAL turns a send to a closed peer into an error; without it SIGPIPE would end the
    // whole test process.
    static void send_all(int fd, const void* b, std::size_t n) { ASSERT_EQ(::send(fd, b, n, MSG_NOSIGNAL), ssize_t(n)); }
    // One 12-byte answer, or nullopt on close or time-out.
    static std::optional<Msg> answer(int fd, std::chrono::milliseconds wait = 3s) {
        Msg m{};
        std::size_t got = 0;
        // TCP may deliver the 12 bytes in pieces, so they are collected until complete. The wait
        // applies to each piece, not to the whole answer.
        while (got < m.size()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
            const ssize_t r = ::recv(fd, m.data() + got, m.size() - got, 0);
            if (r <= 0) return std::nullopt;
            got += static_cast<std::size_t>(r);
        }
        return m;
    }
    // True for an orderly end of stream only: a leftover byte makes recv return 1 and a reset
    // makes it return -1. It therefore also shows that nothing followed the answers already read.
    static bool closed_by_board(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        std::uint8_t b;
        return ::recv(fd, &b, 1, 0) == 0;
    }

    // Waits for the condition, at most the deadline.
    template <typename Pred>
    static bool eventually(Pred pred, std::chrono::milliseconds deadline = 5s) {
        // The deadline uses the steady clock of the standard library, so it still runs out when a
        // test has frozen the board's clock.
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // A new client is served: its stop is answered and its connection closed.
    void expect_served_next() {
        const int next = connect_client();
        const Msg stop = ctl(1, 6, 0, 0);
        send_all(next, stop.data(), stop.size());
        const auto a = answer(next);
        ASSERT_TRUE(a) << "the next client is served";
        EXPECT_EQ((*a)[3], 0x25);
        EXPECT_TRUE(closed_by_board(next));
        ::close(next);
    }

    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread round_;
};

// Byte 3 of an answer tells which message it belongs to and byte 7 is 1 for accepted, 0 for
// refused. In the second case the request for type 1 is answered first, then the start names type
// 2 and is refused.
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

// The first client holds the session from its request until its completion; the second one's stop
// waits unread in its socket and needs no second send.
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
    // 600 + 424 = 1,024 bytes, exactly two blocks of 512, which releases the completion.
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
    // All 12 bytes are compared here, where the other tests look at single bytes of an answer.
    const Msg want = {0xC0, 0xDE, 0x10, 0x25, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(*stopped, want);
    EXPECT_TRUE(closed_by_board(second));
    ::close(second);
}

TEST_F(DataSink, SilentClientIsClosedAfterTheTimeOutAndTheNextIsServed) {
    // 300 ms lies well below the 5 s that closed_by_board waits, so each case ends by the time-out
    // under test.
    set_data_sink_timeout(300ms);
    struct Case {
        const char* name;
        std::vector<Msg> messages;
        std::size_t extra_bytes;  // sent behind the messages, then nothing more
    };
    const Case cases[] = {
        {"silent from the start", {}, 0},
        {"one byte of a control message", {}, 1},
        {"half a data block", {ctl(3, 2, 1, 512), ctl(1, 2, 1, 0)}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connect_client();
        for (const auto& m : c.messages) {
            send_all(fd, m.data(), m.size());
            ASSERT_TRUE(answer(fd));
        }
        const std::vector<std::uint8_t> extra(c.extra_bytes, 0xC0);
        if (!extra.empty()) send_all(fd, extra.data(), extra.size());
        EXPECT_TRUE(closed_by_board(fd));
        ::close(fd);
        expect_served_next();
    }
}

TEST_F(DataSink, ClientThatTakesNoAnswersIsClosedAndTheNextIsServed) {
    set_data_sink_timeout(300ms);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The receive buffer is shrunk before connecting, so the window offered to the board is small
    // from the start.
    const int small = 2048;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The board's side gets a small send buffer too, so that a few hundred answers fill both.
    ASSERT_TRUE(eventually([] { return g_siVSFRecClientSocket.load() >= 0; }));
    ::setsockopt(g_siVSFRecClientSocket.load(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Transfer requests, each answered, until the client's own sending stalls: it reads none.
    const Msg req = ctl(3, 2, 1, 0);
    // The unread answers fill the client's receive buffer and the board's send buffer, the board
    // stops reading, and then the requests back up until send gives EAGAIN. The loop ends when no
    // room appears within 1 s, or on another error, such as the board having closed the
    // connection.
    for (;;) {
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) continue;
        if (errno != EAGAIN) break;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
    }
    EXPECT_TRUE(eventually([] { return g_blVSFRecRcvThreadActive.load() == 0; }));
    ::close(fd);
    expect_served_next();
}

// A stop that only polled for the session's end would return while a session in its
// completion pause still ran; the stop ends the pause and joins the session. The board's clock
// stands still, so the pause never ends by itself.
TEST_F(DataSink, StopEndsASessionInItsCompletionPauseAndJoinsIt) {
    platform::use_manual_mono_clock(platform::mono_now_us());
    const int fd = connect_client();
    // One block of 512 bytes is announced and sent below, so the session has all its data and only
    // the pause stands between it and the completion.
    for (const Msg& m : {ctl(3, 2, 2, 512), ctl(1, 2, 2, 0)}) {
        send_all(fd, m.data(), m.size());
        ASSERT_TRUE(answer(fd));
    }
    const std::vector<std::uint8_t> block(512, 0x11);
    send_all(fd, block.data(), block.size());
    ASSERT_TRUE(eventually([] { return data_sink_op_info().received >= 512; }));
    // The receive thread goes first, as in the stack's stop.
    stop_ = true;
    round_.join();
    ptVSFRecTerminate();
    EXPECT_EQ(g_blVSFRecRcvThreadActive.load(), 0) << "the stop returned while its session ran";
    EXPECT_EQ(data_sink_op_info().state, 0u);
    // A closed connection and a silent one both give nullopt, so either passes; only a full answer
    // fails.
    EXPECT_FALSE(answer(fd, 100ms)) << "no completion after the stop";
    platform::use_real_mono_clock();
    ::close(fd);
}

TEST_F(DataSink, ClientClosingMidBlockEndsTheSessionWithoutCompletion) {
    const int fd = connect_client();
    const Msg req = ctl(3, 2, 1, 512);
    send_all(fd, req.data(), req.size());
    ASSERT_TRUE(answer(fd));
    const Msg start = ctl(1, 2, 1, 0);
    send_all(fd, start.data(), start.size());
    ASSERT_TRUE(answer(fd));
    // 200 of the 512 announced bytes leave the session in the middle of a block when the close
    // arrives.
    std::vector<std::uint8_t> half(200, 1);
    send_all(fd, half.data(), half.size());
    ::close(fd);
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (g_blVSFRecRcvThreadActive.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(g_blVSFRecRcvThreadActive.load(), 0);
    EXPECT_EQ(ptVSFRecGetState(), 0u);
    // Polling again matters as much as the ended session: without it the round would skip the
    // listener and no later client would be served.
    EXPECT_TRUE(data_sink_wants_poll());
}

}  // namespace

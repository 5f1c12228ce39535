#include "sys/line/line_driver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <cstring>
#include <string>
#include <vector>

#include "line/pty_harness.h"
#include "sys/data_socket.h"

namespace {

// The pty is a member, so it is destroyed only after TearDown has shut the driver down; the
// terminal still exists when its settings are put back.
class SerialLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        line::set_console_device(pty.slave_path());
        ASSERT_EQ(COMM_Initialize(), 0);
    }
    void TearDown() override { line::comm_shutdown(); }

    // Polls line 0 until a character comes or the deadline passes.
    int next_char(unsigned char* c) {
        // Keeps the result of the last poll, so a missed deadline returns that failing value and
        // the caller's check for 1 reports it.
        int r = -1;
        test::wait_for([&] { return (r = COMM_Get_Char(0, c)) == 1; });
        return r;
    }

    test::PtyHarness pty;
};

TEST_F(SerialLineTest, ReturnBecomesLineFeedAndLineFeedGoesOutAsCrLf) {
    unsigned char c = 0;
    EXPECT_EQ(COMM_Get_Char(0, &c), -1) << "nothing typed yet";

    pty.type("a\r");
    ASSERT_EQ(next_char(&c), 1);
    EXPECT_EQ(c, 'a');
    ASSERT_EQ(next_char(&c), 1);
    EXPECT_EQ(c, '\n');

    // The count is of the caller's characters, not of the carriage returns added on the way out: 3
    // and then 1 characters go in, 6 bytes come out.
    EXPECT_EQ(COMM_Put_String(0, "x\ny", 3), 3);
    EXPECT_EQ(COMM_Put_Char(0, '\n'), 0);
    EXPECT_EQ(pty.read_at_least(6), "x\r\ny\r\n");
}

TEST_F(SerialLineTest, PollHoldsTheCharacterForTheNextTake) {
    pty.type("q");
    // COMM_Recv_Bytes has to read the character to know of it, so the driver must keep it for the
    // next COMM_Get_Char; otherwise the poll would lose it.
    ASSERT_TRUE(test::wait_for([] { return COMM_Recv_Bytes(0) == 1; }));
    EXPECT_EQ(COMM_Recv_Bytes(0), 1) << "a second poll sees the held character";
    unsigned char c = 0;
    EXPECT_EQ(COMM_Get_Char(0, &c), 1);
    EXPECT_EQ(c, 'q');
    EXPECT_EQ(COMM_Recv_Bytes(0), -1);
    EXPECT_EQ(COMM_Get_Char(0, &c), -1);
}

// The pump and a remote line's dialogue thread both poll line 0: a character seen by both
// polls is taken by one of them, and the other must not be left waiting for the next one.
TEST_F(SerialLineTest, TwoPollersShareTheLineWithoutWaiting) {
    std::atomic<int> taken{0};
    std::atomic<long> polls[2] = {0, 0};
    std::atomic<bool> stop{false};
    // Spins without sleeping and counts finished calls, so a call that blocks shows as a counter
    // that stands still.
    auto poller = [&](int k) {
        unsigned char c;
        while (!stop) {
            if (COMM_Get_Char(0, &c) == 1) ++taken;
            ++polls[k];
        }
    };
    auto a = std::async(std::launch::async, poller, 0);
    auto b = std::async(std::launch::async, poller, 1);
    bool stuck = false;
    // One character is typed per round, so after round i at least i + 1 have been taken; round 0
    // waits for the first.
    for (int i = 0; i < 50 && !stuck; ++i) {
        pty.type("k");
        ASSERT_TRUE(test::wait_for([&] { return taken.load() > i; }));
        // Both pollers come back from their calls while nothing more is typed (a loaded
        // machine may run them late: the deadline is the harness's, not a measure).
        const long before[2] = {polls[0].load(), polls[1].load()};
        // Asks for two more finished calls from each poller. The first may have been under way
        // when the counts were read, but the second must have started afterwards, with no input
        // left.
        stuck = !test::wait_for([&] { return polls[0] > before[0] + 1 && polls[1] > before[1] + 1; });
    }
    EXPECT_FALSE(stuck) << "a poller waits for input that does not come";
    stop = true;
    // One character for each poller that may be blocked. The stop flag is already set, so a
    // released poller leaves its loop instead of calling again.
    if (stuck) pty.type("xx");  // let it go, so the test can end
    a.wait();
    b.wait();
}

// SetUp has already opened the line, so it is shut down first to see the terminal's own settings.
// These belong to the terminal and not to a descriptor, so the harness's slave descriptor shows
// what the driver changed through its own.
TEST_F(SerialLineTest, TerminalIsRawWhileOpenAndRestoredAfter) {
    line::comm_shutdown();
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave_fd(), &before), 0);
    // If the terminal started out raw, the comparison at the end would hold even without a
    // restore.
    ASSERT_NE(before.c_lflag & ICANON, 0u) << "a fresh pty starts canonical";

    ASSERT_EQ(COMM_Initialize(), 0);
    termios during{};
    ASSERT_EQ(tcgetattr(pty.slave_fd(), &during), 0);
    // With these off, characters arrive without waiting for a full line, are not echoed by the
    // terminal, and Ctrl-C comes in as a byte instead of raising a signal.
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_NE(during.c_iflag & ICRNL, 0u);
    EXPECT_EQ(during.c_iflag & IXON, 0u);
    EXPECT_NE(during.c_oflag & ONLCR, 0u);
    // With a minimum of 1, a blocking read waits until a character comes, which is why two pollers
    // must not both act on the same one.
    EXPECT_EQ(during.c_cc[VMIN], 1);

    line::comm_shutdown();
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave_fd(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST_F(SerialLineTest, TerminalIsRestoredWhenTheBoardIsTerminated) {
    line::comm_shutdown();
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave_fd(), &before), 0);
    // The signal is raised in a child so that the test process survives it. The child leaves only
    // by the signal or by _exit, so it never runs the rest of the test program; status 1 means the
    // line did not open, 2 that SIGTERM did not end the process.
    const pid_t child = fork();
    if (child == 0) {
        if (COMM_Initialize() != 0) _exit(1);
        raise(SIGTERM);
        _exit(2);  // not reached: SIGTERM ends the process after the restore
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The restore must not turn the termination into a normal exit: the parent still has to see
    // death by SIGTERM.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave_fd(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    ASSERT_EQ(COMM_Initialize(), 0);  // for TearDown
}

TEST_F(SerialLineTest, AStuckTerminalDoesNotHangTheWriterAndRecovers) {
    // One mebibyte is far more than a pty holds, so the writer is sure to meet a full terminal.
    const std::string big(1 << 20, 'w');
    auto writer = std::async(std::launch::async, [&] {
        COMM_Put_String(0, big.data(), static_cast<int>(big.size()));
        return COMM_Put_String(0, "lost", 4);
    });
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "nobody reads the terminal, yet the writer comes back";
    // The full length comes back although nobody has read anything, so on the serial line the
    // count does not prove that the text arrived.
    EXPECT_EQ(writer.get(), 4);

    // Once the far end reads again, text flows again.
    pty.read_until([](const std::string&) { return false; }, std::chrono::milliseconds(200));
    pty.take();
    EXPECT_EQ(COMM_Put_String(0, "back", 4), 4);
    const std::string got = pty.read_until(
        [](const std::string& s) { return s.find("back") != std::string::npos; });
    EXPECT_NE(got.find("back"), std::string::npos);
}

TEST(SerialLineFallback, MissingDeviceReportsErrnoAndLeavesTheLineUsable) {
    line::set_console_device("/nonexistent/console");
    // Failure is reported as a positive errno value, not as -1; success is 0.
    EXPECT_EQ(COMM_Initialize(), ENOENT);
    EXPECT_EQ(COMM_Get_Baud_Rate(0), 0);
    line::comm_shutdown();
}

// ---- user lines ----

struct FakeTransport {
    std::string in;       // what recvChar hands out
    std::string out;      // what was sent
    int closes = 0;
};
// The context bytes hold a pointer to the fake, not the fake itself. They are copied out with
// memcpy, so nothing is assumed about their alignment.
FakeTransport* transport_of(void* user) {
    FakeTransport* t = nullptr;
    std::memcpy(&t, user, sizeof t);
    return t;
}
// Follows the receive convention of user lines: 1 for a character, 0 for nothing waiting.
int fake_recv(unsigned char* c, void* user) {
    auto* t = transport_of(user);
    if (t->in.empty()) return 0;
    *c = static_cast<unsigned char>(t->in.front());
    t->in.erase(0, 1);
    return 1;
}
int fake_send(unsigned char c, void* user) {
    transport_of(user)->out += static_cast<char>(c);
    return 1;
}
int fake_send_packet(const char* b, int n, void* user) {
    transport_of(user)->out.append(b, static_cast<size_t>(n));
    return n;
}
int fake_check(void* user) { return transport_of(user)->in.empty() ? 0 : 1; }
void fake_close(void* user) { ++transport_of(user)->closes; }

// Passes the address of its own parameter, which is gone once this returns, so it relies on the
// driver copying the context during the call.
CommLineFunc* open_fake(int line, FakeTransport* t) {
    return COMM_Open_Line_IF(line, fake_recv, fake_send, nullptr, fake_send_packet, fake_check,
                             fake_close, &t, sizeof t);
}

class UserLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        line::set_console_device("");
        COMM_Initialize();
    }
    void TearDown() override { line::comm_shutdown(); }

    FakeTransport t[kCommUserLines];  // outlive the lines, which TearDown closes
};

TEST_F(UserLineTest, OnlyLinesTwoToSixRegister) {
    for (int line : {-1, 0, 1, 7, 8}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(open_fake(line, &t[0]), nullptr);
    }
    EXPECT_EQ(COMM_Get_Line_Free(), 2) << "nothing was registered";
}

TEST_F(UserLineTest, FreeLineSearchAndReuseAfterClose) {
    for (int i = 0; i < kCommUserLines; ++i) {
        const int line = COMM_Get_Line_Free();
        ASSERT_EQ(line, kCommFirstUserLine + i);
        ASSERT_NE(open_fake(line, &t[i]), nullptr);
    }
    EXPECT_EQ(COMM_Get_Line_Free(), kCommNoFreeLine);

    COMM_Close_Line_IF(4);
    EXPECT_EQ(t[2].closes, 1);
    EXPECT_EQ(COMM_Get_Line_Free(), 4);
    COMM_Close_Line_IF(4);
    EXPECT_EQ(t[2].closes, 1) << "a closed line is not closed twice";
}

TEST_F(UserLineTest, UnregisteredLinesFailSoftly) {
    struct Case {
        const char* name;
        int line;
    };
    const Case cases[] = {{"never registered", 5}, {"out of range", 9}, {"negative", -4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char ch;
        char buf[4];
        // The failure value depends on the call: kCommNoLine for a single character out, a count
        // of 0 for strings, and -1 for input, which keeps a missing line apart from an idle user
        // line's 0.
        EXPECT_EQ(COMM_Put_Char(c.line, 'x'), kCommNoLine);
        EXPECT_EQ(COMM_Put_String(c.line, "xy", 2), 0);
        EXPECT_EQ(COMM_Get_Char(c.line, &ch), -1);
        EXPECT_EQ(COMM_Recv_Bytes(c.line), -1);
        EXPECT_EQ(COMM_Get_String(c.line, buf, sizeof buf), 0);
    }
    // Closing the serial line through the user-line call leaves it alone.
    COMM_Close_Line_IF(0);
    EXPECT_EQ(COMM_Set_Baud_Rate(0, 9600), 0);
}

TEST_F(UserLineTest, CallsReachTheRegisteredFunctionsWithAPrivateContext) {
    t[0].in = "hi\r";
    FakeTransport* ctx = &t[0];
    ASSERT_NE(COMM_Open_Line_IF(3, fake_recv, fake_send, nullptr, fake_send_packet, fake_check,
                                fake_close, &ctx, sizeof ctx),
              nullptr);
    ctx = nullptr;  // the line keeps its own copy of the context bytes

    // The poll only asks the check function, so the 'h' is still there for the next call.
    EXPECT_EQ(COMM_Recv_Bytes(3), 1);
    unsigned char c = 0;
    EXPECT_EQ(COMM_Get_Char(3, &c), 1);
    EXPECT_EQ(c, 'h');
    EXPECT_EQ(COMM_Get_Char_Echo(3, &c, 0), 1);
    EXPECT_EQ(COMM_Get_Char_Echo(3, &c, 1), 1) << "the line feed after the echoed return";
    EXPECT_EQ(COMM_Recv_Bytes(3), 0);
    EXPECT_EQ(COMM_Put_String(3, "ok", 2), 2);
    EXPECT_EQ(COMM_printf(3, "%d!", 42), 3);
    // The 'h' was taken without echo and is absent. The 'i' is echoed, the return goes back as
    // "\r\n", and then come "ok" and the three characters of "42!".
    EXPECT_EQ(t[0].out, "i\r\nok42!");
}

// ---- the TCP maintenance line functions ----

struct TcpPair {
    int listener = -1, client = -1, server = -1;
    // buffer_bytes: fixed small socket buffers, so a peer that stops reading fills them for good.
    explicit TcpPair(int buffer_bytes = 0) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        // Set before connecting, so the window the client offers is small from the start.
        if (buffer_bytes > 0) {
            ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
        }
        ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        server = ::accept(listener, nullptr, nullptr);
        vm_DataFcntl(server, F_SETFL, O_NONBLOCK);
        if (buffer_bytes > 0) {
            ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
        }
    }
    // Closing a line closes its socket too, so a test that does so sets server to -1; otherwise
    // this would close that descriptor number a second time.
    ~TcpPair() {
        for (int fd : {listener, client, server}) {
            if (fd >= 0) ::close(fd);
        }
    }
};

TEST_F(UserLineTest, EtherLineTellsNoDataFromAClosedPeer) {
    TcpPair tcp;
    // Here the context is the descriptor number itself, not a pointer to something the test must
    // keep alive.
    std::int32_t fd = tcp.server;
    const int line = COMM_Get_Line_Free();
    ASSERT_NE(COMM_Open_Line_IF(line, ETHER_Recv_Char, ETHER_Send_Char, ETHER_Recv_Packet,
                                ETHER_Send_Packet, ETHER_Check_Rx_Bytes, ETHER_Close, &fd, sizeof fd),
              nullptr);
    unsigned char c = 0;
    EXPECT_EQ(COMM_Get_Char(line, &c), 0) << "nothing waiting";
    EXPECT_EQ(COMM_Recv_Bytes(line), 0);

    ASSERT_EQ(::send(tcp.client, "z", 1, 0), 1);
    ASSERT_TRUE(test::wait_for([&] { return COMM_Recv_Bytes(line) == 1; }));
    EXPECT_EQ(COMM_Get_Char(line, &c), 1);
    EXPECT_EQ(c, 'z');

    EXPECT_EQ(COMM_Put_String(line, "abc", 3), 3);
    // Zeroed, so the three bytes received end in a NUL for the string comparison.
    char buf[8] = {};
    ASSERT_EQ(::recv(tcp.client, buf, sizeof buf, 0), 3);
    EXPECT_STREQ(buf, "abc");

    ::shutdown(tcp.client, SHUT_WR);
    // Only the client's sending side is shut. The socket's recv then returns 0 for end of stream,
    // which the line must turn into a negative value because its own 0 means nothing is waiting.
    int r = 0;
    ASSERT_TRUE(test::wait_for([&] { return (r = COMM_Get_Char(line, &c)) != 0; }));
    EXPECT_LT(r, 0) << "a closed peer is not mistaken for an idle one";

    COMM_Close_Line_IF(line);
    EXPECT_EQ(::fcntl(tcp.server, F_GETFD), -1) << "closing the line closes its socket";
    tcp.server = -1;
}

TEST_F(UserLineTest, APeerThatStopsReadingCostsTheGraceTimeOnce) {
    TcpPair tcp(4096);
    std::int32_t fd = tcp.server;
    const int line = COMM_Get_Line_Free();
    ASSERT_NE(COMM_Open_Line_IF(line, ETHER_Recv_Char, ETHER_Send_Char, ETHER_Recv_Packet,
                                ETHER_Send_Packet, ETHER_Check_Rx_Bytes, ETHER_Close, &fd, sizeof fd),
              nullptr);
    // The client reads nothing: fill the connection until not even a byte fits.
    const std::string chunk(4096, 'f');
    // Tries sizes 4096, 2048 and so on down to 1, each until it is refused, to fill gaps too small
    // for a whole chunk. The kernel may still move bytes to the client and free some room, so the
    // connection counts as full only after 100 ms without becoming writable and one more refused
    // byte.
    ASSERT_TRUE(test::wait_for([&] {
        for (std::size_t size = chunk.size(); size > 0; size /= 2) {
            while (::send(tcp.server, chunk.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
            }
        }
        pollfd p{tcp.server, POLLOUT, 0};
        return poll(&p, 1, 100) == 0 && ::send(tcp.server, "f", 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0;
    }));
    // One pump pass per text, as print line 0 bound to the session would make.
    auto pump = std::async(std::launch::async, [line] {
        // Ten seconds for 100 texts leaves 100 ms each, so a longer grace time paid on every text
        // would miss the deadline.
        for (int i = 0; i < 100; ++i) COMM_Put_String(line, "log text\r\n", 10);
    });
    EXPECT_EQ(pump.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "every text waited for a peer that does not read";
    pump.wait();

    // Once the peer reads again, text flows again.
    std::vector<char> sink(1 << 16);
    while (::recv(tcp.client, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
    }
    int sent = 0;
    // Room may appear on the sending side only some time after the client has read, so the test
    // keeps draining and retrying until all 4 characters are accepted. Unlike the stuck serial
    // line, a short count here shows that text was not taken.
    ASSERT_TRUE(test::wait_for([&] {
        while (::recv(tcp.client, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
        }
        return (sent = COMM_Put_String(line, "back", 4)) == 4;
    }));
    COMM_Close_Line_IF(line);
    tcp.server = -1;
}

}  // namespace

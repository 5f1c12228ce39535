// The receive thread's socket round on loopback: the board's unicast socket on an ephemeral
// port, a peer socket standing in for the call server, APP_MAIN open for receiving.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "link/duplicate_store.h"
#include "link/link_integrity.h"
#include "link/link_queue_env.h"
#include "link/link_sockets.h"
#include "link/link_stack.h"
#include "link/packet_dispatch.h"
#include "link/packet_rx.h"
#include "platform/bytes.h"

namespace {

using namespace cslink;
using Bytes = std::vector<std::uint8_t>;

// Board and call server share this address, so the port alone tells their sockets apart.
constexpr std::uint32_t kLoopback = 0x7F000001;

// A timeout and a poll error both give false.
bool readable(int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, wait_ms) > 0;
}

// A call-server packet of the message type and flags around the payload, checksum and MAC
// computed for a sender on loopback.
Bytes packet(std::uint8_t msg_type, std::uint8_t flags, std::uint16_t seq, const Bytes& payload) {
    PtPktHeader h;
    h.sender_type = kPtSenderTypeCallServer;
    h.msg_type = msg_type;
    h.flags = flags;
    h.length = static_cast<std::uint16_t>(payload.size());
    h.seq = seq;
    Bytes out(kPtPktHeaderSize + payload.size());
    build_link_packet(out, h, payload, kLoopback, kLoopback, link_integrity());
    return out;
}

// A ZolanMsg command of n bytes in all (code 12, element length to match).
Bytes command(std::size_t n) {
    // The total includes the nine fixed bytes, so n must be at least 9 or the length wraps. For 20
    // bytes the length field is 11.
    Bytes m(n, 0x5A);
    bytes::put_be32(m, 0, 0xAABBCCDD);
    m[5] = 2;
    m[6] = 12;
    bytes::put_be16(m, 7, static_cast<std::uint16_t>(n - 9));
    return m;
}

// Joins two real UDP sockets to the receive code: the peer sends to the board's port, a test runs
// the receive step, then reads the answer at the peer and the delivered messages from APP_MAIN.
class ReceiveRound : public link_test::LinkQueueTest {
protected:
    void SetUp() override {
        LinkQueueTest::SetUp();
        g_ulPtLocalIPAddr = kLoopback;
        set_call_server_address(kLoopback);
        ASSERT_EQ(ptPktRxInitRcvSocket(0), 0);
        // Answers leave through the receive socket, so the peer gets them from the port it sent
        // to.
        g_siPktTxSocket = g_siPktRxSocket;
        board_.sin_family = AF_INET;
        // Stored without htons, since the port is already in network order.
        board_.sin_port = ptPktRxGetSigPort();
        board_.sin_addr.s_addr = htonl(kLoopback);
        peer_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(kLoopback);
        // Port 0 lets the system choose, which gives the peer an address the board can answer.
        ASSERT_EQ(::bind(peer_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        ptPktRxInitRcvBuffer();
        ptPktRxInitDChk();
        app_main_ = ptMsgQOpen(APP_MAIN, kMsgQModeRecvNoWait, 1);
        g_siPktRxMsgQIDs[APP_MAIN] = ptMsgQOpen(APP_MAIN, kMsgQModeSend, 0);
        ASSERT_GE(app_main_, 0);
    }
    void TearDown() override {
        ptPktRxTermRcvSocket();
        if (peer_ >= 0) ::close(peer_);
        ptPktRxTermDChk();
        // Clears the stored queue handles so that a later test cannot post through them.
        for (int& h : g_siPktRxMsgQIDs) h = -1;
        LinkQueueTest::TearDown();
    }

    void send_to_board(const Bytes& dg) const {
        ASSERT_EQ(::sendto(peer_, dg.data(), dg.size(), 0, reinterpret_cast<const sockaddr*>(&board_), sizeof board_),
                  static_cast<ssize_t>(dg.size()));
    }
    // The board's answer to the peer, or nullopt when none comes.
    std::optional<PtPktHeader> answer(int wait_ms = 1000) const {
        if (!readable(peer_, wait_ms)) return std::nullopt;
        std::uint8_t b[2048];
        const ssize_t n = ::recv(peer_, b, sizeof b, 0);
        // Anything shorter than a header cannot be decoded and counts as no answer.
        if (n < static_cast<ssize_t>(kPtPktHeaderSize)) return std::nullopt;
        return decode_header(MsgView(b, static_cast<std::size_t>(n)));
    }
    int app_main_messages() const {
        // Counting also empties the queue, so the next case starts from zero.
        int n = 0;
        std::uint8_t buf[kMsgQMaxMsgSize];
        while (ptMsgQReceive(app_main_, buf) > 0) ++n;
        return n;
    }
    // One socket round once the datagram sent has arrived.
    void round() const {
        // Waiting first ensures the round finds the datagram instead of running with nothing to
        // read.
        ASSERT_TRUE(readable(g_siPktRxSocket, 2000));
        ptPktRxSelectProcess();
    }

    sockaddr_in board_{};
    int peer_ = -1;
    int app_main_ = -1;
};

TEST_F(ReceiveRound, DatagramLongerThanTheAreaFailsTheLengthRule) {
    const Bytes full = packet(0x21, kPktFlagReliable, 7, command(1006));
    // The 14-byte header plus 1,006 bytes fills the receive area exactly; one byte more must be
    // noticed even though the extra does not fit.
    ASSERT_EQ(full.size(), 1020u);
    Bytes one_over = full;
    one_over.push_back(0);  // still declares 1,006: what fitted the area would pass as valid
    Bytes consistent = packet(0x21, kPktFlagReliable, 7, command(1007));
    Bytes jumbo = packet(0x21, kPktFlagReliable, 7, command(1006));
    jumbo.resize(9000, 0xEE);
    struct Case {
        const char* name;
        Bytes dg;
        std::uint8_t answer_flag;
        int delivered;
    };
    const Case cases[] = {
        {"1,020 bytes declaring 1,006", full, kPktFlagAck, 1},
        {"1,021 bytes declaring 1,006", one_over, kPktFlagNak, 0},
        {"1,021 bytes declaring 1,007", consistent, kPktFlagNak, 0},
        {"9,000 bytes", jumbo, kPktFlagNak, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use sequence number 7, so without a reset the later ones could be treated as
        // duplicates of the first.
        ptPktRxInitDChk();
        send_to_board(c.dg);
        ASSERT_TRUE(readable(g_siPktRxSocket, 2000));
        EXPECT_EQ(ptPktRxRcvProcess(g_siPktRxSocket), c.delivered);
        const auto a = answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->msg_type, 0x12);
        // Masks out the other flags, so the comparison shows which of ACK and NAK was sent.
        EXPECT_EQ(a->flags & (kPktFlagAck | kPktFlagNak), c.answer_flag);
        EXPECT_EQ(a->ack_seq, 7);
        EXPECT_EQ(app_main_messages(), c.delivered);
    }
}

TEST_F(ReceiveRound, OnlyValidDatagramsCountTowardThePause) {
    Bytes bad_checksum = packet(0x21, kPktFlagReliable, 1, command(20));
    // Damaged after the packet was built, so the stored checksum no longer matches.
    bad_checksum[11] ^= 0xFF;
    Bytes bad_mac = packet(0x21, 0, 2, command(20));
    bad_mac[13] ^= 0xFF;
    Bytes bad_length = packet(0x21, 0, 3, command(20));
    // One byte arrives beyond the declared 20.
    bad_length.push_back(0);
    Bytes other_board = packet(0x21, kPktFlagMulticast, 4, [] {
        // Seventeen bytes are the nine fixed ones plus an eight-byte MAC element, so the length
        // field already fits.
        Bytes c = command(17);
        c[6] = 31;
        const Bytes mac = {0x01, 0x06, 0x02, 0, 0, 0, 0, 0x99};
        std::copy(mac.begin(), mac.end(), c.begin() + 9);
        return c;
    }());
    const Bytes garbage(300, 0xA5);
    struct Step {
        const char* name;
        Bytes dg;
        int counter_after;
    };
    std::vector<Step> steps;
    // Twenty rejected datagrams pass the pause threshold of six several times over, so counting
    // them by mistake would show as a nonzero counter.
    for (int i = 0; i < 4; ++i) {
        steps.push_back({"bad checksum", bad_checksum, 0});
        steps.push_back({"bad MAC", bad_mac, 0});
        steps.push_back({"bad length", bad_length, 0});
        steps.push_back({"multicast for another board", other_board, 0});
        steps.push_back({"garbage", garbage, 0});
    }
    // Valid datagrams still pause after every sixth, garbage between them or not.
    for (int i = 1; i <= 7; ++i) {
        // The counter runs 1 to 5, returns to 0 at the sixth valid datagram and stands at 1 after
        // the seventh. Garbage in between must leave it where it was.
        steps.push_back({"valid", packet(0x21, 0, static_cast<std::uint16_t>(100 + i), command(20)), i % 6});
        steps.push_back({"garbage between", garbage, i % 6});
    }
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        send_to_board(s.dg);
        // One round per datagram, so the counter can be checked after each.
        round();
        EXPECT_EQ(rx_burst_counter(), s.counter_after);
    }
    // Seven valid commands were sent, so a higher count would mean a rejected datagram got
    // through.
    EXPECT_EQ(app_main_messages(), 7);
}

// UDP drops what the receive buffer cannot hold without telling the sender. The test therefore
// sends the whole burst before reading anything and counts what was kept.
TEST(LinkSocket, HoldsAFullBurstOfFullSizeDatagramsWhileNobodyReads) {
    g_ulPtLocalIPAddr = kLoopback;
    ASSERT_EQ(ptPktRxInitRcvSocket(0), 0);
    sockaddr_in board{};
    board.sin_family = AF_INET;
    board.sin_port = ptPktRxGetSigPort();
    board.sin_addr.s_addr = htonl(kLoopback);
    const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Full-size datagrams take the most buffer space; their content is irrelevant because they are
    // read directly, bypassing validation.
    const Bytes dg(kPktRxMax, 0x33);
    for (int i = 0; i < kPktRxBurstDatagrams; ++i)
        ::sendto(peer, dg.data(), dg.size(), 0, reinterpret_cast<sockaddr*>(&board), sizeof board);
    int held = 0;
    // Larger than a datagram of the burst, so none is cut short. The non-blocking read ends the
    // loop once the socket is empty.
    std::uint8_t b[2048];
    while (::recv(g_siPktRxSocket, b, sizeof b, MSG_DONTWAIT) > 0) ++held;
    EXPECT_EQ(held, kPktRxBurstDatagrams);
    ::close(peer);
    ptPktRxTermRcvSocket();
}

}  // namespace

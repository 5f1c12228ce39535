// What a queued message becomes on the wire. The test process takes a network namespace of
// its own (root only) so the link's fixed ports can be bound on its private loopback.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "link/link_integrity.h"
#include "link/link_sockets.h"
#include "link/link_stack.h"
#include "link/packet_tx.h"
#include "link/typed_queue.h"
#include "platform/bytes.h"

namespace {

using namespace cslink;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kBoard = 0x7F000001;   // 127.0.0.1
constexpr std::uint32_t kServer = 0x7F000002;  // 127.0.0.2

int udp_bound(std::uint32_t addr, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<Bytes> receive(int fd, int wait_ms = 500) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
    std::uint8_t b[2048];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n < 0) return std::nullopt;
    return Bytes(b, b + n);
}

class PacketTx : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) return;
        private_net_ = true;
    }
    void SetUp() override {
        if (!private_net_) GTEST_SKIP() << "needs root for a network namespace of its own";
        g_ulPtLocalIPAddr = kBoard;
        g_siPktTxSocket = udp_bound(kBoard, kLinkUnicastPort);
        server_ = udp_bound(kServer, kLinkUnicastPort);
        ASSERT_GE(g_siPktTxSocket, 0);
        ASSERT_GE(server_, 0);
    }
    void TearDown() override {
        if (g_siPktTxSocket >= 0) ::close(g_siPktTxSocket);
        g_siPktTxSocket = -1;
        if (server_ >= 0) ::close(server_);
    }
    // A type-3 message to the server (without a port element when port is 0).
    static Bytes message(std::uint8_t sender, std::uint8_t code, std::uint32_t sub, const Bytes& payload,
                         std::uint16_t port = kLinkUnicastPort) {
        Bytes addr(kPtAddrInfoSize);
        ptPktCmnMakeAddrInfo(addr, kServer, port);
        if (port == 0) addr.resize(6);
        Bytes q(kMsgQMaxMsgSize);
        ptMsgQWriteHeaderAll(q, sender, code, static_cast<std::uint16_t>(12 + addr.size() + payload.size()));
        ptMsgQWriteParamType3(q, sub, addr, payload);
        q.resize(4 + 12 + addr.size() + payload.size());
        return q;
    }

    static inline bool private_net_ = false;
    int server_ = -1;
};

TEST_F(PacketTx, QueuedMessagesBecomeTheirPacketsOrAreDropped) {
    const Bytes body = {0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x02, 0x1D, 0x00, 0x00};
    struct Case {
        const char* name;
        Bytes msg;
        std::optional<std::pair<std::uint8_t, std::uint8_t>> sent;  // message type, flags
        std::uint8_t sender_type = kPtSenderTypeBoard;
    };
    const Case cases[] = {
        {"echo request from the application", message(0, GenReq, 23, body), std::pair{0x53, kPktFlagEchoReq}},
        {"echo request from sender 1", message(1, GenReq, 23, body), std::nullopt},
        {"PPPP request from sender 2", message(2, GenReq, 27, body), std::pair{0x33, kPktFlagShortMac}, 0x00},
        {"MPPP request to the given address", message(0, MPPPReq, 1, body), std::pair{0x23, 0}},
        {"MPPP command from the application", message(0, MPPPCmd, 1, body), std::nullopt},
        {"MPPP event of an unknown sub-message", message(0, MPPPEvt, 2, body), std::nullopt},
        {"MPPP reply without a port element goes to 5588", message(0, MPPPRep, 1, body, 0), std::pair{0x24, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ptPktTxProcessMsg(c.msg);
        const auto got = receive(server_, c.sent ? 500 : 50);
        ASSERT_EQ(got.has_value(), c.sent.has_value());
        if (!got) continue;
        ASSERT_EQ(got->size(), kPtPktHeaderSize + body.size());
        const PtPktHeader h = decode_header(*got);
        EXPECT_EQ(h.msg_type, c.sent->first);
        EXPECT_EQ(h.flags, c.sent->second);
        EXPECT_EQ(h.sender_type, c.sender_type);
        EXPECT_EQ(h.ack_seq, kPtNoAckSeq);
        EXPECT_EQ(Bytes(got->begin() + kPtPktHeaderSize, got->end()), body);
        EXPECT_EQ(check_link_packet(*got, kBoard, kBoard, link_integrity()), PacketCheck::kValid);
    }
}

TEST_F(PacketTx, AckCarriesTheAnsweredSequenceAndNoPayload) {
    Bytes addr(kPtAddrInfoSize);
    ptPktCmnMakeAddrInfo(addr, kServer, kLinkUnicastPort);
    Bytes seq(2);
    put_host16(seq, 0, 0x1234);
    ASSERT_EQ(send_type3_now(5, GenEvt, 14, addr, seq, kPktFlagAck | kPktFlagShortMac, 0), 0);
    const auto got = receive(server_);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), kPtPktHeaderSize);
    EXPECT_EQ((*got)[2], 0x12);
    EXPECT_EQ((*got)[8], 0x12);
    EXPECT_EQ((*got)[9], 0x34);
    EXPECT_EQ(check_link_packet(*got, kBoard, kBoard, link_integrity()), PacketCheck::kValid);
}

}  // namespace

// What a queued message becomes on the wire. The test process takes a network namespace of
// its own (root only) so the link's fixed ports can be bound on its private loopback.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "link/link_clock.h"
#include "link/link_integrity.h"
#include "link/link_sockets.h"
#include "link/link_stack.h"
#include "link/packet_tx.h"
#include "link/protocol_timers.h"
#include "link/retransmit_store.h"
#include "link/typed_queue.h"
#include "link_queue_env.h"
#include "platform/bytes.h"
#include "sys/app_services.h"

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

// A type-3 message to the address (without a port element when port is 0).
Bytes message(std::uint8_t sender, std::uint8_t code, std::uint32_t sub, const Bytes& payload,
              std::uint16_t port = kLinkUnicastPort, std::uint32_t to = kServer) {
    Bytes addr(kPtAddrInfoSize);
    ptPktCmnMakeAddrInfo(addr, to, port);
    if (port == 0) addr.resize(6);
    Bytes q(kMsgQMaxMsgSize);
    ptMsgQWriteHeaderAll(q, sender, code, static_cast<std::uint16_t>(12 + addr.size() + payload.size()));
    ptMsgQWriteParamType3(q, sub, addr, payload);
    q.resize(4 + 12 + addr.size() + payload.size());
    return q;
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

// A known destination MAC sends a packet straight to it on eth0, which this namespace does
// not have: such a packet never reaches the link socket's peer. A multicast one still does.
TEST_F(PacketTx, AKnownMacTakesThePacketOffTheLinkSocketUnlessItIsMulticast) {
    const Bytes body = {0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x02, 0x1D, 0x00, 0x00};
    const Bytes mac_element = {kAddrInfoMac, 6, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    auto with_mac = [&](std::uint32_t sub) {
        Bytes addr(kPtAddrInfoSize);
        ptPktCmnMakeAddrInfo(addr, kServer, kLinkUnicastPort);
        addr.insert(addr.end(), mac_element.begin(), mac_element.end());
        Bytes q(kMsgQMaxMsgSize);
        ptMsgQWriteHeaderAll(q, 0, MPPPReq, static_cast<std::uint16_t>(12 + addr.size() + body.size()));
        ptMsgQWriteParamType3(q, sub, addr, body);
        q.resize(4 + 12 + addr.size() + body.size());
        return q;
    };
    struct Case {
        const char* name;
        Bytes msg;
        bool on_socket;
    };
    const Case cases[] = {
        {"a MAC element", with_mac(1), false},
        {"a MAC element on a multicast packet", with_mac(3), true},
        {"no MAC element", message(0, MPPPReq, 1, body), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ptPktTxProcessMsg(c.msg);
        const auto got = receive(server_, c.on_socket ? 500 : 50);
        ASSERT_EQ(got.has_value(), c.on_socket);
        if (got) {
            EXPECT_EQ(Bytes(got->begin() + kPtPktHeaderSize, got->end()), body);
        }
    }
    // The application core's direct-send answer counts like a MAC element.
    install_app_services({nullptr, nullptr, nullptr, [](const std::uint32_t* ip, std::uint8_t* mac) -> std::uint32_t {
                              if (*ip != kServer) return 0;
                              std::fill(mac, mac + 6, std::uint8_t{0x02});
                              return 1;
                          }});
    ptPktTxProcessMsg(message(0, MPPPReq, 1, body));
    EXPECT_FALSE(receive(server_, 50));
    ptPktTxProcessMsg(message(0, MPPPReq, 3, body));
    EXPECT_TRUE(receive(server_));
    install_app_services({});
}

// The routing of every (code, sender, sub-message) the transmit side knows: what PROT_TX
// takes with which flags, and the message type, also of messages built directly.
TEST(TxRouting, QueuedMessagesAndDirectBuildsGetTheirTypeAndFlags) {
    constexpr std::uint8_t R = kPktFlagReliable, M = kPktFlagMulticast, S = kPktFlagSubCtl;
    struct Case {
        std::uint8_t code, sender;
        std::uint32_t sub;
        std::uint8_t type;         // 0: never sent
        std::optional<int> flags;  // taken from PROT_TX with these flags
    };
    const Case cases[] = {
        {GenCmd, 0, 10, 0x31, R},          {GenCmd, 3, 12, 0x31, R},          {GenCmd, 4, 10, 0, {}},
        {GenCmd, 0, 11, 0, {}},            {GenEvt, 2, 19, 0x32, R},          {GenEvt, 1, 21, 0x32, R},
        {GenEvt, 5, 14, 0x12, kPktFlagAck}, {GenEvt, 5, 16, 0x12, kPktFlagAck}, {GenEvt, 5, 15, 0x12, kPktFlagNak},
        {GenEvt, 5, 17, 0x12, kPktFlagNak}, {GenEvt, 0, 14, 0, {}},            {GenReq, 0, 23, 0x53, kPktFlagEchoReq},
        {GenReq, 1, 23, 0, {}},            {GenReq, 5, 23, 0, {}},            {GenReq, 0, 24, 0x53, R | S},
        {GenReq, 5, 24, 0, {}},            {GenReq, 0, 25, 0x53, R | S},      {GenReq, 5, 25, 0x53, {}},
        {GenReq, 0, 26, 0x53, M | S},      {GenReq, 5, 26, 0x53, {}},         {GenReq, 3, 27, 0x33, 0},
        {GenReq, 0, 29, 0x33, 0},          {GenReq, 4, 27, 0, {}},            {GenRep, 0, 33, 0x54, R | S},
        {GenRep, 5, 33, 0x54, R | S},      {GenRep, 0, 34, 0x54, M | S},      {GenRep, 5, 34, 0x54, M | S},
        {GenRep, 1, 33, 0, {}},            {GenRep, 2, 35, 0x34, 0},          {GenRep, 3, 37, 0x34, 0},
        {GenRep, 5, 31, 0x54, kPktFlagEchoRep}, {GenRep, 0, 31, 0, {}},       {GenRep, 5, 32, 0x54, {}},
        {GenRep, 4, 32, 0, {}},            {GenCmd, 4, 1, 0x11, {}},          {GenEvt, 5, 3, 0x12, {}},
        {GenReq, 4, 3, 0x13, {}},          {GenRep, 5, 1, 0x14, {}},          {GenRep, 0, 1, 0, {}},
        {MPPPCmd, 0, 1, 0, {}},            {MPPPEvt, 0, 1, 0x22, R},          {MPPPEvt, 3, 3, 0x22, M},
        {MPPPEvt, 5, 1, 0x22, {}},         {MPPPEvt, 0, 2, 0, {}},            {MPPPReq, 1, 1, 0x23, 0},
        {MPPPReq, 2, 3, 0x23, M},          {MPPPReq, 6, 3, 0x23, {}},         {MPPPRep, 0, 1, 0x24, 0},
        {MPPPRep, 3, 3, 0x24, M},          {MPPPRep, 200, 1, 0x24, {}},       {MPPPRep, 0, 4, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << int{c.code} << " sender " << int{c.sender} << " sub " << c.sub);
        EXPECT_EQ(tx_message_type(c.code, c.sender, c.sub), c.type);
        const TxRoute* r = tx_route(c.code, c.sender, c.sub);
        const bool queued = r != nullptr && r->queued;
        ASSERT_EQ(queued, c.flags.has_value());
        if (queued) {
            EXPECT_EQ(r->flags, *c.flags);
        }
    }
}

// Reliable packets on the stepped clock, sent on loopback to a socket of the test. The timer
// passes run as the receive thread runs them: each round waits for the smaller of its 30 ms
// and the time the last pass gave to the next expiry; an ACK or NAK arrives within a round,
// and the pass of that round follows at once.
class Retransmission : public link_test::LinkQueueTest {
protected:
    static constexpr std::int64_t kRoundUs = 30000;
    using Instants = std::vector<std::int64_t>;  // ms from the start

    void SetUp() override {
        link_test::LinkQueueTest::SetUp();
        use_manual_link_clock({7000, 0});
        ptPktTxInitRBuf();
        ASSERT_EQ(ptTmrInitialize(), 0);
        g_ulPtLocalIPAddr = kBoard;
        g_siPktTxSocket = udp_bound(kBoard, 0);
        server_ = udp_bound(kBoard, 0);
        ASSERT_GE(g_siPktTxSocket, 0);
        ASSERT_GE(server_, 0);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ASSERT_EQ(::getsockname(server_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port_ = ntohs(a.sin_port);
        restart();
    }
    void TearDown() override {
        ptTmrTerminate();
        ptPktTxInitRBuf();
        ::close(g_siPktTxSocket);
        g_siPktTxSocket = -1;
        ::close(server_);
        use_monotonic_link_clock();
        link_test::LinkQueueTest::TearDown();
    }
    // Nothing pending, nothing stored, nothing recorded; the clock's new start is now.
    void restart() {
        ptTmrKillAllDrct();
        ptPktTxInitRBuf();
        while (receive(server_, 0)) {
        }
        start_us_ = to_us(link_now());
        next_us_ = kRoundUs;
        sent_.clear();
    }
    std::int64_t now_ms() const { return (to_us(link_now()) - start_us_) / 1000; }

    // Queues an event for the test's socket as the application does; its sequence number. The
    // transmission it makes at once, if any, is recorded.
    std::uint16_t queue_event(const Bytes& payload) {
        EXPECT_EQ(ptPktTxProcessMsg(message(APP_MAIN, MPPPEvt, kTxSubToAddress, payload, port_, kBoard)), 0);
        const std::uint16_t seq = ptPktTxGetCurMsgSeqNo();
        sent_[seq];
        // Sent at once unless it waits behind an earlier packet: then its timer makes the first
        // transmission and has given it one retry more for that.
        TxBufFields f;
        EXPECT_TRUE(tx_store().get_fields(timer_buffers().at(seq), &f));
        if (f.retries_left == kTxRetries) sent_[seq].push_back(now_ms());
        return seq;
    }
    // A reliable packet put straight into the store as the transmit path leaves it, and sent
    // once: no queue message holds the store's largest payload (1,024 bytes).
    std::uint16_t store_packet(const Bytes& payload) {
        const std::uint16_t seq = next_sequence(ptPktTxGetCurMsgSeqNo());
        const TxBufHandle h = ptPktTxRBufReserveSpace(static_cast<int>(payload.size()));
        EXPECT_NE(h, kNoTxBuf);
        const PtPktHeader hd{.sender_type = kPtSenderTypeBoard, .msg_type = 0x22, .flags = kPktFlagReliable,
                             .length = static_cast<std::uint16_t>(payload.size()), .seq = seq};
        const auto pkt = tx_store().packet(h);
        const std::size_t n = build_link_packet(pkt, hd, payload, kBoard, kBoard, link_integrity());
        EXPECT_EQ(n, kPtPktHeaderSize + payload.size());
        tx_store().set_fields(h, {.retries_left = kTxRetries, .step = kTxFirstStep, .socket = g_siPktTxSocket,
                                  .dest_addr = kBoard, .dest_port = port_,
                                  .packet_length = static_cast<std::uint16_t>(n)});
        EXPECT_EQ(ptPktTxRBufRegisterWithReservedSpace(h), 0);
        int status = 0;
        ptTmrRegisterDrct(300, retx_tag(seq), h, -1, ptPktTxReTxTmrCB, kTmrModeReTxFirst, &status);
        EXPECT_EQ(status, kTmrStatusFirst);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(kBoard);
        EXPECT_EQ(::sendto(g_siPktTxSocket, pkt.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(n));
        sent_[seq].push_back(now_ms());
        return seq;
    }
    void ack(std::uint16_t seq) {
        EXPECT_EQ(ptTmrKillReTxDrct(seq, kBoard), 0);
        pass();
    }
    void nak(std::uint16_t seq) {
        EXPECT_EQ(ptTmrPrioReTxDrct(seq), 0);
        pass();
    }
    // Receive rounds until the clock reaches the instant (where something arrives and ends
    // the round's wait).
    void run_until(std::int64_t ms) {
        while (now_ms() < ms) {
            advance_link_clock_us(std::min({kRoundUs, next_us_, ms * 1000 - (to_us(link_now()) - start_us_)}));
            pass();
        }
    }
    // One timer pass; a timer that moved its packet to a new buffer sent it.
    void pass() {
        const auto before = timer_buffers();
        next_us_ = ptTmrAppTimerProcess();
        for (const auto& [seq, buffer] : timer_buffers()) {
            auto it = before.find(seq);
            if (it != before.end() && it->second != buffer) sent_[seq].push_back(now_ms());
        }
    }
    static std::map<std::uint16_t, std::uint32_t> timer_buffers() {
        std::map<std::uint16_t, std::uint32_t> out;
        for (const auto& t : timer_list_snapshot()) {
            if ((t.p1 & 0xFFFF0000u) == kReTxTagBase) out[static_cast<std::uint16_t>(t.p1)] = t.p2;
        }
        return out;
    }
    // The datagrams that arrived for the recorded transmissions, by sequence number; each
    // packet's copies are the same bytes.
    std::map<std::uint16_t, std::vector<Bytes>> datagrams() {
        std::size_t want = 0;
        for (const auto& [seq, at] : sent_) want += at.size();
        std::map<std::uint16_t, std::vector<Bytes>> out;
        for (std::size_t got = 0; got < want; ++got) {
            const auto d = receive(server_, 2000);
            if (!d) break;
            out[decode_header(*d).seq].push_back(*d);
        }
        EXPECT_FALSE(receive(server_, 0)) << "a datagram beyond the recorded transmissions";
        return out;
    }
    void expect_nothing_left() {
        EXPECT_TRUE(timer_list_snapshot().empty());
        const auto st = tx_store().stats();
        EXPECT_EQ(st.ring_registered + st.heap_registered, 0u);
        EXPECT_EQ(st.drain, st.fill) << "a given-up buffer holds the ring";
    }

    int server_ = -1;
    std::uint16_t port_ = 0;
    std::int64_t start_us_ = 0;
    std::int64_t next_us_ = kRoundUs;
    std::map<std::uint16_t, Instants> sent_;
};

TEST_F(Retransmission, UnacknowledgedPacketIsSentFiveTimesOnScheduleThenGivenUp) {
    const struct {
        std::size_t payload;
        bool queued;  // else put into the store directly
    } cases[] = {{0, true}, {1, true}, {kTxMaxPayload, false}};
    for (const auto& [payload, queued] : cases) {
        SCOPED_TRACE(payload);
        restart();
        const Bytes body(payload, 0x5A);
        const std::uint16_t seq = queued ? queue_event(body) : store_packet(body);
        run_until(1100);
        EXPECT_EQ(sent_[seq], (Instants{0, 300, 470, 660, 870}));
        expect_nothing_left();
        const auto got = datagrams();
        ASSERT_EQ(got.count(seq), 1u);
        ASSERT_EQ(got.at(seq).size(), 5u);
        for (const Bytes& d : got.at(seq)) EXPECT_EQ(d, got.at(seq)[0]);
        EXPECT_EQ(got.at(seq)[0].size(), kPtPktHeaderSize + payload);

        // The ring serves what follows: acknowledged packets never spill to the heap.
        for (int i = 0; i < 1000; ++i) {
            const std::uint16_t next = queue_event(Bytes(40, static_cast<std::uint8_t>(i)));
            ASSERT_EQ(tx_store().stats().heap_registered, 0u) << "packet " << i;
            ack(next);
        }
        expect_nothing_left();
    }
}

TEST_F(Retransmission, NextPacketToTheAddressWaitsUntilTheOneAheadIsGivenUp) {
    const std::uint16_t first = queue_event({1});
    const std::uint16_t second = queue_event({2});
    run_until(2200);
    EXPECT_EQ(sent_[first], (Instants{0, 300, 470, 660, 870}));
    // Given up at 1,100 ms; the one behind it then makes its five transmissions.
    EXPECT_EQ(sent_[second], (Instants{1100, 1270, 1460, 1670, 1900}));
    expect_nothing_left();
    const auto got = datagrams();
    EXPECT_EQ(got.at(first).size(), 5u);
    EXPECT_EQ(got.at(second).size(), 5u);
}

TEST_F(Retransmission, AckReleasesTheNextPacketAndNakHastensTheResend) {
    {
        SCOPED_TRACE("ACK at 100 ms: the waiting packet leaves in the same round");
        const std::uint16_t first = queue_event({1});
        const std::uint16_t second = queue_event({2});
        run_until(100);
        ack(first);
        run_until(1200);
        EXPECT_EQ(sent_[first], (Instants{0}));
        EXPECT_EQ(sent_[second], (Instants{100, 270, 460, 670, 900}));
        expect_nothing_left();
    }
    {
        SCOPED_TRACE("NAK at 50 ms: resent in the same round, one of its retransmissions");
        restart();
        const std::uint16_t seq = queue_event({1});
        run_until(50);
        nak(seq);
        run_until(1000);
        EXPECT_EQ(sent_[seq], (Instants{0, 50, 220, 410, 620}));
        expect_nothing_left();
        EXPECT_EQ(datagrams().at(seq).size(), 5u);
    }
}

}  // namespace

// The address-discovery client procedure with the exchange enabled: the board's requests go
// from a loopback socket to a peer socket, its replies are handed to the receive handler as
// the receive thread would, and timers run on the stepped clock.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "link/address_discovery.h"
#include "link/link_clock.h"
#include "link/link_queue_env.h"
#include "link/link_sockets.h"
#include "link/link_stack.h"
#include "link/packet_tx.h"
#include "link/protocol_timers.h"
#include "link/retransmit_store.h"

namespace {

using namespace cslink;
using Bytes = std::vector<std::uint8_t>;

// Plays the peer of the discovery client: at_peer() picks up the requests the board sent,
// discovery_msg() builds the answers, and deliver() passes them straight to the receive handler.
// One test takes a fresh procedure through the events of each table row and checks the final state
// and the transmit path's key address; the other lets a second thread change that state while the
// test thread reads it. The link stack's state is global, so the fixture sets it up and takes it
// down around a test.
constexpr std::uint32_t kBoard = 0x7F000001;
constexpr std::uint32_t kMapped = 0xC6336407;  // 198.51.100.7
constexpr std::uint16_t kMappedPort = 40001;

// The port is left at 0, so the kernel chooses a free one, which port_of() reads back. A failed
// socket() also ends in -1, because bind() then fails on the bad descriptor.
int udp_on_loopback() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kBoard);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

Bytes addr_attr(std::uint8_t type, std::uint32_t addr, std::uint16_t port) {
    Bytes a(kStunAddrTlvSize);
    ptPktCmnSetSTUNAddrTLV(a.data(), type, 1, port, addr);
    return a;
}

// A received discovery message of the type with the attributes, from the peer.
struct Received {
    PtPktRxBuf buf;
    PtPktHeader h;
};
// The payload is two bytes, sub-protocol and type, followed by the attributes. The header's length
// counts the payload alone, while buf.length counts the header too: without attributes they are 2
// and kPtPktHeaderSize + 2.
Received discovery_msg(std::uint8_t type, const std::vector<Bytes>& attrs, std::uint16_t from_port) {
    Received r;
    Bytes payload = {kSubProtoStun, type};
    for (const auto& a : attrs) payload.insert(payload.end(), a.begin(), a.end());
    r.h.msg_type = 0x54;
    r.h.flags = kPktFlagReliable | kPktFlagSubCtl;
    r.h.length = static_cast<std::uint16_t>(payload.size());
    encode_header(r.h, std::span<std::uint8_t>(r.buf.packet, kPtPktHeaderSize));
    std::memcpy(r.buf.packet + kPtPktHeaderSize, payload.data(), payload.size());
    r.buf.length = static_cast<int>(kPtPktHeaderSize + payload.size());
    r.buf.source.sin_family = AF_INET;
    r.buf.source.sin_addr.s_addr = htonl(kBoard);
    r.buf.source.sin_port = htons(from_port);
    return r;
}

class Discovery : public link_test::LinkQueueTest {
protected:
    // The stepped clock is in place before the timers are initialised, so they start on it. A
    // loopback socket in g_siPktTxSocket makes the board's requests reach peer_ as real datagrams.
    void SetUp() override {
        LinkQueueTest::SetUp();
        use_manual_link_clock({100, 0});
        g_ulPtLocalIPAddr = kBoard;
        g_blPtSTUNEnabled = 1;
        ptPktTxInitRBuf();
        ASSERT_EQ(ptTmrInitialize(), 0);
        ptPktCmnInitSTUNVars();
        g_siPktTxSocket = udp_on_loopback();
        peer_ = udp_on_loopback();
        ASSERT_GE(g_siPktTxSocket, 0);
        ASSERT_GE(peer_, 0);
        peer_port_ = port_of(peer_);
    }
    void TearDown() override {
        ptTmrTerminate();
        ptPktTxTermRBuf();
        ::close(g_siPktTxSocket);
        g_siPktTxSocket = -1;
        ::close(peer_);
        g_blPtSTUNEnabled = 0;
        use_monotonic_link_clock();
        LinkQueueTest::TearDown();
    }

    // The next discovery message the peer got: its type and its change-request flags.
    std::optional<std::pair<std::uint8_t, std::uint16_t>> at_peer(int wait_ms = 1000) const {
        pollfd p{peer_, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
        std::uint8_t b[2048];
        const ssize_t n = ::recv(peer_, b, sizeof b, 0);
        // A datagram too short for the header and the two payload bytes gives nullopt, the same as
        // a time-out. Further down, change stays 0 when the request has no change-request
        // attribute, so a missing one and zero flags look alike.
        if (n < static_cast<ssize_t>(kPtPktHeaderSize) + 2) return std::nullopt;
        const std::uint8_t* a = b + kPtPktHeaderSize + 2;
        const int len = static_cast<int>(n) - static_cast<int>(kPtPktHeaderSize) - 2;
        std::uint16_t change = 0;
        const int at = ptPktCmnGetSTUNTLVTypeIndex(a, len, kStunChangeReq);
        if (at >= 0) ptPktCmnGetSTUNChangeReqTLV(a + at, len - at, &change);
        return std::pair{b[kPtPktHeaderSize + 1], change};
    }
    Received full_reply(std::uint32_t mapped = kMapped, std::uint16_t port = kMappedPort) const {
        return discovery_msg(kStunBindRep,
                             {addr_attr(kStunSource, kBoard, peer_port_), addr_attr(kStunMapped, mapped, port),
                              addr_attr(kStunChanged, 0, kLinkMulticastPort)},
                             peer_port_);
    }
    static void deliver(const Received& r) { ptPktRxProcessSubCtlSTUNMsg(&r.buf, r.h); }

    int peer_ = -1;
    std::uint16_t peer_port_ = 0;
};

TEST_F(Discovery, ClientProcedureEndsAsItsAnswersSay) {
    enum Event { kFullReply, kReplyWithoutChanged, kErrorReply, kClientTimer, kPortTimer, kRetriesRunOut };
    struct Case {
        const char* name;
        std::uint8_t type;
        std::vector<Event> events;
        std::uint32_t overall;
        std::uint32_t mapped;  // the transmit path's key address afterwards
    };
    // Type 1 goes on to a port test after the first reply, so it takes a second event to end.
    // Answered or timed out, that test leaves the procedure succeeded with kMapped.
    const Case cases[] = {
        {"mapped address from a full reply", 0, {kFullReply}, kStunSucceeded, kMapped},
        {"reply without the changed address", 0, {kReplyWithoutChanged}, kStunNoAddress, kBoard},
        {"error reply", 0, {kErrorReply}, kStunNoAddress, kBoard},
        {"no reply before the client timer", 0, {kClientTimer}, kStunNoAddress, kBoard},
        {"request given up by retransmission", 0, {kRetriesRunOut}, kStunNoAddress, kBoard},
        {"port test answered", 1, {kFullReply, kFullReply}, kStunSucceeded, kMapped},
        {"port test unanswered keeps the mapped address", 1, {kFullReply, kPortTimer}, kStunSucceeded, kMapped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A row may leave a request waiting for retransmission, so the store and the discovery
        // state start afresh for the next.
        ptPktTxInitRBuf();
        ptPktCmnInitSTUNVars();
        ASSERT_EQ(ptPktCmnStartSTUNProc(c.type, kBoard, peer_port_), 0);
        EXPECT_EQ(ptPktCmnStartSTUNProc(c.type, kBoard, peer_port_), -1) << "a procedure runs";
        ASSERT_EQ(at_peer(), (std::pair<std::uint8_t, std::uint16_t>{kStunBindReq, 0}));
        for (Event e : c.events) {
            switch (e) {
                case kFullReply: deliver(full_reply()); break;
                case kReplyWithoutChanged:
                    deliver(discovery_msg(kStunBindRep,
                                          {addr_attr(kStunSource, kBoard, peer_port_),
                                           addr_attr(kStunMapped, kMapped, kMappedPort)},
                                          peer_port_));
                    break;
                case kErrorReply: {
                    Bytes code(4);
                    ptPktCmnSetSTUNErrCodeTLV(code.data(), 4);
                    deliver(discovery_msg(kStunBindErrRep, {addr_attr(kStunSource, kBoard, peer_port_), code},
                                          peer_port_));
                    break;
                }
                case kClientTimer: ptPktTxSTUNTmrCB(0, 0, 0); break;
                case kPortTimer: ptPktTxSTUNTmrCB(0, 65536u + 4, 0); break;
                case kRetriesRunOut:
                    // Takes 200 steps of 10 ms instead of one jump of 2000 ms: the timers are
                    // processed after each step, so a retransmission that sets another timer gets
                    // its turn until the retries run out.
                    for (int ms = 0; ms < 2000; ms += 10) {
                        advance_link_clock_ms(10);
                        ptTmrAppTimerProcess();
                    }
                    break;
            }
        }
        EXPECT_EQ(ptPktCmnGetSTUNProcState(), c.overall);
        EXPECT_EQ(ptPktCmnSTUNTxKeyAddr(false, false), c.mapped);
        // Starts at 1, so the 0 expected without a mapped address must have been written by the
        // call, which returns 0 in that case too. In the table kBoard stands for having no mapped
        // address.
        std::uint32_t mapped = 1;
        EXPECT_EQ(ptPktCmnGetSTUNCurMappedAddr(&mapped, nullptr), 0);
        EXPECT_EQ(mapped, c.mapped == kBoard ? 0u : c.mapped);
        // Empties the peer's socket; a leftover request would be taken for the next row's first
        // one.
        while (at_peer(0)) {
        }
    }
}

// The receive thread changes the mapped address and the last destination while the starting
// thread and the transmit path read them: every read sees an address and its port from one
// write, and the ThreadSanitizer build sees no race.
TEST_F(Discovery, ReceiveThreadStarterAndTransmitPathShareTheState) {
    std::atomic<bool> done{false};
    std::thread rx([&] {
        for (std::uint32_t i = 1; i <= 3000; ++i) {
            // The port repeats the low 16 bits of the address: i = 3000 gives 0xC6330BB8 and port
            // 0x0BB8. The reader can thus tell a pair mixed from two writes without knowing which
            // write it saw.
            const std::uint32_t mapped = 0xC6330000u | (i & 0xFFFF);
            deliver(full_reply(mapped, static_cast<std::uint16_t>(mapped & 0xFFFF)));
            record_discovery_destination(mapped);
            // Ending the procedure here lets the other thread start a new one; while one runs, a
            // start is refused with -1.
            ptPktTxSTUNTmrCB(0, 0, 0);
            ptPktCmnSTUNReqGivenUp();
        }
        done = true;
    });
    int torn = 0;
    while (!done) {
        ptPktCmnStartSTUNProc(0, kBoard, peer_port_);
        std::uint32_t a = 0;
        std::uint16_t p = 0;
        // An address of 0 means none is known, so there is no pair to compare. torn is touched by
        // this thread alone and needs no atomic, unlike done.
        if (ptPktCmnGetSTUNCurMappedAddr(&a, &p) == 0 && a != 0 && (a & 0xFFFF) != p) ++torn;
        ptPktCmnSTUNTxKeyAddr(false, true);
        ptPktCmnSTUNTxKeyAddr(false, false);
        // A packet through the transmit path, which takes the key address under its own lock.
        Bytes addr(kPtAddrInfoSize);
        ptPktCmnMakeAddrInfo(addr, kBoard, peer_port_);
        const Bytes payload = {0xAA, 0xBB, 0xCC, 0xDD, 0, 2, 12, 0, 0};
        send_type3_now(0, MPPPEvt, 1, addr, payload, 0, 0);
        ptPktCmnGetSTUNStepState(0);
    }
    rx.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace

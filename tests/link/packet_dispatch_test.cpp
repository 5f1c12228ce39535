// Which multicast datagrams are for this board: decided on the bytes received, before
// validation, so every read must stay inside them.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "link/duplicate_store.h"
#include "link/link_clock.h"
#include "link/link_integrity.h"
#include "link/link_sockets.h"
#include "link/link_stack.h"
#include "link/packet_dispatch.h"
#include "link/typed_queue.h"
#include "link_queue_env.h"
#include "platform/bytes.h"

namespace {

using namespace cslink;
using Bytes = std::vector<std::uint8_t>;

// Differs from the other board's address in the cases below in the last byte alone, so a
// comparison that stops early gives a wrong answer.
constexpr std::uint8_t kMac[6] = {0x02, 0, 0, 0, 0, 0x07};

// Leaves checksum and MAC uncomputed, because ownership is decided before validation. The address
// comes in host order and is stored in network order, as a received source address would be. The
// payload is copied unchecked and must fit the packet area behind the header.
PtPktRxBuf datagram(std::uint32_t from, std::uint8_t msg_type, const Bytes& payload) {
    PtPktRxBuf b;
    PtPktHeader h;
    h.msg_type = msg_type;
    h.flags = kPktFlagMulticast;
    h.length = static_cast<std::uint16_t>(payload.size());
    encode_header(h, std::span<std::uint8_t>(b.packet, kPtPktHeaderSize));
    std::memcpy(b.packet + kPtPktHeaderSize, payload.data(), payload.size());
    b.length = static_cast<int>(kPtPktHeaderSize + payload.size());
    b.source.sin_family = AF_INET;
    b.source.sin_addr.s_addr = htonl(from);
    return b;
}

// ZolanMsg with the code and elements, its length field as given.
Bytes zolan(std::uint8_t code, const Bytes& elements, int length_field = -1) {
    // Nine fixed bytes come first: the code sits at offset 6, the big-endian element length at 7
    // and 8, and the elements start at 9.
    Bytes m(9 + elements.size());
    bytes::put_be32(m, 0, 0xAABBCCDD);
    m[5] = 2;
    m[6] = code;
    // A negative argument means the true size. Passing 900 with three element bytes makes a
    // message that claims 897 bytes more than it holds.
    bytes::put_be16(m, 7, static_cast<std::uint16_t>(length_field < 0 ? elements.size() : length_field));
    std::copy(elements.begin(), elements.end(), m.begin() + 9);
    return m;
}

TEST(MulticastOwnership, DecidedByOwnEventsAndTheMacOfCode31) {
    // Equal to the source address of the second case, which is how the board recognises its own
    // event.
    g_ulPtLocalIPAddr = 0x0A010107;
    std::memcpy(g_aucPtLocalMacAddr, kMac, 6);
    // An element is a tag, a length and its value: tag 1, six bytes, then the address.
    const Bytes my_mac = {0x01, 0x06, 0x02, 0, 0, 0, 0, 0x07};
    const Bytes other_mac = {0x01, 0x06, 0x02, 0, 0, 0, 0, 0x08};
    struct Case {
        const char* name;
        PtPktRxBuf buf;
        int want;
    };
    // Code 31 needs a complete, matching MAC element inside the bytes received, wherever it stands
    // among the elements. Without one the answer is 0. A two-byte payload ends before offset 6, so
    // no code can be read and the datagram still counts as the board's.
    Case cases[] = {
        {"a command for every board", datagram(0x0A010101, 0x21, zolan(12, {})), 1},
        {"the board's own multicast event", datagram(0x0A010107, 0x22, zolan(12, {})), 0},
        {"code 31 with this board's MAC", datagram(0x0A010101, 0x21, zolan(31, my_mac)), 1},
        {"code 31 behind another element", datagram(0x0A010101, 0x21, zolan(31, Bytes{0x05, 0x01, 0x00, 0x01, 0x06, 0x02, 0, 0, 0, 0, 0x07})), 1},
        {"code 31 with another board's MAC", datagram(0x0A010101, 0x21, zolan(31, other_mac)), 0},
        {"code 31 without a MAC element", datagram(0x0A010101, 0x21, zolan(31, {0x02, 0x01, 0x00})), 0},
        {"code 31 whose length claims more than arrived",
         datagram(0x0A010101, 0x21, zolan(31, {0x05, 0x01, 0x00}, 900)), 0},
        {"code 31 whose MAC element is cut short",
         datagram(0x0A010101, 0x21, zolan(31, {0x01, 0x06, 0x02, 0, 0})), 0},
        {"payload too short to carry a code", datagram(0x0A010101, 0x21, Bytes{0xAA, 0xBB}), 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ptPktRxCheckMCPktOwnership(&c.buf), c.want);
    }
}

// Bundles on the stepped clock: the receive thread's pause after every fourth piece passes
// the clock on, and each piece is taken from APP_MAIN at the instant it arrived there.
struct Piece {
    std::uint8_t code;
    std::int64_t at_ms;
};
// Kept at namespace scope because the sleep observer is a plain function and cannot reach the
// fixture.
std::vector<Piece> g_pieces;
std::vector<std::int64_t> g_sleeps_ms;
int g_app_main_rx = -1;
std::int64_t g_start_us = 0;

// Drains the queue until the non-blocking receive finds nothing. A piece is stamped with the time
// of this call, so the queue has to be emptied before the clock moves on.
void take_app_main() {
    std::array<std::uint8_t, kMsgQMaxMsgSize> buf{};
    for (int n; (n = ptMsgQReceive(g_app_main_rx, buf)) > 0;) {
        std::uint32_t sub = 0;
        MsgView d1, d2;
        ASSERT_EQ(ptMsgQGetParamType3(MsgView(buf.data(), static_cast<std::size_t>(n)), &sub, &d1, &d2), 0);
        ASSERT_GT(d2.size(), 6u);
        g_pieces.push_back({d2[6], (to_us(link_now()) - g_start_us) / 1000});
    }
}
// The expected times rely on this running before the pause advances the clock: pieces 1 to 4 are
// read at 0 ms, not 10.
void on_sleep(std::int64_t us) {
    g_sleeps_ms.push_back(us / 1000);
    take_app_main();
}

class Bundles : public link_test::LinkQueueTest {
protected:
    static constexpr std::uint32_t kServer = 0x7F000002, kBoard = 0x7F000001;
    void SetUp() override {
        link_test::LinkQueueTest::SetUp();
        use_manual_link_clock({300, 0});
        set_manual_sleep_observer(on_sleep);
        g_app_main_rx = ptMsgQOpen(APP_MAIN, kMsgQModeRecvNoWait, 1);
        ASSERT_GE(g_app_main_rx, 0);
        // Dispatch posts through this table, so the sending end must be in place before a packet
        // is processed.
        g_siPktRxMsgQIDs[APP_MAIN] = ptMsgQOpen(APP_MAIN, kMsgQModeSend, 0);
        g_ulPtLocalIPAddr = kBoard;
        set_call_server_address(kServer);
        ptPktRxInitDChk();
    }
    // Puts the shared globals and the real clock back, so later tests neither post to this queue
    // nor run on stepped time.
    void TearDown() override {
        g_siPktRxMsgQIDs[APP_MAIN] = -1;
        set_call_server_address(0);
        set_manual_sleep_observer(nullptr);
        use_monotonic_link_clock();
        link_test::LinkQueueTest::TearDown();
    }
    // A reliable command from the call server carrying the payload.
    static PtPktRxBuf command(const Bytes& payload, std::uint16_t seq) {
        PtPktRxBuf b;
        const PtPktHeader h{.sender_type = kPtSenderTypeCallServer, .msg_type = 0x21, .flags = kPktFlagReliable,
                            .length = static_cast<std::uint16_t>(payload.size()), .seq = seq};
        b.length = static_cast<int>(build_link_packet(std::span<std::uint8_t>(b.packet, kPktRxMax), h, payload, kServer,
                                                      kServer, link_integrity()));
        b.source.sin_family = AF_INET;
        b.source.sin_port = htons(kLinkUnicastPort);
        b.source.sin_addr.s_addr = htonl(kServer);
        // Any value other than the multicast socket makes the packet count as unicast.
        b.socket = g_siPktRxMCSocket + 1;  // not the multicast socket
        return b;
    }
};

TEST_F(Bundles, EveryFourthPieceIsFollowedByTenMsAlsoWhenItIsTheLast) {
    // With nine pieces, pauses follow the fourth and eighth, so the ninth arrives at 20 ms. With
    // eight, the second pause still happens although nothing comes after it.
    const struct {
        int pieces;
        std::vector<std::int64_t> at_ms;  // of each piece
        std::vector<std::int64_t> sleeps_ms;
    } cases[] = {
        {9, {0, 0, 0, 0, 10, 10, 10, 10, 20}, {10, 10}},
        {8, {0, 0, 0, 0, 10, 10, 10, 10}, {10, 10}},
        {3, {0, 0, 0}, {}},
    };
    // Rises per bundle because the duplicate check is reset in SetUp, not between cases; a
    // repeated number could be dropped as a duplicate.
    std::uint16_t seq = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pieces);
        g_pieces.clear();
        g_sleeps_ms.clear();
        // The clock is not reset between cases, so times are measured from here.
        g_start_us = to_us(link_now());
        Bytes inner;
        for (int i = 0; i < c.pieces; ++i) {
            const Bytes piece = zolan(static_cast<std::uint8_t>(40 + i), {0x05, 0x01, static_cast<std::uint8_t>(i)});
            inner.insert(inner.end(), piece.begin(), piece.end());
        }
        PtPktRxBuf b = command(zolan(28, inner), seq++);
        ASSERT_EQ(ptPktRxProcessPkt(&b), 0);
        // Collects what came after the last pause: the ninth piece of nine, or all three of three.
        take_app_main();
        ASSERT_EQ(g_pieces.size(), static_cast<std::size_t>(c.pieces));
        for (int i = 0; i < c.pieces; ++i) {
            const auto& p = g_pieces[static_cast<std::size_t>(i)];
            EXPECT_EQ(p.code, 40 + i);
            EXPECT_EQ(p.at_ms, c.at_ms[static_cast<std::size_t>(i)]) << "piece " << i;
        }
        EXPECT_EQ(g_sleeps_ms, c.sleeps_ms);
    }
}

}  // namespace

// Which multicast datagrams are for this board: decided on the bytes received, before
// validation, so every read must stay inside them.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "link/link_stack.h"
#include "link/packet_dispatch.h"
#include "platform/bytes.h"

namespace {

using namespace cslink;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kMac[6] = {0x02, 0, 0, 0, 0, 0x07};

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
    Bytes m(9 + elements.size());
    bytes::put_be32(m, 0, 0xAABBCCDD);
    m[5] = 2;
    m[6] = code;
    bytes::put_be16(m, 7, static_cast<std::uint16_t>(length_field < 0 ? elements.size() : length_field));
    std::copy(elements.begin(), elements.end(), m.begin() + 9);
    return m;
}

TEST(MulticastOwnership, DecidedByOwnEventsAndTheMacOfCode31) {
    g_ulPtLocalIPAddr = 0x0A010107;
    std::memcpy(g_aucPtLocalMacAddr, kMac, 6);
    const Bytes my_mac = {0x01, 0x06, 0x02, 0, 0, 0, 0, 0x07};
    const Bytes other_mac = {0x01, 0x06, 0x02, 0, 0, 0, 0, 0x08};
    struct Case {
        const char* name;
        PtPktRxBuf buf;
        int want;
    };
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

}  // namespace

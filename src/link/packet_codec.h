// The link packet: 14-byte header, payload, 16-bit checksum and 16-bit MAC.
//
// Header (all multi-byte fields big-endian):
//   0 version   1 sender type   2 message type (class << 4 | kind)   3 flags
//   4-5 payload length   6-7 sequence   8-9 acknowledged sequence   10-11 checksum   12-13 MAC
//
// Byte-order rule of the whole link stack: a sequence number is handled as its numeric value,
// read big-endian from the wire. Retransmission tags (0xCAFE0000 | sequence), the
// retransmission store's sequence keys and ACK matching all use that value, so an ACK's
// bytes 8-9 equal bytes 6-7 of the packet it answers.
//
// Addresses handed to these functions (key addresses, sender addresses) are 32-bit numbers
// whose top byte is the first octet of the dotted address (the host-order value of an IPv4
// address). Every function here is pure: the integrity constants are passed in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/link_integrity.h"

namespace cslink {

inline constexpr std::size_t kPtPktHeaderSize = 14;
static_assert(kPtPktHeaderSize == 14);
inline constexpr std::size_t kPtPktMaxDatagram = 1020;  // largest datagram received
inline constexpr std::uint8_t kPtPktVersion = 0x12;
inline constexpr std::uint8_t kPtSenderTypeBoard = 0x28;
inline constexpr std::uint8_t kPtSenderTypeCallServer = 0x21;
inline constexpr std::uint16_t kPtNoAckSeq = 0xFFFF;
inline constexpr std::size_t kShortMacCovered = 23;  // header + 9 payload bytes

// Classes and kinds of the message type.
inline constexpr std::uint8_t kPktClassControl = 1;
inline constexpr std::uint8_t kPktClassMPPP = 2;
inline constexpr std::uint8_t kPktClassPPPP = 3;
inline constexpr std::uint8_t kPktClassMPMP = 4;
inline constexpr std::uint8_t kPktClassGeneral = 5;
inline constexpr std::uint8_t kPktKindCmd = 1;
inline constexpr std::uint8_t kPktKindEvt = 2;
inline constexpr std::uint8_t kPktKindReq = 3;
inline constexpr std::uint8_t kPktKindRep = 4;

// Header flags.
inline constexpr std::uint8_t kPktFlagAck = 0x01;
inline constexpr std::uint8_t kPktFlagNak = 0x02;
inline constexpr std::uint8_t kPktFlagReliable = 0x04;
inline constexpr std::uint8_t kPktFlagMulticast = 0x08;
inline constexpr std::uint8_t kPktFlagEchoReq = 0x10;
inline constexpr std::uint8_t kPktFlagEchoRep = 0x20;
inline constexpr std::uint8_t kPktFlagSubCtl = 0x40;
inline constexpr std::uint8_t kPktFlagShortMac = 0x80;

// Link addresses and ports.
inline constexpr std::uint32_t kLinkMulticastGroup = 0xEF141332;  // 239.20.19.50
inline constexpr std::uint16_t kLinkMulticastPort = 6254;
inline constexpr std::uint16_t kLinkUnicastPort = 5588;

struct PtPktHeader {
    std::uint8_t version = kPtPktVersion;
    std::uint8_t sender_type = 0;
    std::uint8_t msg_type = 0;
    std::uint8_t flags = 0;
    std::uint16_t length = 0;  // payload bytes
    std::uint16_t seq = 0;
    std::uint16_t ack_seq = kPtNoAckSeq;
    std::uint16_t checksum = 0;
    std::uint16_t mac = 0;

    bool operator==(const PtPktHeader&) const = default;
};

constexpr std::uint8_t pkt_class(std::uint8_t msg_type) { return msg_type >> 4; }
constexpr std::uint8_t pkt_kind(std::uint8_t msg_type) { return msg_type & 0x0F; }

void encode_header(const PtPktHeader& h, std::span<std::uint8_t> out);  // out holds 14 bytes
std::array<std::uint8_t, kPtPktHeaderSize> encode_header(const PtPktHeader& h);
PtPktHeader decode_header(std::span<const std::uint8_t> in);  // in holds 14 bytes

// The sequence number that follows `last`: 0xFFFF is never used, 0xFFFE is followed by 0.
constexpr std::uint16_t next_sequence(std::uint16_t last) {
    return static_cast<std::uint16_t>(last + 1) == 0xFFFF ? 0 : static_cast<std::uint16_t>(last + 1);
}

// Checksum of a complete packet (header + payload length from the header). Returns the numeric
// value that belongs big-endian at offset 10; 0 for a packet shorter than its header says.
std::uint16_t ptPktCmnBuildChecksum(std::span<const std::uint8_t> pkt);

// MAC of a complete packet whose checksum is filled. full = 1 covers the whole payload, 0
// applies the short-MAC rule (only header + 9 payload bytes when the payload has 10 or more).
// Returns the numeric value that belongs big-endian at offset 12; 0 for a short packet.
std::uint16_t ptPktCmnBuildMAC(std::span<const std::uint8_t> pkt, std::uint32_t key_addr, int full,
                               const LinkIntegrity& k);

// The key address of a packet: the fixed values for PPPP, MPMP and short-MAC ACK/NAK packets,
// discovery_addr for General sub-control packets whose payload byte 0 is 1, sender_addr for
// every other packet (the board's own link address on transmit, the source on receive).
std::uint32_t mac_key_address(std::span<const std::uint8_t> pkt, std::uint32_t sender_addr,
                              std::uint32_t discovery_addr, const LinkIntegrity& k);

// Fills header (checksum and MAC computed here), payload, checksum and MAC into out.
// Returns the packet length, or 0 when it does not fit out.
std::size_t build_link_packet(std::span<std::uint8_t> out, const PtPktHeader& h,
                              std::span<const std::uint8_t> payload, std::uint32_t sender_addr,
                              std::uint32_t discovery_addr, const LinkIntegrity& k);

// Receive-side check, in order: datagram length = payload length + 14, checksum, MAC.
enum class PacketCheck { kValid, kTooShort, kBadLength, kBadChecksum, kBadMac };
PacketCheck check_link_packet(std::span<const std::uint8_t> datagram, std::uint32_t sender_addr,
                              std::uint32_t discovery_addr, const LinkIntegrity& k);

// Address elements (PtAddrInfo): {2, 4, address}, {7, 2, port}, values in host byte order.
inline constexpr std::size_t kPtAddrInfoSize = 10;
int ptPktCmnMakeAddrInfo(std::span<std::uint8_t> out, std::uint32_t addr, std::uint16_t port);

// Building blocks of the MAC, exposed for the tests and the call-server emulator.
struct PtMacJK {
    std::uint16_t j;
    std::uint16_t k;
};
PtMacJK ptPktCmnBuildJK(std::span<const std::uint8_t> pkt, std::uint32_t key_addr);
struct PtBytResult {
    std::uint16_t x;
    std::uint16_t y;
    std::uint8_t p;
};
PtBytResult ptPktCmnByt(std::uint16_t x, std::uint16_t y);
std::uint16_t ptPktCmnMul1(std::uint16_t a, std::uint16_t b);   // modulo 2^16 - 1
std::uint16_t ptPktCmnMul2(std::uint16_t a, std::uint16_t b);   // modulo 2^16 - 2
std::uint16_t ptPktCmnMul2A(std::uint16_t a, std::uint16_t b);  // Mul2 without the carry term

}  // namespace cslink

// Hand-built Ethernet frames of the network utilities: the UDP datagram sent straight to a
// MAC, the ARP request and reply, the ICMP echo request and reply. Pure builders and parsers,
// field by field in network order; addresses are host-order numbers (192.168.1.5 is
// 0xC0A80105) and MACs six bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sys {

using Mac = std::array<std::uint8_t, 6>;

inline constexpr std::size_t kEthHeader = 14;
inline constexpr std::size_t kIpHeader = 20;
inline constexpr std::size_t kUdpHeader = 8;
inline constexpr std::size_t kUdpFrameHeaders = kEthHeader + kIpHeader + kUdpHeader;  // 42
inline constexpr std::size_t kUdpFrameMax = 1520;
inline constexpr std::size_t kUdpPayloadMax = kUdpFrameMax - kUdpFrameHeaders;  // 1478
inline constexpr std::size_t kArpFrame = 60;
inline constexpr std::size_t kArpReplyMin = kEthHeader + 28;
inline constexpr std::size_t kEchoFrame = 74;
inline constexpr std::uint16_t kEchoIdentifier = 0xF55A;
inline constexpr std::uint16_t kEtherTypeIp = 0x0800;
inline constexpr std::uint16_t kEtherTypeArp = 0x0806;

static_assert(kUdpPayloadMax == 1478);
static_assert(kUdpFrameHeaders == 42);

// RFC 1071 sum over bytes (an odd last byte padded with zero), folded and complemented.
std::uint16_t xxx_checkIp(std::span<const std::uint8_t> data);
// UDP checksum over the pseudo-header (source, destination, zero, 17, UDP length), the UDP
// header and the payload; 0 comes out as 0xFFFF.
std::uint16_t xxx_tcpCheck(std::uint32_t src_ip, std::uint32_t dst_ip, std::span<const std::uint8_t> udp);

struct UdpFrameFields {
    Mac dst_mac{};
    Mac src_mac{};
    std::uint8_t tos = 0;
    std::uint8_t ttl = 128;
    std::uint16_t ident = 0;
    std::uint32_t src_ip = 0;
    std::uint32_t dst_ip = 0;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    bool udp_checksum = false;  // false: checksum field 0 (no checksum)
};

// Writes the whole frame into out (at least kUdpFrameHeaders + payload bytes); its length,
// or 0 for a payload above kUdpPayloadMax or an output too small.
std::size_t build_udp_frame(std::span<std::uint8_t> out, const UdpFrameFields& fields,
                            std::span<const std::uint8_t> payload);

// The 60-byte broadcast ARP request for target_ip.
std::array<std::uint8_t, kArpFrame> build_arp_request(const Mac& own_mac, std::uint32_t own_ip,
                                                      std::uint32_t target_ip);

// A reply to the request for asked_ip made by own_ip: operation 2, hardware type 1, lengths
// 6 and 4, sender = asked_ip, target = own_ip, and (same_mac) sender MAC = Ethernet source.
// The sender MAC, or false for any other frame, a short one included.
bool parse_arp_reply(std::span<const std::uint8_t> frame, std::uint32_t asked_ip, std::uint32_t own_ip,
                     bool same_mac, Mac* sender_mac);

struct EchoFields {
    Mac dst_mac{};
    Mac src_mac{};
    std::uint8_t tos = 0;
    std::uint16_t sequence = 0;  // also the IP identification
    std::uint32_t src_ip = 0;
    std::uint32_t dst_ip = 0;
};

std::array<std::uint8_t, kEchoFrame> build_echo_request(const EchoFields& fields);

// The echo reply to the request built from fields: Ethernet destination = fields.src_mac,
// source = fields.dst_mac, type IPv4, protocol 1, IP source = fields.dst_ip, and behind the IP
// header (its length taken from a header-length field of 5 to 15 words, inside the frame)
// type 0, identifier 0xF55A and fields.sequence.
bool is_echo_reply(std::span<const std::uint8_t> frame, const EchoFields& fields);

// 802.1Q tag control word: (priority AND 7) x 8192 + (VLAN AND 0xFFF).
constexpr std::uint32_t vlan_tag_word(int priority, int vlan) {
    return (static_cast<std::uint32_t>(priority) & 7u) * 8192u + (static_cast<std::uint32_t>(vlan) & 0xFFFu);
}

}  // namespace sys

/*
 * Builds and checks raw Ethernet frames in byte arrays, with no socket and no state kept between
 * calls. The IPv4 builders work from the inside out: payload and inner header first, then
 * setup_ip, then setup_eth. The IP, ICMP and UDP checksums share sum16 and fold, and each checksum
 * field is zero while its bytes are summed. The parsers check the frame's length before they read
 * a field, then compare the fields with those of the request.
 */
#include "sys/net_frames.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"

namespace sys {
namespace {

// Fills the echo request's data part; the assertion ties its length, without the terminator, to
// the 32 bytes copied in build_echo_request.
constexpr char kEchoData[] = "abcdefghijklmnopqrstuvwabcdefghi";
static_assert(sizeof kEchoData - 1 == 32);

// Adds big-endian 16-bit words to a running sum without folding, so a caller can start from a
// pseudo-header sum. The 32-bit total has ample room for frame-sized input. An odd last byte
// counts as the high half of a word: 0xAB adds 0xAB00.
std::uint32_t sum16(std::span<const std::uint8_t> data, std::uint32_t sum) {
    std::size_t i = 0;
    for (; i + 1 < data.size(); i += 2) sum += bytes::get_be16(data, i);
    if (i < data.size()) sum += static_cast<std::uint32_t>(data[i]) << 8;
    return sum;
}

// Carries are added back until none is left: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF, whose complement
// is 0.
std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void put_mac(std::span<std::uint8_t> b, std::size_t at, const Mac& m) {
    std::copy(m.begin(), m.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

Mac get_mac(std::span<const std::uint8_t> b, std::size_t at) {
    Mac m{};
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), 6, m.begin());
    return m;
}

// xxx_setupETH
void setup_eth(std::span<std::uint8_t> f, const Mac& dst, const Mac& src, std::uint16_t type) {
    put_mac(f, 0, dst);
    put_mac(f, 6, src);
    bytes::put_be16(f, 12, type);
}

// xxx_setupIP: the 20-byte header at offset 14, checksum included.
void setup_ip(std::span<std::uint8_t> f, std::uint8_t tos, std::uint16_t total, std::uint16_t ident,
              std::uint8_t ttl, std::uint8_t proto, std::uint32_t src, std::uint32_t dst) {
    auto ip = f.subspan(kEthHeader, kIpHeader);
    // Version 4 and a header length of 5 words, that is 20 bytes without options.
    ip[0] = 0x45;
    ip[1] = tos;
    bytes::put_be16(ip, 2, total);
    bytes::put_be16(ip, 4, ident);
    bytes::put_be16(ip, 6, 0);
    ip[8] = ttl;
    ip[9] = proto;
    bytes::put_be16(ip, 10, 0);
    bytes::put_be32(ip, 12, src);
    bytes::put_be32(ip, 16, dst);
    // Must come last: the sum covers the whole header, with the checksum field still zero from the
    // write above.
    bytes::put_be16(ip, 10, xxx_checkIp(ip));
}

}  // namespace

std::uint16_t xxx_checkIp(std::span<const std::uint8_t> data) { return fold(sum16(data, 0)); }

std::uint16_t xxx_tcpCheck(std::uint32_t src_ip, std::uint32_t dst_ip, std::span<const std::uint8_t> udp) {
    std::uint32_t sum = (src_ip >> 16) + (src_ip & 0xFFFF) + (dst_ip >> 16) + (dst_ip & 0xFFFF);
    sum += 17;
    sum += static_cast<std::uint32_t>(udp.size());
    std::uint16_t c = fold(sum16(udp, sum));
    // In UDP a checksum field of 0 means that none was computed, so a computed 0 is sent as
    // 0xFFFF, its equal in ones' complement.
    return c == 0 ? 0xFFFF : c;
}

std::size_t build_udp_frame(std::span<std::uint8_t> out, const UdpFrameFields& fields,
                            std::span<const std::uint8_t> payload) {
    if (payload.size() > kUdpPayloadMax) return 0;
    const std::size_t total = kUdpFrameHeaders + payload.size();
    if (out.size() < total) return 0;
    // Narrowing to the exact frame length keeps spare room in out from entering the UDP checksum.
    // A payload of 100 bytes gives a frame of 142, an IP length of 128 and a UDP length of 108.
    auto f = out.first(total);
    std::copy(payload.begin(), payload.end(), f.begin() + kUdpFrameHeaders);
    // xxx_setupUDP
    auto udp = f.subspan(kEthHeader + kIpHeader);
    bytes::put_be16(udp, 0, fields.src_port);
    bytes::put_be16(udp, 2, fields.dst_port);
    bytes::put_be16(udp, 4, static_cast<std::uint16_t>(payload.size() + kUdpHeader));
    bytes::put_be16(udp, 6, 0);
    // The sum needs the payload, ports, length and a zero checksum field in place, so it follows
    // those writes.
    if (fields.udp_checksum) bytes::put_be16(udp, 6, xxx_tcpCheck(fields.src_ip, fields.dst_ip, udp));
    setup_ip(f, fields.tos, static_cast<std::uint16_t>(payload.size() + kIpHeader + kUdpHeader), fields.ident,
             fields.ttl, 17, fields.src_ip, fields.dst_ip);
    setup_eth(f, fields.dst_mac, fields.src_mac, kEtherTypeIp);
    return total;
}

std::array<std::uint8_t, kArpFrame> build_arp_request(const Mac& own_mac, std::uint32_t own_ip,
                                                      std::uint32_t target_ip) {
    // Zeroed at the start, so bytes 42 to 59 behind the ARP packet are padding up to the 60-byte
    // frame.
    std::array<std::uint8_t, kArpFrame> f{};
    const Mac all_ones = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    setup_eth(f, all_ones, own_mac, kEtherTypeArp);
    bytes::put_be16(f, 14, 1);
    bytes::put_be16(f, 16, kEtherTypeIp);
    f[18] = 6;
    f[19] = 4;
    // Operation 1 asks; parse_arp_reply accepts only 2.
    bytes::put_be16(f, 20, 1);
    put_mac(f, 22, own_mac);
    bytes::put_be32(f, 28, own_ip);
    put_mac(f, 32, all_ones);
    bytes::put_be32(f, 38, target_ip);
    return f;
}

bool parse_arp_reply(std::span<const std::uint8_t> frame, std::uint32_t asked_ip, std::uint32_t own_ip,
                     bool same_mac, Mac* sender_mac) {
    // Every field read lies inside the frame.
    if (frame.size() < kArpReplyMin) return false;
    if (bytes::get_be16(frame, 12) != kEtherTypeArp) return false;
    if (bytes::get_be16(frame, 20) != 2 || bytes::get_be16(frame, 14) != 1) return false;
    if (frame[18] != 6 || frame[19] != 4) return false;
    if (bytes::get_be32(frame, 28) != asked_ip || bytes::get_be32(frame, 38) != own_ip) return false;
    const Mac sender = get_mac(frame, 22);
    // Rejects an answer whose Ethernet source differs from the MAC it announces.
    if (same_mac && sender != get_mac(frame, 6)) return false;
    // Written only after every check has passed, so the caller's MAC stays untouched on false;
    // null asks for the verdict alone.
    if (sender_mac != nullptr) *sender_mac = sender;
    return true;
}

std::array<std::uint8_t, kEchoFrame> build_echo_request(const EchoFields& fields) {
    std::array<std::uint8_t, kEchoFrame> f{};
    // Covers the 40 bytes behind the IP header: 8 of ICMP header and 32 of data. The ICMP checksum
    // runs over exactly these, so it is filled in after the data.
    auto icmp = std::span<std::uint8_t>(f).subspan(kEthHeader + kIpHeader);
    icmp[0] = 8;
    icmp[1] = 0;
    bytes::put_be16(icmp, 2, 0);
    bytes::put_be16(icmp, 4, kEchoIdentifier);
    bytes::put_be16(icmp, 6, fields.sequence);
    std::memcpy(icmp.data() + 8, kEchoData, 32);
    bytes::put_be16(icmp, 2, xxx_checkIp(icmp));
    setup_ip(f, fields.tos, static_cast<std::uint16_t>(kEchoFrame - kEthHeader), fields.sequence, 128, 1,
             fields.src_ip, fields.dst_ip);
    setup_eth(f, fields.dst_mac, fields.src_mac, kEtherTypeIp);
    return f;
}

bool is_echo_reply(std::span<const std::uint8_t> frame, const EchoFields& fields) {
    if (frame.size() < kEthHeader + kIpHeader) return false;
    // The addresses are swapped against the request: the reply goes to our MAC and comes from the
    // peer's.
    if (get_mac(frame, 0) != fields.src_mac || get_mac(frame, 6) != fields.dst_mac) return false;
    if (bytes::get_be16(frame, 12) != kEtherTypeIp) return false;
    const std::size_t ihl = frame[kEthHeader] & 0x0F;
    // The header length comes from the peer: 5 to 15 words, and the ICMP header inside the frame.
    if (ihl < 5 || ihl > 15) return false;
    // A header of 5 words puts ICMP at byte 34, one of 15 words at byte 74; the next check makes
    // sure its 8 header bytes are there.
    const std::size_t icmp_at = kEthHeader + ihl * 4;
    if (frame.size() < icmp_at + 8) return false;
    if (frame[kEthHeader + 9] != 1 || bytes::get_be32(frame, kEthHeader + 12) != fields.dst_ip) return false;
    return frame[icmp_at] == 0 && bytes::get_be16(frame, icmp_at + 4) == kEchoIdentifier &&
           bytes::get_be16(frame, icmp_at + 6) == fields.sequence;
}

}  // namespace sys

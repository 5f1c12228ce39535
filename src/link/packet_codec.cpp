/*
 * Encodes and decodes link packet headers and computes the checksum and MAC that protect a packet.
 * On transmit, build_link_packet writes the header with both fields zero, then the payload, the
 * checksum and last the MAC, since the MAC covers the checksum. On receive, check_link_packet
 * recomputes both over the bytes that arrived and stops at the first mismatch. Both directions
 * choose the key from the encoded bytes through mac_key_address, so a change to that choice
 * affects sender and receiver alike. Nothing is kept between calls.
 */
#include "link/packet_codec.h"

#include <cstring>

#include "link/typed_queue.h"
#include "platform/bytes.h"

namespace cslink {
namespace {

using u16 = std::uint16_t;

// Working values of one MAC computation; private to it, so no lock is needed.
struct MacState {
    // x and y accumulate the message, v changes with each word while w stays fixed, and s and t
    // are held back as the two closing words.
    u16 x, y, v, w, s, t;
    u16 a, b, c, d;
};

// Mixes one 16-bit word into both accumulators. The factor for x is built from y and the factor
// for y from x, so f and g must both be computed before either product is stored.
void main_loop(MacState& m, u16 word) {
    m.v = static_cast<u16>((m.v << 1) | (m.v >> 15));
    u16 e = m.v ^ m.w;
    m.x ^= word;
    m.y ^= word;
    u16 f = static_cast<u16>((static_cast<u16>(e + m.y) | m.a) & m.c);
    u16 g = static_cast<u16>((static_cast<u16>(e + m.x) | m.b) & m.d);
    m.x = ptPktCmnMul1(m.x, f);
    m.y = ptPktCmnMul2(m.y, g);
}

// Derives the six starting values from J and K: powers 4, 6 and 8 of J and 5, 7 and 9 of K, each
// computed under both moduli and XORed together. The masks a to d are left alone.
void prelude(MacState& m, u16 j, u16 k) {
    PtBytResult jk = ptPktCmnByt(j, k);
    // p is at most 15, so q is at most 256. It makes h5 depend on which bytes ptPktCmnByt
    // replaced.
    const u16 q = static_cast<u16>((1 + jk.p) * (1 + jk.p));
    const u16 jp = jk.x, kp = jk.y;

    u16 j1_2 = ptPktCmnMul1(jp, jp), j2_2 = ptPktCmnMul2(jp, jp);
    u16 j1_4 = ptPktCmnMul1(j1_2, j1_2), j2_4 = ptPktCmnMul2(j2_2, j2_2);
    u16 j1_6 = ptPktCmnMul1(j1_2, j1_4), j2_6 = ptPktCmnMul2(j2_2, j2_4);
    u16 j1_8 = ptPktCmnMul1(j1_2, j1_6), j2_8 = ptPktCmnMul2(j2_2, j2_6);
    u16 h4 = j1_4 ^ j2_4, h6 = j1_6 ^ j2_6, h8 = j1_8 ^ j2_8;

    u16 k1_2 = ptPktCmnMul1(kp, kp), k2_2 = ptPktCmnMul2(kp, kp);
    u16 k1_4 = ptPktCmnMul1(k1_2, k1_2), k2_4 = ptPktCmnMul2(k2_2, k2_2);
    u16 k1_5 = ptPktCmnMul1(kp, k1_4), k2_5 = ptPktCmnMul2(kp, k2_4);
    u16 k1_7 = ptPktCmnMul1(k1_2, k1_5), k2_7 = ptPktCmnMul2(k2_2, k2_5);
    u16 k1_9 = ptPktCmnMul1(k1_2, k1_7), k2_9 = ptPktCmnMul2(k2_2, k2_7);
    u16 h0 = k1_5 ^ k2_5;
    u16 h5 = ptPktCmnMul2(h0, q);
    u16 h7 = k1_7 ^ k2_7, h9 = k1_9 ^ k2_9;

    PtBytResult r1 = ptPktCmnByt(h4, h5);
    PtBytResult r2 = ptPktCmnByt(h6, h7);
    PtBytResult r3 = ptPktCmnByt(h8, h9);
    m.x = r1.x;
    m.y = r1.y;
    m.v = r2.x;
    m.w = r2.y;
    m.s = r3.x;
    m.t = r3.y;
}

// Bytes the packet claims to hold, or 0 when the buffer is shorter than that.
std::size_t claimed_size(std::span<const std::uint8_t> pkt) {
    if (pkt.size() < kPtPktHeaderSize) return 0;
    // A length field of 9 needs 23 bytes. Bytes beyond the claimed size are tolerated here and
    // ignored; check_link_packet is stricter.
    std::size_t n = kPtPktHeaderSize + bytes::get_be16(pkt, 4);
    return n <= pkt.size() ? n : 0;
}

}  // namespace

void encode_header(const PtPktHeader& h, std::span<std::uint8_t> out) {
    out[0] = h.version;
    out[1] = h.sender_type;
    out[2] = h.msg_type;
    out[3] = h.flags;
    bytes::put_be16(out, 4, h.length);
    bytes::put_be16(out, 6, h.seq);
    bytes::put_be16(out, 8, h.ack_seq);
    bytes::put_be16(out, 10, h.checksum);
    bytes::put_be16(out, 12, h.mac);
}

std::array<std::uint8_t, kPtPktHeaderSize> encode_header(const PtPktHeader& h) {
    std::array<std::uint8_t, kPtPktHeaderSize> b{};
    encode_header(h, b);
    return b;
}

PtPktHeader decode_header(std::span<const std::uint8_t> in) {
    PtPktHeader h;
    h.version = in[0];
    h.sender_type = in[1];
    h.msg_type = in[2];
    h.flags = in[3];
    h.length = bytes::get_be16(in, 4);
    h.seq = bytes::get_be16(in, 6);
    h.ack_seq = bytes::get_be16(in, 8);
    h.checksum = bytes::get_be16(in, 10);
    h.mac = bytes::get_be16(in, 12);
    return h;
}

u16 ptPktCmnMul1(u16 a, u16 b) {
    std::uint32_t p = std::uint32_t{a} * b;
    // 2^16 leaves remainder 1 modulo 2^16 - 1, so the high half is simply added to the low half.
    // One further fold is enough because the sum is at most 0x1FFFD.
    std::uint32_t s = (p >> 16) + (p & 0xFFFF);
    if (s > 0xFFFF) s = (s & 0xFFFF) + 1;
    return static_cast<u16>(s);
}

u16 ptPktCmnMul2(u16 a, u16 b) {
    std::uint32_t p = std::uint32_t{a} * b;
    std::uint32_t hi = p >> 16, lo = p & 0xFFFF;
    // Modulo 2^16 - 2 the high half counts double. The bit lost by doubling is itself worth 2,
    // which e restores: 0xC000 * 0xC000 = 0x90000000 gives d = 0x2000, e = 1 and the result
    // 0x2002.
    std::uint32_t d = (hi << 1) & 0xFFFF;
    std::uint32_t e = (hi & 0x8000) ? 1 : 0;
    std::uint32_t f = (d + 2 * e) & 0xFFFF;
    std::uint32_t s = f + lo;
    if (s > 0xFFFF) s = (s & 0xFFFF) + 2;
    return static_cast<u16>(s);
}

// Differs from ptPktCmnMul2 when the product's high half is 0x8000 or more: 0xC000 * 0xC000 gives
// 0x2000 here, not 0x2002.
u16 ptPktCmnMul2A(u16 a, u16 b) {
    std::uint32_t p = std::uint32_t{a} * b;
    std::uint32_t f = ((p >> 16) << 1) & 0xFFFF;
    std::uint32_t s = f + (p & 0xFFFF);
    if (s > 0xFFFF) s = (s & 0xFFFF) + 2;
    return static_cast<u16>(s);
}

// Replaces bytes 0x00 and 0xFF so that neither value reaches the multiplications, and records the
// replaced positions as bits of p. For x = 0x00FF, y = 0x1200, p runs 1, 3, 6, 13 and the result
// is x = 0x01FC, y = 0x120D, p = 13.
PtBytResult ptPktCmnByt(u16 x, u16 y) {
    std::uint8_t b[4] = {static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x),
                         static_cast<std::uint8_t>(y >> 8), static_cast<std::uint8_t>(y)};
    std::uint8_t p = 0;
    for (auto& bi : b) {
        p = static_cast<std::uint8_t>(p * 2);
        if (bi == 0x00) {
            p = static_cast<std::uint8_t>(p + 1);
            bi = p;
        } else if (bi == 0xFF) {
            p = static_cast<std::uint8_t>(p + 1);
            bi = static_cast<std::uint8_t>(0xFF - p);
        }
    }
    return {static_cast<u16>(b[0] << 8 | b[1]), static_cast<u16>(b[2] << 8 | b[3]), p};
}

// Reads the checksum field, so that must be filled first. The sequence goes into J and the
// acknowledged sequence into K.
PtMacJK ptPktCmnBuildJK(std::span<const std::uint8_t> pkt, std::uint32_t key_addr) {
    const u16 a0 = (key_addr >> 24) & 0xFF, a1 = (key_addr >> 16) & 0xFF;
    const u16 a2 = (key_addr >> 8) & 0xFF, a3 = key_addr & 0xFF;
    const u16 len = bytes::get_be16(pkt, 4), seq = bytes::get_be16(pkt, 6);
    const u16 ack = bytes::get_be16(pkt, 8), sum = bytes::get_be16(pkt, 10);
    u16 j = static_cast<u16>((((a0 ^ a3) << 8) | (pkt[0] | pkt[2])) ^ ((len & seq) ^ sum));
    u16 k = static_cast<u16>((((a1 ^ a2) << 8) | (pkt[1] | pkt[3])) ^ ((len & ack) ^ sum));
    return {j, k};
}

u16 ptPktCmnBuildChecksum(std::span<const std::uint8_t> pkt) {
    const std::size_t n = claimed_size(pkt);
    if (n == 0) return 0;
    std::uint32_t sum = 0;
    // An odd last byte counts as the low half of a word, not the high half.
    if (n % 2) sum += pkt[n - 1];
    for (std::size_t i = n / 2; i-- > 0;) {
        // Words 5 and 6 are the checksum and MAC fields. Skipping them gives the same result
        // before and after they are filled.
        if (i == 5 || i == 6) continue;
        sum += bytes::get_be16(pkt, 2 * i);
    }
    // The first fold can carry again, hence the second: 0x2FFFF becomes 0x10001, then 0x10002, and
    // the inverted low half is 0xFFFD.
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum = sum + (sum >> 16);
    return static_cast<u16>(~sum);
}

u16 ptPktCmnBuildMAC(std::span<const std::uint8_t> pkt, std::uint32_t key_addr, int full,
                     const LinkIntegrity& k) {
    std::size_t n = claimed_size(pkt);
    if (n == 0) return 0;
    // The length field still enters J and K unshortened, and the payload past byte 23 counts only
    // through the checksum.
    if (full == 0 && bytes::get_be16(pkt, 4) >= 10) n = kShortMacCovered;
    PtMacJK jk = ptPktCmnBuildJK(pkt, key_addr);
    MacState m{};
    prelude(m, jk.j, jk.k);
    m.a = k.mask_a;
    m.b = k.mask_b;
    m.c = k.mask_c;
    m.d = k.mask_d;
    // Words are taken from the end backwards, after any odd byte. Word 6, the MAC itself, is left
    // out; word 5, the checksum, is included.
    if (n % 2) main_loop(m, pkt[n - 1]);
    for (std::size_t i = n / 2; i-- > 7;) main_loop(m, bytes::get_be16(pkt, 2 * i));
    for (int i = 5; i >= 0; --i) main_loop(m, bytes::get_be16(pkt, 2 * static_cast<std::size_t>(i)));
    main_loop(m, m.s);
    main_loop(m, m.t);
    return m.x ^ m.y;
}

std::uint32_t mac_key_address(std::span<const std::uint8_t> pkt, std::uint32_t sender_addr,
                              std::uint32_t discovery_addr, const LinkIntegrity& k) {
    if (pkt.size() < kPtPktHeaderSize) return sender_addr;
    const std::uint8_t cls = pkt_class(pkt[2]), flags = pkt[3];
    if (cls == kPktClassPPPP) return k.key_pppp;
    if (cls == kPktClassMPMP) return k.key_mpmp;
    if (cls == kPktClassControl && (flags & (kPktFlagAck | kPktFlagNak)) && (flags & kPktFlagShortMac)) {
        return k.key_ack;
    }
    // The size tests must precede the read of payload byte 0 at offset 14.
    if (cls == kPktClassGeneral && (flags & kPktFlagSubCtl) && bytes::get_be16(pkt, 4) >= 1 &&
        pkt.size() > kPtPktHeaderSize && pkt[kPtPktHeaderSize] == 1) {
        return discovery_addr;
    }
    return sender_addr;
}

std::size_t build_link_packet(std::span<std::uint8_t> out, const PtPktHeader& h,
                              std::span<const std::uint8_t> payload, std::uint32_t sender_addr,
                              std::uint32_t discovery_addr, const LinkIntegrity& k) {
    if (payload.size() > 0xFFFF) return 0;
    const std::size_t n = kPtPktHeaderSize + payload.size();
    if (n > out.size()) return 0;
    // The caller's length, checksum and mac values are ignored and replaced.
    PtPktHeader hdr = h;
    hdr.length = static_cast<std::uint16_t>(payload.size());
    hdr.checksum = 0;
    hdr.mac = 0;
    encode_header(hdr, out);
    if (!payload.empty()) std::memcpy(out.data() + kPtPktHeaderSize, payload.data(), payload.size());
    auto pkt = out.first(n);
    bytes::put_be16(pkt, 10, ptPktCmnBuildChecksum(pkt));
    const std::uint32_t key = mac_key_address(pkt, sender_addr, discovery_addr, k);
    bytes::put_be16(pkt, 12, ptPktCmnBuildMAC(pkt, key, (hdr.flags & kPktFlagShortMac) ? 0 : 1, k));
    return n;
}

PacketCheck check_link_packet(std::span<const std::uint8_t> datagram, std::uint32_t sender_addr,
                              std::uint32_t discovery_addr, const LinkIntegrity& k) {
    if (datagram.size() < kPtPktHeaderSize) return PacketCheck::kTooShort;
    // Exact equality also guarantees that the checksum and MAC functions do not return their 0 for
    // a short packet.
    if (datagram.size() != kPtPktHeaderSize + bytes::get_be16(datagram, 4)) return PacketCheck::kBadLength;
    if (ptPktCmnBuildChecksum(datagram) != bytes::get_be16(datagram, 10)) return PacketCheck::kBadChecksum;
    const std::uint32_t key = mac_key_address(datagram, sender_addr, discovery_addr, k);
    const int full = (datagram[3] & kPktFlagShortMac) ? 0 : 1;
    if (ptPktCmnBuildMAC(datagram, key, full, k) != bytes::get_be16(datagram, 12)) return PacketCheck::kBadMac;
    return PacketCheck::kValid;
}

int ptPktCmnMakeAddrInfo(std::span<std::uint8_t> out, std::uint32_t addr, std::uint16_t port) {
    // Failure is 0 and success 10, unlike the 0 and -1 of many link calls.
    if (out.size() < kPtAddrInfoSize) return 0;
    out[0] = 2;
    out[1] = 4;
    bytes::put_host32(out, 2, addr);
    out[6] = 7;
    out[7] = 2;
    put_host16(out, 8, port);
    return static_cast<int>(kPtAddrInfoSize);
}

}  // namespace cslink

/*
 * Checks the link packet codec from its smallest parts up: header layout, checksum, the arithmetic
 * inside the MAC, the choice of key address, then whole packets that are built, damaged and
 * checked. Hand-worked values cover the parts, and a separate Python program and stored fixtures
 * cover the whole, so an error shared by the builder and the checker still shows. A packet is a
 * 14-byte header followed by its payload, with the checksum in bytes 10 and 11 and the MAC in
 * bytes 12 and 13.
 */
#include "link/packet_codec.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes.h"

namespace {

using namespace cslink;
using Bytes = std::vector<std::uint8_t>;

// Takes two digits at a time; an odd last digit is dropped, and a pair that starts with no hex
// digit makes stoul throw.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Lays out a packet without computing its checksum or MAC, for tests of the single steps. Such a
// packet is not meant to pass check_link_packet; build_link_packet makes those that do.
Bytes packet(std::uint8_t type, std::uint8_t flags, std::uint16_t seq, std::uint16_t ack, Bytes payload,
             std::uint8_t sender = kPtSenderTypeBoard) {
    Bytes p(kPtPktHeaderSize + payload.size());
    PtPktHeader h;
    h.sender_type = sender;
    h.msg_type = type;
    h.flags = flags;
    h.length = static_cast<std::uint16_t>(payload.size());
    h.seq = seq;
    h.ack_seq = ack;
    encode_header(h, p);
    std::copy(payload.begin(), payload.end(), p.begin() + kPtPktHeaderSize);
    return p;
}

const LinkIntegrity kK = default_link_integrity();
constexpr std::uint32_t kBoard = 0x0A010107;   // 10.1.1.7
constexpr std::uint32_t kServer = 0x0A010101;  // 10.1.1.1

TEST(PacketCodec, HeaderRoundTripIsBigEndianFieldByField) {
    // The bytes of the header differ almost everywhere, so a swapped field or a little-endian
    // write changes the result.
    PtPktHeader h{0x12, 0x28, 0x22, 0x84, 0x0102, 0x0304, 0xFFFF, 0xA1B2, 0xC3D4};
    auto b = encode_header(h);
    const std::array<std::uint8_t, 14> want = {0x12, 0x28, 0x22, 0x84, 0x01, 0x02, 0x03,
                                               0x04, 0xFF, 0xFF, 0xA1, 0xB2, 0xC3, 0xD4};
    EXPECT_EQ(b, want);
    EXPECT_EQ(decode_header(b), h);
    EXPECT_EQ(PtPktHeader{}.ack_seq, 0xFFFF);  // every packet but ACK and NAK carries 0xFFFF
}

// The sum is folded to 16 bits and complemented. In the first row 0x24B1 becomes 0xDB4E; in the
// second 0x133D8 folds to 0x33D8 + 1 = 0x33D9, whose complement is 0xCC26.
TEST(PacketCodec, ChecksumHandCases) {
    const struct {
        const char* name;
        Bytes pkt;
        std::uint16_t want;
    } cases[] = {
        // Words 0..4 only: 0x1228 + 0x1281 + 0 + 5 + 3 = 0x24B1.
        {"empty payload", packet(0x12, 0x81, 5, 3, {}), 0xDB4E},
        // The odd last byte counts as 0xAB, not 0xAB00: 0x1228+0x2104+1+1+0xFFFF+0xAB = 0x133D8.
        {"odd length adds its last byte low", packet(0x21, 0x04, 1, 0xFFFF, {0xAB}), 0xCC26},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ptPktCmnBuildChecksum(c.pkt), c.want);
        // The checksum and MAC fields never enter it.
        Bytes p = c.pkt;
        p[10] = 0x55, p[11] = 0x66, p[12] = 0x77, p[13] = 0x88;
        EXPECT_EQ(ptPktCmnBuildChecksum(p), c.want);
    }
    EXPECT_EQ(ptPktCmnBuildChecksum({}), 0);
    // The header still announces 10 payload bytes, 24 in all, but only 20 are there. The result is
    // 0 because the length is tested before anything is summed.
    Bytes truncated = packet(0x21, 0x04, 1, 0xFFFF, Bytes(10, 1));
    truncated.resize(20);
    EXPECT_EQ(ptPktCmnBuildChecksum(truncated), 0);  // never reads past the buffer
}

// Bytes 0x00 and 0xFF are replaced from a running p that doubles at each byte and gains 1 at each
// replacement. Third row: 0x12 stays, p 0; 0xFF gives p 1 and 0xFF - 1 = 0xFE; 0x00 gives p 3 and
// becomes 0x03; 0x34 stays and p ends at 6.
TEST(PacketCodec, ByteReplacement) {
    const struct {
        std::uint16_t x, y, wx, wy;
        std::uint8_t wp;
    } cases[] = {
        {0x0000, 0x0000, 0x0103, 0x070F, 15},
        {0xFFFF, 0xFFFF, 0xFEFC, 0xF8F0, 15},
        {0x12FF, 0x0034, 0x12FE, 0x0334, 6},
        {0x1234, 0x5678, 0x1234, 0x5678, 0},
    };
    for (const auto& c : cases) {
        PtBytResult r = ptPktCmnByt(c.x, c.y);
        EXPECT_EQ(r.x, c.wx);
        EXPECT_EQ(r.y, c.wy);
        EXPECT_EQ(r.p, c.wp);
    }
}

TEST(PacketCodec, ProductsAreCongruentToTheirModuli) {
    // The fixed seed gives the same 2,000 pairs on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs = {
        {0xFFFF, 0xFFFF}, {0xFFFE, 0xFFFF}, {0x8000, 0x8000}, {0, 0xFFFF}, {1, 1}, {0xFFFF, 2}};
    for (int i = 0; i < 2000; ++i) pairs.emplace_back(rng() & 0xFFFF, rng() & 0xFFFF);
    for (auto [a, b] : pairs) {
        SCOPED_TRACE(std::to_string(a) + " * " + std::to_string(b));
        const std::uint64_t prod = std::uint64_t{a} * b;
        // Remainders are compared, not the results, because a product may come back unreduced: for
        // modulus 65535 both 0 and 65535 stand for zero. With 0xFFFF * 0xFFFF the remainders are 0
        // for the first modulus and 1 for the second.
        EXPECT_EQ(ptPktCmnMul1(a, b) % 65535u, prod % 65535u);
        EXPECT_EQ(ptPktCmnMul2(a, b) % 65534u, prod % 65534u);
    }
}

// The second address holds the bytes of the first in reverse order, so the key words do not depend
// on which byte order the address was read in.
TEST(PacketCodec, KeyAddressAndItsByteReversalGiveTheSameKeyWords) {
    Bytes p = packet(0x22, 0x04, 77, 0xFFFF, {1, 2, 3});
    PtMacJK a = ptPktCmnBuildJK(p, 0x0A010107);
    PtMacJK b = ptPktCmnBuildJK(p, 0x0701010A);
    EXPECT_EQ(a.j, b.j);
    EXPECT_EQ(a.k, b.k);
}

TEST(PacketCodec, ShortMacCoversTwentyThreeBytesFromTenPayloadBytesOn) {
    // Up to 9 payload bytes the packet has at most 14 + 9 = 23 bytes, so the short form (third
    // argument 0) covers it whole and equals the full form.
    for (std::size_t len : {0u, 8u, 9u}) {
        SCOPED_TRACE(len);
        Bytes p = packet(0x32, 0x84, 9, 0xFFFF, Bytes(len, 0x3C));
        EXPECT_EQ(ptPktCmnBuildMAC(p, kK.key_pppp, 0, kK), ptPktCmnBuildMAC(p, kK.key_pppp, 1, kK));
    }
    Bytes p = packet(0x32, 0x84, 9, 0xFFFF, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    const std::uint16_t short_mac = ptPktCmnBuildMAC(p, kK.key_pppp, 0, kK);
    EXPECT_NE(short_mac, ptPktCmnBuildMAC(p, kK.key_pppp, 1, kK));
    Bytes beyond = p;
    // Index 14 + 9 = 23 is the 24th byte, the first one the short MAC leaves out.
    beyond[14 + 9] ^= 0xFF;  // payload byte 9: outside the 23 covered bytes
    EXPECT_EQ(ptPktCmnBuildMAC(beyond, kK.key_pppp, 0, kK), short_mac);
    Bytes last = p;
    last[14 + 8] ^= 0xFF;  // payload byte 8: the last covered byte
    EXPECT_NE(ptPktCmnBuildMAC(last, kK.key_pppp, 0, kK), short_mac);
}

// 0xFFFF is skipped because the acknowledge field uses it to say that nothing is acknowledged; as
// a sequence number it would be ambiguous.
TEST(PacketCodec, SequenceAfterFFFEIsZero) {
    EXPECT_EQ(next_sequence(0), 1);
    EXPECT_EQ(next_sequence(0xFFFD), 0xFFFE);
    EXPECT_EQ(next_sequence(0xFFFE), 0);
}

TEST(PacketCodec, KeyAddressRules) {
    // The key is chosen by message type first, and key_ack needs the short-MAC flag together with
    // ACK or NAK: 0x81 and 0x82 qualify, 0x01 and 0x80 do not. The discovery address is unlike the
    // server's, so the rows show which of the two was taken.
    const struct {
        const char* name;
        Bytes pkt;
        std::uint32_t want;
    } cases[] = {
        {"PPPP", packet(0x31, 0x04, 1, 0xFFFF, {}), kK.key_pppp},
        {"MPMP", packet(0x44, 0x00, 1, 0xFFFF, {}), kK.key_mpmp},
        {"short-MAC ACK", packet(0x12, 0x81, 1, 5, {}), kK.key_ack},
        {"short-MAC NAK", packet(0x12, 0x82, 1, 5, {}), kK.key_ack},
        {"ACK without short MAC", packet(0x12, 0x01, 1, 5, {}), kServer},
        {"short MAC without ACK or NAK", packet(0x12, 0x80, 1, 5, {}), kServer},
        {"address discovery", packet(0x53, 0x44, 1, 0xFFFF, {1, 0}), 0x0B0B0B0B},
        {"parameter sub-protocol", packet(0x53, 0x44, 1, 0xFFFF, {2, 0}), kServer},
        {"sub-control without payload", packet(0x53, 0x44, 1, 0xFFFF, {}), kServer},
        {"MPPP command", packet(0x21, 0x04, 1, 0xFFFF, {1}), kServer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mac_key_address(c.pkt, kServer, 0x0B0B0B0B, kK), c.want);
    }
}

TEST(PacketCodec, BuildThenCheckAndEveryKindOfDamage) {
    Bytes payload(30);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    PtPktHeader h;
    h.sender_type = kPtSenderTypeCallServer;
    h.msg_type = 0x21;
    h.flags = kPktFlagReliable;
    h.seq = 0x1234;
    std::array<std::uint8_t, 64> out{};
    const std::size_t n = build_link_packet(out, h, payload, kServer, kServer, kK);
    // 14 header bytes and 30 payload bytes.
    ASSERT_EQ(n, 44u);
    Bytes good(out.begin(), out.begin() + static_cast<long>(n));
    EXPECT_EQ(check_link_packet(good, kServer, kServer, kK), PacketCheck::kValid);

    Bytes longer = good;
    longer.push_back(0);
    Bytes bad_sum = good;
    bad_sum[11] ^= 1;
    Bytes bad_payload = good;
    bad_payload[20] ^= 1;
    Bytes bad_mac = good;
    bad_mac[13] ^= 1;
    // Each row changes one thing, and the verdict shows the order of the checks: size, length,
    // checksum, MAC. A changed payload byte would also spoil the MAC but is reported as a checksum
    // error. The MAC field is not part of the checksum, so damage there is found by the MAC check
    // alone.
    const struct {
        const char* name;
        Bytes pkt;
        std::uint32_t sender;
        PacketCheck want;
    } cases[] = {
        {"13 bytes", Bytes(good.begin(), good.begin() + 13), kServer, PacketCheck::kTooShort},
        {"one byte more than the header says", longer, kServer, PacketCheck::kBadLength},
        {"checksum field changed", bad_sum, kServer, PacketCheck::kBadChecksum},
        {"payload changed", bad_payload, kServer, PacketCheck::kBadChecksum},
        {"MAC field changed", bad_mac, kServer, PacketCheck::kBadMac},
        {"sent by another address", good, kBoard, PacketCheck::kBadMac},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_link_packet(c.pkt, c.sender, c.sender, kK), c.want);
    }

    // The receiver's constants differ in one bit of mask A. Mask C takes over the bits of A to
    // keep the rule that C contains A, so the MAC fails because of the changed masks alone.
    LinkIntegrity other = kK;
    other.mask_a ^= 0x0100;
    other.mask_c |= other.mask_a;
    EXPECT_EQ(check_link_packet(good, kServer, kServer, other), PacketCheck::kBadMac);
    // An output buffer one byte short gives 0 as the size.
    EXPECT_EQ(build_link_packet(std::span(out).first(43), h, payload, kServer, kServer, kK), 0u);
}

TEST(PacketCodec, DefaultIntegrityConstantsAreSound) {
    EXPECT_TRUE(link_integrity_is_sound(kK));
    LinkIntegrity zero_mask = kK;
    zero_mask.mask_a = 0;
    EXPECT_FALSE(link_integrity_is_sound(zero_mask));
    LinkIntegrity c_lacks_a = kK;
    c_lacks_a.mask_c = static_cast<std::uint16_t>(kK.mask_c & ~kK.mask_a);
    EXPECT_FALSE(link_integrity_is_sound(c_lacks_a));
    LinkIntegrity palindrome_key = kK;
    // Only the outer bytes match, 0x12 at both ends, while 0x34 and 0x56 differ; that is already
    // enough for the key to be refused.
    palindrome_key.key_ack = 0x12345612;
    EXPECT_FALSE(link_integrity_is_sound(palindrome_key));
}

// ---- the independent oracle ----

std::string oracle_path() { return std::string(VMBOARD_SOURCE_DIR) + "/tests/link/packet_oracle.py"; }

std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// Returns what the command wrote to standard output. An exit status other than 0 fails the test
// but the text is still returned; if the command cannot be started the text is empty, and the
// packet count in the caller then fails.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << cmd;
    return out;
}

// The oracle takes these by position, so the order must match the one its script reads.
std::string constants_args(const LinkIntegrity& k) {
    return hex32(k.mask_a) + " " + hex32(k.mask_b) + " " + hex32(k.mask_c) + " " + hex32(k.mask_d) + " " +
           hex32(k.key_pppp) + " " + hex32(k.key_mpmp) + " " + hex32(k.key_ack);
}

// Rebuilds a packet from its decoded header and payload: must give the same bytes.
void expect_agrees(const Bytes& pkt, std::uint32_t sender, std::uint32_t discovery, const LinkIntegrity& k) {
    // Returns early on a packet shorter than a header; the payload size below would otherwise wrap
    // around to a huge value.
    ASSERT_GE(pkt.size(), kPtPktHeaderSize);
    EXPECT_EQ(check_link_packet(pkt, sender, discovery, k), PacketCheck::kValid);
    EXPECT_EQ(ptPktCmnBuildChecksum(pkt), bytes::get_be16(pkt, 10));
    PtPktHeader h = decode_header(pkt);
    Bytes out(pkt.size());
    std::span<const std::uint8_t> payload(pkt.data() + kPtPktHeaderSize, pkt.size() - kPtPktHeaderSize);
    ASSERT_EQ(build_link_packet(out, h, payload, sender, discovery, k), pkt.size());
    EXPECT_EQ(out, pkt);
}

TEST(PacketCodecOracle, AgreesOnRandomPacketsOfEveryKeyClass) {
    // The oracle cycles through PPPP, MPMP, short-MAC ACK/NAK, address discovery and
    // sender-keyed packets, with payloads from 0 to 1,006 bytes and random flags.
    std::string out = run("python3 " + oracle_path() + " random 20250101 5000 " + constants_args(kK));
    std::istringstream lines(out);
    int count = 0, failures = 0;
    for (std::string sender, discovery, hex; lines >> sender >> discovery >> hex; ++count) {
        // Each line holds the sender address, the discovery address and the packet, all in hex.
        Bytes pkt = from_hex(hex);
        if (check_link_packet(pkt, std::stoul(sender, nullptr, 16), std::stoul(discovery, nullptr, 16), kK) !=
            PacketCheck::kValid) {
            // Only the first five disagreements are printed; the rest are just counted, so one
            // broken step does not flood the log.
            if (++failures <= 5) ADD_FAILURE() << "disagrees: " << hex;
            continue;
        }
        // Rebuilding is done for every 97th packet, 52 of the 5,000, as each of the others has
        // already passed the check.
        if (count % 97 == 0) expect_agrees(pkt, std::stoul(sender, nullptr, 16), std::stoul(discovery, nullptr, 16), kK);
    }
    EXPECT_EQ(count, 5000);
    EXPECT_EQ(failures, 0);
}

struct Fixture {
    LinkIntegrity k;
    std::uint32_t sender = 0, discovery = 0;
    Bytes pkt;
};

// Reads one tagged entry per line. Constants that the file does not name keep their defaults, and
// lines with another tag are ignored. A file that cannot be opened leaves the packet empty, which
// expect_agrees then refuses.
Fixture read_fixture(const std::string& name) {
    std::ifstream in(std::string(TEST_FIXTURES_DIR) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    Fixture f;
    f.k = default_link_integrity();
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string tag;
        ls >> tag;
        auto num = [&ls] {
            std::string v;
            ls >> v;
            // Base 0 lets the prefix decide, so both 0x values and plain decimal numbers can be
            // written in a fixture.
            return static_cast<std::uint32_t>(std::stoul(v, nullptr, 0));
        };
        if (tag == "masks") {
            f.k.mask_a = static_cast<std::uint16_t>(num());
            f.k.mask_b = static_cast<std::uint16_t>(num());
            f.k.mask_c = static_cast<std::uint16_t>(num());
            f.k.mask_d = static_cast<std::uint16_t>(num());
        } else if (tag == "keys") {
            f.k.key_pppp = num();
            f.k.key_mpmp = num();
            f.k.key_ack = num();
        } else if (tag == "sender") {
            f.sender = num();
        } else if (tag == "discovery") {
            f.discovery = num();
        } else if (tag == "packet") {
            std::string hex;
            ls >> hex;
            f.pkt = from_hex(hex);
        }
    }
    return f;
}

TEST(PacketCodecOracle, CheckedInFixtures) {
    for (const char* name : {"ack_short_mac.hex", "mppp_command_odd.hex", "pppp_short_mac_long.hex"}) {
        SCOPED_TRACE(name);
        Fixture f = read_fixture(name);
        expect_agrees(f.pkt, f.sender, f.discovery, f.k);
    }
}

}  // namespace

// The hand-built frames byte by byte, the reply checks against crafted frames, and the
// utilities' argument checks that need no packet socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/bytes.h"
#include "platform/eth_driver.h"
#include "sys/net_frames.h"
#include "sys/net_utils.h"
#include "sys/raw_udp.h"

namespace {

using sys::Mac;

// The last four bytes repeat kOwnIp.
const Mac kOwn = {0x02, 0x00, 0xc0, 0xa8, 0x64, 0x07};
const Mac kPeer = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr std::uint32_t kOwnIp = 0xC0A86407;   // 192.168.100.7
constexpr std::uint32_t kPeerIp = 0xC0A86401;  // 192.168.100.1

// An independent ones'-complement sum: 0 over data that carries its own checksum.
std::uint16_t verify_sum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
    // Adds big-endian 16-bit words; sum may start with a pseudo-header's total.
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
    // An odd last byte counts as the high half of a word padded with zero.
    if (n % 2) sum += p[n - 1] << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // Intact data folds to 0xFFFF, and the complement of that is 0.
    return static_cast<std::uint16_t>(~sum);
}

TEST(UdpFrame, HundredBytePayloadGivesTheFramesFields) {
    std::vector<std::uint8_t> payload(100, 0xAB);
    sys::UdpFrameFields fields{kPeer, kOwn, 0, 128, 1, kOwnIp, kPeerIp, 40000, 5588, false};
    std::uint8_t frame[sys::kUdpFrameMax];
    // 14 bytes of Ethernet header, 20 of IP, 8 of UDP and 100 of payload make 142. The offsets
    // below follow from this: IP starts at 14, UDP at 34 and the payload at 42.
    ASSERT_EQ(sys::build_udp_frame(frame, fields, payload), 142u);
    EXPECT_TRUE(std::equal(kPeer.begin(), kPeer.end(), frame));
    EXPECT_TRUE(std::equal(kOwn.begin(), kOwn.end(), frame + 6));
    EXPECT_EQ(bytes::get_be16(frame, 12), 0x0800);
    EXPECT_EQ(frame[14], 0x45);
    // The IP total length leaves out the Ethernet header: 20 + 8 + 100 = 128.
    EXPECT_EQ(bytes::get_be16(frame, 16), 0x0080);
    EXPECT_EQ(bytes::get_be16(frame, 18), 1);
    EXPECT_EQ(frame[22], 128);
    EXPECT_EQ(frame[23], 17);
    EXPECT_EQ(verify_sum(frame + 14, 20), 0);
    EXPECT_EQ(bytes::get_be32(frame, 26), kOwnIp);
    EXPECT_EQ(bytes::get_be32(frame, 30), kPeerIp);
    EXPECT_EQ(bytes::get_be16(frame, 34), 40000);
    EXPECT_EQ(bytes::get_be16(frame, 36), 5588);
    EXPECT_EQ(bytes::get_be16(frame, 38), 108);
    // The last field asked for no checksum, and in UDP over IPv4 a zero here says that none was
    // computed.
    EXPECT_EQ(bytes::get_be16(frame, 40), 0);
    EXPECT_EQ(frame[42], 0xAB);
}

TEST(UdpFrame, ChecksumWhenAskedCoversThePseudoHeaderAndAnOddPayload) {
    std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5};
    sys::UdpFrameFields fields{kPeer, kOwn, 0, 128, 7, kOwnIp, kPeerIp, 1, 2, true};
    std::uint8_t frame[sys::kUdpFrameMax];
    const std::size_t n = sys::build_udp_frame(frame, fields, payload);
    ASSERT_EQ(n, 47u);
    // Pseudo-header sum, then the UDP header and payload: the total folds to 0.
    std::uint32_t pseudo = (kOwnIp >> 16) + (kOwnIp & 0xFFFF) + (kPeerIp >> 16) + (kPeerIp & 0xFFFF) + 17 + 13;
    // Zero would mean "no checksum" to a receiver, so it must not appear when one was requested.
    EXPECT_NE(bytes::get_be16(frame, 40), 0);
    EXPECT_EQ(verify_sum(frame + 34, 13, pseudo), 0);
}

TEST(UdpFrame, PayloadAboveTheFrameIsRefused) {
    std::vector<std::uint8_t> payload(sys::kUdpPayloadMax + 1);
    std::uint8_t frame[sys::kUdpFrameMax];
    // The refusal depends on the payload size alone, so empty fields will do. One byte less fills
    // the frame exactly.
    EXPECT_EQ(sys::build_udp_frame(frame, {}, payload), 0u);
    payload.resize(sys::kUdpPayloadMax);
    EXPECT_EQ(sys::build_udp_frame(frame, {}, payload), sys::kUdpFrameMax);
}

TEST(ArpFrames, RequestIsBroadcastWithAllOnesTargetMac) {
    const auto f = sys::build_arp_request(kOwn, kOwnIp, kPeerIp);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(f[i], 0xFF);
    EXPECT_EQ(bytes::get_be16(f, 12), 0x0806);
    EXPECT_EQ(bytes::get_be16(f, 14), 1);
    EXPECT_EQ(bytes::get_be16(f, 16), 0x0800);
    EXPECT_EQ(f[18], 6);
    EXPECT_EQ(f[19], 4);
    EXPECT_EQ(bytes::get_be16(f, 20), 1);
    EXPECT_TRUE(std::equal(kOwn.begin(), kOwn.end(), f.begin() + 22));
    EXPECT_EQ(bytes::get_be32(f, 28), kOwnIp);
    for (int i = 32; i < 38; ++i) EXPECT_EQ(f[i], 0xFF);
    EXPECT_EQ(bytes::get_be32(f, 38), kPeerIp);
    // The ARP message ends at byte 42; zeros pad the frame to 60, the Ethernet minimum without the
    // frame check sequence.
    for (int i = 42; i < 60; ++i) EXPECT_EQ(f[i], 0);
}

// Builds a well-formed 60-byte reply addressed to kOwn. The Ethernet source and the sender MAC
// inside the ARP message are separate parameters so that a case can make them disagree.
std::vector<std::uint8_t> arp_reply(Mac eth_src, Mac sender, std::uint32_t sender_ip, std::uint32_t target_ip) {
    std::vector<std::uint8_t> f(60);
    std::copy(kOwn.begin(), kOwn.end(), f.begin());
    std::copy(eth_src.begin(), eth_src.end(), f.begin() + 6);
    bytes::put_be16(f, 12, 0x0806);
    bytes::put_be16(f, 14, 1);
    bytes::put_be16(f, 16, 0x0800);
    f[18] = 6;
    f[19] = 4;
    bytes::put_be16(f, 20, 2);
    std::copy(sender.begin(), sender.end(), f.begin() + 22);
    bytes::put_be32(f, 28, sender_ip);
    std::copy(kOwn.begin(), kOwn.end(), f.begin() + 32);
    bytes::put_be32(f, 38, target_ip);
    return f;
}

TEST(ArpFrames, ReplyChecks) {
    const Mac other = {0x02, 9, 9, 9, 9, 9};
    auto good = arp_reply(kPeer, kPeer, kPeerIp, kOwnIp);
    auto request = good;
    bytes::put_be16(request, 20, 1);
    auto wrong_hw = good;
    bytes::put_be16(wrong_hw, 14, 6);
    auto wrong_len = good;
    wrong_len[18] = 8;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
        // When set, as in mode 4, the Ethernet source must equal the sender MAC in the message;
        // otherwise a difference is accepted.
        bool same_mac;
        bool want;
    };
    const Case cases[] = {
        {"reply to our request", good, false, true},
        {"same with mode 4", good, true, true},
        {"aimed at another target", arp_reply(kPeer, kPeer, kPeerIp, 0xC0A86463), false, false},
        {"from another address", arp_reply(kPeer, kPeer, 0xC0A86402, kOwnIp), false, false},
        {"sender MAC differs from source, mode 2", arp_reply(other, kPeer, kPeerIp, kOwnIp), false, true},
        {"sender MAC differs from source, mode 4", arp_reply(other, kPeer, kPeerIp, kOwnIp), true, false},
        {"a request, not a reply", request, false, false},
        {"hardware type 6", wrong_hw, false, false},
        {"address length 8", wrong_len, false, false},
        {"cut to 41 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 41), false, false},
        {"exactly 42 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 42), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mac mac{};
        EXPECT_EQ(sys::parse_arp_reply(c.frame, kPeerIp, kOwnIp, c.same_mac, &mac), c.want);
        if (c.want) {
            // In the mode 2 case with differing addresses the Ethernet source is other, so this
            // also shows that the result is taken from the ARP message and not from the Ethernet
            // header.
            EXPECT_EQ(mac, kPeer);
        }
    }
}

TEST(EchoFrames, RequestCarriesSequenceAsIdentificationAndTheFixedData) {
    // The third field lands in the IP header's second byte, so 5 * 4 is read back as 20 below, and
    // the fourth serves as both IP identification and ICMP sequence.
    sys::EchoFields fields{kPeer, kOwn, 5 * 4, 1, kOwnIp, kPeerIp};
    const auto f = sys::build_echo_request(fields);
    EXPECT_EQ(f.size(), 74u);
    EXPECT_EQ(f[15], 20);
    // 20 bytes of IP header, 8 of ICMP header and 32 of data; with the 14 of Ethernet the frame
    // has 74.
    EXPECT_EQ(bytes::get_be16(f, 16), 60);
    EXPECT_EQ(bytes::get_be16(f, 18), 1);
    EXPECT_EQ(f[22], 128);
    EXPECT_EQ(f[23], 1);
    EXPECT_EQ(verify_sum(f.data() + 14, 20), 0);
    EXPECT_EQ(f[34], 8);
    // The ICMP checksum covers header and data, 40 bytes, and has no pseudo-header.
    EXPECT_EQ(verify_sum(f.data() + 34, 40), 0);
    EXPECT_EQ(bytes::get_be16(f, 38), 0xF55A);
    EXPECT_EQ(bytes::get_be16(f, 40), 1);
    EXPECT_EQ(std::string(f.begin() + 42, f.end()), "abcdefghijklmnopqrstuvwabcdefghi");
}

// ihl is the IP header length in 32-bit words and moves the ICMP part: 5 puts it at byte 34, 15 at
// byte 74. Checksums are left at zero, so the accepted cases rely on their not being verified. A
// nonzero cut shortens the finished frame.
std::vector<std::uint8_t> echo_reply(int ihl, std::uint16_t seq, std::size_t cut = 0) {
    const std::size_t icmp = 14 + static_cast<std::size_t>(ihl) * 4;
    std::vector<std::uint8_t> f(std::max<std::size_t>(icmp + 40, 34));
    std::copy(kOwn.begin(), kOwn.end(), f.begin());
    std::copy(kPeer.begin(), kPeer.end(), f.begin() + 6);
    bytes::put_be16(f, 12, 0x0800);
    f[14] = static_cast<std::uint8_t>(0x40 | ihl);
    f[23] = 1;
    bytes::put_be32(f, 26, kPeerIp);
    bytes::put_be32(f, 30, kOwnIp);
    if (icmp + 8 <= f.size()) {
        f[icmp] = 0;
        bytes::put_be16(f, icmp + 4, 0xF55A);
        bytes::put_be16(f, icmp + 6, seq);
    }
    if (cut) f.resize(cut);
    return f;
}

TEST(EchoFrames, ReplyChecksTakeTheHeaderLengthFromThePeerSafely) {
    const sys::EchoFields fields{kPeer, kOwn, 0, 3, kOwnIp, kPeerIp};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
        bool want;
    };
    // With 15 words the ICMP header occupies bytes 74 to 81, so a frame of 81 bytes is one short
    // and is refused, while 82 is just enough. The header length comes from the received frame and
    // must be checked against its real size before anything behind it is read.
    const Case cases[] = {
        {"plain reply", echo_reply(5, 3), true},
        {"reply with IP options", echo_reply(15, 3), true},
        {"another sequence", echo_reply(5, 4), false},
        {"header length 4", echo_reply(4, 3), false},
        {"header length 0", echo_reply(0, 3), false},
        {"options run past the frame", echo_reply(15, 3, 14 + 60 + 7), false},
        {"ICMP header just inside", echo_reply(15, 3, 14 + 60 + 8), true},
        {"only an Ethernet header", echo_reply(5, 3, 14), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sys::is_echo_reply(c.frame, fields), c.want);
    }
}

TEST(NetHelpers, VlanWordAndBroadcastAddress) {
    // Priority goes into the top three bits and the VLAN number into the low twelve: 5 * 8192 +
    // 100 = 0xA064.
    EXPECT_EQ(sys::vlan_tag_word(5, 100), 0xA064u);
    // Values too large are masked to their fields: 9 keeps 1 of its bits' value, and 5000 becomes
    // 5000 - 4096 = 904.
    EXPECT_EQ(sys::vlan_tag_word(9, 5000), 1u * 8192 + 904);
    // The host bits, those clear in the mask, are all set to one; an empty mask therefore gives
    // 255.255.255.255.
    EXPECT_EQ(getbcastaddress(0xC0A80105, 0xFFFFFF00), 0xC0A801FFu);
    EXPECT_EQ(getbcastaddress(0x0A010107, 0xFFFF0000), 0x0A01FFFFu);
    EXPECT_EQ(getbcastaddress(0x0A010107, 0), 0xFFFFFFFFu);
}

TEST(NetHelpers, VlanRequestsReachTheDriverOnlyForTheTwoPorts) {
    EXPECT_EQ(setvlantag(0, 5, 100), 0);
    EXPECT_EQ(platform::eth_vlan_tag("eth0"), 0xA064u);
    // Port 1 is wan0 to the driver. Only port 0 is reset below, so this tag is still set when the
    // test ends.
    EXPECT_EQ(setvlantag(1, 9, 5000), 0);
    EXPECT_EQ(platform::eth_vlan_tag("wan0"), 8192u + 904);
    EXPECT_EQ(resetvlantag(0), 0);
    EXPECT_EQ(platform::eth_vlan_tag("eth0"), 0u);
    EXPECT_EQ(resetvlantag(2), -1);
    EXPECT_EQ(setvlantag(-1, 0, 0), -1);
}

TEST(NetHelpers, ArgumentChecksComeBeforeAnySocketWork) {
    // The output pointer is null here too, so getting the mode error shows that the mode is
    // checked before the output.
    EXPECT_EQ(gethwaddress(0, nullptr, nullptr, 0, 100), kArpBadMode);
    EXPECT_EQ(gethwaddress(0, nullptr, nullptr, 8, 100), kArpBadMode);
    EXPECT_EQ(gethwaddress(0, nullptr, nullptr, kArpWait, 100), kArpNoOutput);
    EXPECT_EQ(gethwaddress(0, nullptr, nullptr, kArpWaitSameMac, 100), kArpNoOutput);
    std::uint8_t mac[6];
    EXPECT_EQ(gethwaddress(2, nullptr, mac, kArpWait, 100), kArpBadInterface);
    EXPECT_EQ(ping(2, nullptr, 100, 0), kPingBadInterface);

    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x7F000001);
    // One byte above the limit; the calls that pass a length of 10 use only its start, so their
    // refusal has to come from the socket.
    std::vector<std::uint8_t> big(sys::kUdpPayloadMax + 1);
    EXPECT_EQ(sendtomac(tcp, 0, big.data(), 10, 0, reinterpret_cast<sockaddr*>(&to), sizeof to, mac),
              kSendToMacNotDatagram);
    EXPECT_EQ(sendtomac(udp, 0, big.data(), static_cast<int>(big.size()), 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof to, mac),
              kSendToMacTooLong);
    EXPECT_EQ(sendtomac(-1, 0, big.data(), 10, 0, reinterpret_cast<sockaddr*>(&to), sizeof to, mac), -1);
    ::close(tcp);
    ::close(udp);
}

}  // namespace

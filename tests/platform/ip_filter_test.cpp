// The simulated IP-filter driver's further requests: multicast relays, relay peers, the cipher
// service and IPsec associations — each recorded and journaled, each bad block refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/ip_filter.h"
#include "platform/temp_board_root.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes two digits per byte, so "e5c7" gives e5 and c7. A last odd digit is dropped, and a pair
// that does not start with a hex digit makes stoul throw.
Bytes hex(const std::string& s) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

// Addresses are numbers with the first octet in the top byte. The block builders write them
// little-endian, so this group lies in a block as 32 13 14 EF.
constexpr std::uint32_t kGroup = 0xEF141332;  // 239.20.19.50
constexpr std::uint32_t kLan = 0xC0A86407;    // 192.168.100.7
constexpr std::uint32_t kRelay = 0x10000001;  // 16.0.0.1

// Builds the block for both adding and removing a relay. The element length tells them apart: 12
// goes with an add and 0 with a removal, and the driver refuses the wrong one for the request.
Bytes multicast_block(std::uint32_t socket, std::uint32_t element, std::uint32_t group, std::uint16_t port,
                      std::uint16_t board_port, std::uint8_t mac_length = 6) {
    Bytes b(platform::kIpFilterMulticastBlockSize);
    bytes::put_le32(b, 0, socket);
    bytes::put_le32(b, 4, element);
    bytes::put_le32(b, 8, group);
    bytes::put_le16(b, 12, port);
    bytes::put_le32(b, 16, kLan);
    bytes::put_le16(b, 20, board_port);
    b[22] = mac_length;
    // The MAC address takes bytes 23 to 28, after its length at 22, so this sets its last byte and
    // gives 00:00:00:00:00:01.
    b[28] = 1;
    return b;
}

// The near side is fixed to the address and port of the relay that SetUp allocates, so a test
// varies the socket, the direction and the far side. Deletions use the same block with the far
// side left at zero.
Bytes peer_block(std::uint32_t socket, std::uint32_t direction, std::uint32_t far_address, std::uint16_t far_port) {
    Bytes b(platform::kIpFilterPeerBlockSize);
    bytes::put_le32(b, 0, socket);
    bytes::put_le32(b, 4, 16);
    bytes::put_le32(b, 8, kRelay);
    bytes::put_le16(b, 12, 50001);
    bytes::put_le32(b, 24, far_address);
    bytes::put_le16(b, 28, far_port);
    bytes::put_le32(b, 40, direction);
    return b;
}

// The local address is fixed at kLan; the channel, both SPIs and the remote address are what the
// driver's checks are tried on.
Bytes ipsec_block(std::uint32_t channel, std::uint32_t rx, std::uint32_t tx, std::uint32_t remote) {
    Bytes b(platform::kIpFilterIpsecBlockSize);
    bytes::put_le32(b, 0, channel);
    bytes::put_le32(b, 4, rx);
    bytes::put_le32(b, 8, tx);
    bytes::put_le32(b, 12, kLan);
    bytes::put_le32(b, 16, remote);
    return b;
}

// The key field runs from byte 12 to 43 and the vector starts at 44, so a key may have at most 32
// bytes; a shorter one leaves zeros behind it. The data follows the header and is replaced in
// place by the result.
Bytes cipher_block(std::uint32_t direction, std::uint32_t kind, const Bytes& key, const Bytes& iv, const Bytes& data,
                   std::int64_t stated_length = -1) {
    Bytes b(platform::kIpFilterCipherHeader + data.size());
    bytes::put_le32(b, 0, direction);
    bytes::put_le32(b, 4, kind);
    // A negative stated length means the real data size. The parameter is 64 bits wide so that -1
    // cannot be mistaken for a 32-bit length. Passing 16 with 8 bytes of data makes a block that
    // claims more than it holds.
    bytes::put_le32(b, 8, static_cast<std::uint32_t>(stated_length >= 0 ? stated_length : std::int64_t(data.size())));
    std::copy(key.begin(), key.end(), b.begin() + 12);
    std::copy(iv.begin(), iv.end(), b.begin() + 44);
    std::copy(data.begin(), data.end(), b.begin() + platform::kIpFilterCipherHeader);
    return b;
}

class IpFilter : public ::testing::Test {
protected:
    // The driver's state belongs to the process, so it is reset before the open; otherwise entries
    // from an earlier test would upset the counts below.
    void SetUp() override {
        platform::ip_filter_reset();
        fd = platform::ip_filter_open();
        ASSERT_GE(fd, 0);
        // One range and one relay on socket 40 (DSP side, RTCP) for the peers to hang on.
        Bytes ranges(platform::kIpFilterRangeBlockSize);
        bytes::put_le32(ranges, 0, 1);
        bytes::put_le32(ranges, 8, kRelay);
        // The range's ports are 50000 and 50031. The relay allocated next uses 50001, which lies
        // between them, and its address is the range's.
        bytes::put_le16(ranges, 12, 50000);
        bytes::put_le16(ranges, 14, 50031);
        ASSERT_EQ(platform::ip_filter_request(fd, platform::kIpFilterDeclareRanges, ranges), 0);
        Bytes relay(platform::kIpFilterRelayBlockSize);
        bytes::put_le32(relay, 0, 40);
        bytes::put_le32(relay, 4, 16);
        bytes::put_le32(relay, 8, kRelay);
        bytes::put_le16(relay, 12, 50001);
        relay[16] = 6;
        ASSERT_EQ(platform::ip_filter_request(fd, platform::kIpFilterAllocRelay, relay), 0);
    }
    // Closes before the reset, so that later tests in the process find neither the descriptor nor
    // the recorded entries.
    void TearDown() override {
        platform::ip_filter_close(fd);
        platform::ip_filter_reset();
    }
    // errno of a refused request, 0 for a taken one.
    int request(int r, const Bytes& b) {
        // Cleared so that an error left by an earlier step cannot be reported as the reason for
        // this one.
        errno = 0;
        return platform::ip_filter_request(fd, r, b) == 0 ? 0 : errno;
    }
    std::string dump() {
        Bytes b(platform::kIpFilterTraceBlockSize);
        // The word at byte 4 is used both ways: it names the wanted trace going in and holds the
        // length of the text coming back. The text itself starts at byte 8.
        bytes::put_host32(b, 4, static_cast<std::uint32_t>(platform::kIpFilterTraceText));
        // A function that returns a value cannot use ASSERT, so a failed trace is reported and the
        // function goes on.
        EXPECT_EQ(platform::ip_filter_trace(fd, b), 0);
        return std::string(b.begin() + 8, b.begin() + 8 + bytes::get_host32(b, 4));
    }

    testing_support::TempBoardRoot root;
    int fd = -1;
};

TEST_F(IpFilter, MulticastRelaysAreAddedOnceAndRemovedByTheirWholeKey) {
    // The steps build on one another. The held count is the total after the step, so a refused
    // step repeats the number before it.
    struct Step {
        const char* name;
        int req;
        Bytes block;
        int want;
        std::size_t held;
    };
    const Step kSteps[] = {
        {"add", 3, multicast_block(41, 12, kGroup, 6254, 8002), 0, 1},
        {"the same again", 3, multicast_block(41, 12, kGroup, 6254, 8002), EEXIST, 1},
        {"another channel on the shared socket", 3, multicast_block(41, 12, kGroup, 6254, 8006), 0, 2},
        {"a unicast group", 3, multicast_block(42, 12, 0x0A010101, 6254, 8002), EINVAL, 2},
        {"element length of a removal in an add", 3, multicast_block(42, 0, kGroup, 6254, 8002), EINVAL, 2},
        {"port 0", 3, multicast_block(42, 12, kGroup, 0, 8002), EINVAL, 2},
        {"MAC length not 6", 3, multicast_block(42, 12, kGroup, 6254, 8002, 7), EINVAL, 2},
        {"short block", 3, Bytes(platform::kIpFilterMulticastBlockSize - 1), EINVAL, 2},
        {"remove with an add's element length", 4, multicast_block(41, 12, kGroup, 6254, 8002), EINVAL, 2},
        {"remove what is not held", 4, multicast_block(41, 0, kGroup, 6255, 8002), ENOENT, 2},
        {"remove", 4, multicast_block(41, 0, kGroup, 6254, 8002), 0, 1},
    };
    for (const auto& s : kSteps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(request(s.req, s.block), s.want);
        EXPECT_EQ(platform::ip_filter_multicast().size(), s.held);
    }
    const auto left = platform::ip_filter_multicast();
    EXPECT_EQ(left[0].board.port, 8006);
    EXPECT_EQ(left[0].board.mac, (std::array<std::uint8_t, 6>{0, 0, 0, 0, 0, 1}));
    // Two adds were accepted, and the repeated or malformed ones do not count under this event.
    EXPECT_EQ(root.journal_matching({"ip_filter_multicast_add", "\"group\":\"239.20.19.50\""}).size(), 2u);
    EXPECT_EQ(root.journal_matching({"ip_filter_multicast_remove", "\"port\":8002"}).size(), 1u);
    EXPECT_NE(dump().find("multicast 1\n  socket 41 239.20.19.50:6254 to 192.168.100.7:8006\n"), std::string::npos);
}

TEST_F(IpFilter, PeersBelongToAnAllocatedRelayOnePerDirection) {
    // Order matters here as well: the second add for a direction is refused because the first is
    // still held, and the second deletion because the first succeeded.
    struct Step {
        const char* name;
        int req;
        Bytes block;
        int want;
        std::size_t held;
    };
    // A relay holds one peer per direction, so a different far address does not make a second peer
    // for direction 1. Direction 2 is separate and brings the count to 2. A deletion finds its
    // peer by socket and direction, which is why a far side of zero is accepted there but refused
    // in an add.
    const Step kSteps[] = {
        {"socket without a relay", 5, peer_block(99, 1, 0x0A000005, 7000), ENOENT, 0},
        {"direction 3", 5, peer_block(40, 3, 0x0A000005, 7000), EINVAL, 0},
        {"far address 0", 5, peer_block(40, 1, 0, 7000), EINVAL, 0},
        {"far port 0", 5, peer_block(40, 1, 0x0A000005, 0), EINVAL, 0},
        {"short block", 5, Bytes(platform::kIpFilterPeerBlockSize - 1), EINVAL, 0},
        {"the DSP's side", 5, peer_block(40, 1, 0x0A000005, 7000), 0, 1},
        {"the DSP's side again", 5, peer_block(40, 1, 0x0A000006, 7002), EEXIST, 1},
        {"the remote side", 5, peer_block(40, 2, 0xC0A86401, 30000), 0, 2},
        {"delete a direction it lacks", 6, peer_block(99, 1, 0, 0), ENOENT, 2},
        {"delete the DSP's side", 6, peer_block(40, 1, 0, 0), 0, 1},
        {"and again", 6, peer_block(40, 1, 0, 0), ENOENT, 1},
    };
    for (const auto& s : kSteps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(request(s.req, s.block), s.want);
        EXPECT_EQ(platform::ip_filter_peers().size(), s.held);
    }
    // Direction 1 was deleted, so the one peer left is the remote one. Its near port is the
    // relay's 50001.
    const auto peer = platform::ip_filter_peers().at(0);
    EXPECT_EQ(peer.direction, platform::kIpFilterDirectionRemote);
    EXPECT_TRUE(peer.rtcp);
    EXPECT_EQ(peer.far.address, 0xC0A86401u);
    EXPECT_EQ(peer.near.port, 50001);
    // The deletion journals the peer it removed.
    EXPECT_EQ(root.journal_matching({"ip_filter_peer_delete", "\"address\":\"10.0.0.5\"", "\"port\":7000"}).size(), 1u);
    // The six are the socket without a relay, the four malformed blocks and the repeated
    // direction. The refused deletions carry request 6 and are not counted.
    EXPECT_EQ(root.journal_matching({"ip_filter_refused", "\"request\":5"}).size(), 6u);
    EXPECT_NE(dump().find("peers 1\n  socket 40 rtcp remote 192.168.100.1:30000\n"), std::string::npos);
}

TEST_F(IpFilter, SecurityAssociationsPerChannelWithUnreservedSpis) {
    struct Case {
        const char* name;
        Bytes block;
        int want;
    };
    // SPIs 0 to 255 are reserved, so the cases sit on both sides of the limit: 255 is refused and
    // 256 is taken. Channel 7 is taken and 8 refused. Channel 1 is set twice to show that the
    // later block wins.
    const Case kCases[] = {
        {"channel 8", ipsec_block(8, 0x1000, 0x1001, 0x0A000005), EINVAL},
        {"a reserved receive SPI", ipsec_block(1, 255, 0x1001, 0x0A000005), EINVAL},
        {"a reserved transmit SPI", ipsec_block(1, 0x1000, 0, 0x0A000005), EINVAL},
        {"no remote address", ipsec_block(1, 0x1000, 0x1001, 0), EINVAL},
        {"short block", Bytes(platform::kIpFilterIpsecBlockSize - 1), EINVAL},
        {"channel 1", ipsec_block(1, 256, 0x1001, 0x0A000005), 0},
        {"channel 1 again replaces it", ipsec_block(1, 0x2000, 0x2001, 0x0A000006), 0},
        {"channel 7", ipsec_block(7, 0x3000, 0x3001, 0x0A000007), 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(request(platform::kIpFilterIpsec, c.block), c.want);
    }
    const auto sa = platform::ip_filter_ipsec();
    // Three blocks were accepted, but two of them were for channel 1, so two associations remain.
    // The values checked next come from the second of those.
    ASSERT_EQ(sa.size(), 2u);
    EXPECT_EQ(sa[0].channel, 1u);
    EXPECT_EQ(sa[0].spi_rx, 0x2000u);
    EXPECT_EQ(sa[0].remote, 0x0A000006u);
    // The block has the right size and valid fields, so the request number is what fails, and it
    // gives ENOTTY rather than EINVAL.
    EXPECT_EQ(request(102, ipsec_block(1, 0x1000, 0x1001, 1)), ENOTTY);
    // The dump prints SPIs in decimal: 0x2000 and 0x2001 appear as 8192 and 8193.
    EXPECT_NE(dump().find("ipsec 2\n  channel 1 spi 8192/8193 10.0.0.6\n"), std::string::npos);
}

TEST_F(IpFilter, CipherServiceEncryptsInPlaceAndNeverJournalsTheKey) {
    // These are 24 characters, three whole DES blocks, so no padding is needed.
    const Bytes text = {'N', 'o', 'w', ' ', 'i', 's', ' ', 't', 'h', 'e', ' ', 't', 'i', 'm', 'e', ' ', 'f', 'o', 'r', ' ', 'a', 'l', 'l', ' '};
    struct Case {
        const char* name;
        std::uint32_t kind;
        Bytes key, iv, plain, cipher;
    };
    // Known plaintext and ciphertext pairs catch a wrong mode, key order or vector, which a round
    // trip alone would miss because both directions could be wrong in the same way. The key
    // lengths are 8, 24 and 16 bytes.
    const Case kCases[] = {
        // The DES CBC example of FIPS 81.
        {"DES", 1, hex("0123456789abcdef"), hex("1234567890abcdef"), text,
         hex("e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6")},
        {"triple DES", 2, hex("0123456789abcdef23456789abcdef01456789abcdef0123"), hex("0001020304050607"),
         Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'},
         hex("d59b2615ba7174d5a329dbadae763005")},
        // AES takes the 8-byte vector followed by 8 zero bytes.
        {"AES-128", 3, hex("000102030405060708090a0b0c0d0e0f"), hex("0001020304050607"),
         Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'},
         hex("7730bfb18bcbdbd3567276500743af4a")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Bytes b = cipher_block(platform::kIpFilterEncrypt, c.kind, c.key, c.iv, c.plain);
        ASSERT_EQ(platform::ip_filter_cipher(fd, b), 0);
        EXPECT_EQ(Bytes(b.begin() + platform::kIpFilterCipherHeader, b.end()), c.cipher);
        // Changing the direction word is enough to turn the block around: the data is now the
        // ciphertext, and the key and vector must still be in the header from the first call.
        bytes::put_le32(b, 0, platform::kIpFilterDecrypt);
        ASSERT_EQ(platform::ip_filter_cipher(fd, b), 0);
        EXPECT_EQ(Bytes(b.begin() + platform::kIpFilterCipherHeader, b.end()), c.plain);
    }
    // These kinds are checked by a round trip instead of a known answer. The first comparison is
    // needed because a service that left the data alone would pass the second. The 32 bytes of
    // data are whole blocks for DES and for AES.
    for (std::uint32_t kind : {4u, 5u}) {
        SCOPED_TRACE(kind);
        const Bytes plain(32, 0x5A);
        Bytes b = cipher_block(platform::kIpFilterEncrypt, kind, Bytes(32, 0x11), Bytes(8, 0x22), plain);
        ASSERT_EQ(platform::ip_filter_cipher(fd, b), 0);
        EXPECT_NE(Bytes(b.begin() + platform::kIpFilterCipherHeader, b.end()), plain);
        bytes::put_le32(b, 0, platform::kIpFilterDecrypt);
        ASSERT_EQ(platform::ip_filter_cipher(fd, b), 0);
        EXPECT_EQ(Bytes(b.begin() + platform::kIpFilterCipherHeader, b.end()), plain);
    }
    // The text searched for is the DES key in hex, which is also how the triple DES key begins, so
    // one search covers both.
    for (const auto& line : root.journal_lines()) EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
    // One line is for the encryption and one for the decryption of the 24-byte DES text.
    EXPECT_EQ(root.journal_matching({"ip_filter_cipher", "\"kind\":1", "\"bytes\":24"}).size(), 2u);
}

TEST_F(IpFilter, CipherServiceRefusesBadBlocks) {
    const Bytes key(32, 1), iv(8, 2), eight(8, 3), sixteen(16, 3);
    struct Case {
        const char* name;
        Bytes block;
    };
    // The sizes are chosen around the block lengths: 12 bytes are one and a half DES blocks, and 8
    // bytes are a whole DES block but half an AES block. The length case states 16 bytes and
    // supplies 8.
    const Case kCases[] = {
        {"direction 19", cipher_block(19, 1, key, iv, eight)},
        {"kind 0", cipher_block(17, 0, key, iv, eight)},
        {"kind 6", cipher_block(17, 6, key, iv, eight)},
        {"no data", cipher_block(17, 1, key, iv, {})},
        {"not whole DES blocks", cipher_block(17, 1, key, iv, Bytes(12, 3))},
        {"not whole AES blocks", cipher_block(17, 3, key, iv, eight)},
        {"more stated than given", cipher_block(17, 1, key, iv, eight, 16)},
        {"more than the driver takes", cipher_block(17, 1, key, iv, Bytes(platform::kIpFilterCipherMaxData + 8, 3))},
        {"short header", Bytes(platform::kIpFilterCipherHeader - 1)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The service works in place, so it gets a copy, and the case keeps the original to
        // compare with afterwards.
        Bytes b = c.block;
        errno = 0;
        EXPECT_EQ(platform::ip_filter_cipher(fd, b), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(b, c.block) << "a refused block is left as it was";
    }
    // Sixteen bytes make a whole AES block, so the unknown descriptor is the reason for the
    // refusal. The loop left EINVAL in errno, so EBADF must be set by this call.
    Bytes b = cipher_block(17, 3, key, iv, sixteen);
    EXPECT_EQ(platform::ip_filter_cipher(fd + 1000, b), -1);
    EXPECT_EQ(errno, EBADF);
    // Triple DES takes three 8-byte keys, 24 bytes in all. An unknown kind gives length 0 rather
    // than an error.
    EXPECT_EQ(platform::ip_filter_cipher_key_length(2), 24u);
    EXPECT_EQ(platform::ip_filter_cipher_key_length(6), 0u);
}

}  // namespace

// The RTP relay operations beyond the set-up, against the simulated IP-filter driver: the
// first relay as the multicast socket, multicast relays shared by channels of one group,
// peer updates, the cipher service and IPsec associations.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/rtp_relay.h"
#include "platform/ip_filter.h"
#include "platform/temp_board_root.h"
#include "sys/app_services.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Held with the first octet in the top byte: EF, 14, 13, 32 hex are 239, 20, 19, 50.
constexpr std::uint32_t kGroup = 0xEF141332;  // 239.20.19.50
// The Ethernet form of the group: the fixed 01:00:5E prefix, then the low 23 bits of the address.
// Here 0x141332 fits in those bits unchanged.
const std::uint8_t kMac[6] = {0x01, 0x00, 0x5E, 0x14, 0x13, 0x32};

// F_GETFD fails on a closed descriptor, so this asks the system and not the relay's own record. A
// number that has been opened again would also count as open.
bool open_fd(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

class Relays : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ip_filter_reset();
        // On a little-endian board the word lies in memory as C0 A8 64 07. The driver is given the
        // address the other way round, as 0xC0A86407, which the multicast and IPsec tests check.
        g_local_ip = 0x0764A8C0;  // 192.168.100.7 as stored
        g_fdIpFilter = platform::ip_filter_open();
        ASSERT_GE(g_fdIpFilter, 0);
        // Needs the driver opened just above. The tests count on it for the relay sockets of every
        // channel they use.
        csp_initRelay(app::kChannels);
    }
    void TearDown() override {
        // The relays go while the driver is still open; closing the filter first would leave the
        // release without a valid g_fdIpFilter.
        app::release_relays();
        platform::ip_filter_close(g_fdIpFilter);
        g_fdIpFilter = -1;
        platform::ip_filter_reset();
    }
    testing_support::TempBoardRoot root;
};

TEST_F(Relays, ChannelsOfOneGroupShareASocketThatOutlivesTheFirstToLeave) {
    EXPECT_EQ(csp_allocRelay_MC(2, kGroup, 6254, kMac, 1, 0x2E), 0);
    const int shared = g_stRelayMC[2].socket;
    ASSERT_TRUE(open_fd(shared));
    // Same group and port as channel 2, so the join takes over the open socket instead of making
    // one.
    EXPECT_EQ(csp_allocRelay_MC(5, kGroup, 6254, kMac, 1, 0x2E), 0);
    EXPECT_EQ(g_stRelayMC[5].socket, shared);
    EXPECT_EQ(csp_allocRelay_MC(6, kGroup, 6256, kMac, 1, 0x2F), 0);
    EXPECT_NE(g_stRelayMC[6].socket, shared) << "another port is another socket";
    const auto held = platform::ip_filter_multicast();
    // The driver keeps one entry for each joined channel, not for each socket: channels 2, 5 and 6
    // make three entries on two sockets.
    ASSERT_EQ(held.size(), 3u);
    // Entries stand in the order of joining, so index 1 is channel 5. Its board end is the
    // channel's own remote RTP port although the socket is shared.
    EXPECT_EQ(held[1].board.port, csp_getRelayPort_Remote(5, 0, 0));
    EXPECT_EQ(held[1].board.address, 0xC0A86407u);
    EXPECT_EQ(held[1].board.mac, (std::array<std::uint8_t, 6>{0x01, 0x00, 0x5E, 0x14, 0x13, 0x32}));

    // Channel 2 opened the socket, but leaving only clears its own record as long as another
    // channel holds the same number.
    EXPECT_EQ(csp_freeRelay_MC(2), 0);
    EXPECT_EQ(g_stRelayMC[2].socket, -1);
    EXPECT_TRUE(open_fd(shared)) << "channel 5 still relays on it";
    EXPECT_EQ(csp_freeRelay_MC(5), 0);
    EXPECT_FALSE(open_fd(shared));
    // Channel 6 is what remains, on the other port.
    EXPECT_EQ(platform::ip_filter_multicast().size(), 1u);
    EXPECT_EQ(csp_freeRelay_MC(5), -1) << "in no group";
    // Channels run from 0 to 7, so 8 and -1 are both turned away at the bounds.
    EXPECT_EQ(csp_allocRelay_MC(8, kGroup, 6254, kMac, 1, 0), -1);
    EXPECT_EQ(csp_freeRelay_MC(-1), -1);
}

TEST_F(Relays, FirstRelayIsTheMulticastSocketAndStaysWithItsRelay) {
    app::DspInfo* info = va_getDspInfo(3);
    // The channel's first DSP-side relay made again by the first-relay form.
    ::close(info->dsp[0].socket);
    // A reference into the channel's own table, so the socket the call stores is what the checks
    // below read.
    app::RelayEntry& first = info->dsp[0];
    testing::internal::CaptureStdout();
    const int rc = csp_allocFirstRelay(3, &first, 0, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(g_stRelayMC[3].socket, first.socket);
    // The printed text names csp_allocRelay although the first-relay form was called, and the
    // match is exact, final newline included.
    EXPECT_EQ(out, "csp_allocRelay > fd=" + std::to_string(first.socket) + ", g_stRelayMC[3].fd = " +
                       std::to_string(first.socket) + "\n");
    // The channel joins on that socket; leaving keeps it, the relay still uses it.
    EXPECT_EQ(csp_allocRelay_MC(3, kGroup, 6254, kMac, 0, 0), 0);
    EXPECT_EQ(platform::ip_filter_multicast().at(0).socket, first.socket);
    EXPECT_EQ(csp_freeRelay_MC(3), 0);
    // A plain multicast channel goes back to -1 on leaving. This one keeps the number because the
    // socket belongs to the DSP-side relay.
    EXPECT_EQ(g_stRelayMC[3].socket, first.socket);
    EXPECT_TRUE(open_fd(first.socket));
}

TEST_F(Relays, AJoinTheDriverRefusesLeavesTheChannelOutAndNoSocketBehind) {
    EXPECT_EQ(csp_allocRelay_MC(1, 0x0A010101, 6254, kMac, 0, 0), EINVAL);  // not a multicast group
    EXPECT_EQ(g_stRelayMC[1].socket, -1);
    EXPECT_EQ(g_stRelayMC[1].group, 0u);
    // A second join replaces the first.
    EXPECT_EQ(csp_allocRelay_MC(1, kGroup, 6254, kMac, 0, 0), 0);
    // Without leaving the first group entry the driver would hold two for channel 1, on ports 6254
    // and 6300.
    EXPECT_EQ(csp_allocRelay_MC(1, kGroup, 6300, kMac, 0, 0), 0);
    const auto held = platform::ip_filter_multicast();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].group_port, 6300);
}

TEST_F(Relays, UpdateReplacesBothEndsOfRtpAndRtcp) {
    const app::RelayPeer remote{0xC0A86401, 30000, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
    const app::RelayPeer dsp{0x10000002, 4000, {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E}};
    // Stream 1 of channel 4. One call sets four peers: the remote and the DSP side, each for RTP
    // and RTCP.
    ASSERT_EQ(va_updateRelay(4, 1, remote, dsp), 0);
    auto peers = platform::ip_filter_peers();
    ASSERT_EQ(peers.size(), 4u);
    const app::DspInfo* info = va_getDspInfo(4);
    struct Want {
        const app::RelayEntry& e;
        std::uint32_t direction;
        std::uint16_t near_port, far_port;
        bool rtcp;
    };
    // RTP of a stream sits at its own index and RTCP two further on, so stream 1 uses entries 1
    // and 3. RTCP takes the port after RTP at both ends: 30000 gives 30001.
    const Want kWant[] = {
        {info->remote[1], platform::kIpFilterDirectionRemote, 8020, 30000, false},
        {info->remote[3], platform::kIpFilterDirectionRemote, 8021, 30001, true},
        {info->dsp[1], platform::kIpFilterDirectionDsp, 50018, 4000, false},
        {info->dsp[3], platform::kIpFilterDirectionDsp, 50019, 4001, true},
    };
    for (const auto& w : kWant) {
        SCOPED_TRACE(w.near_port);
        // Looked up by socket and direction, so the test does not depend on the order in which the
        // driver lists its peers.
        const auto it = std::find_if(peers.begin(), peers.end(), [&](const platform::IpFilterPeer& p) {
            return p.socket == w.e.socket && p.direction == w.direction;
        });
        ASSERT_NE(it, peers.end());
        EXPECT_EQ(it->near.port, w.near_port);
        EXPECT_EQ(it->far.port, w.far_port);
        EXPECT_EQ(it->rtcp, w.rtcp);
        // The relay's own table has to agree with what the driver was told.
        EXPECT_EQ(w.e.peer_port, w.far_port);
    }
    // A new remote: the old peers go first, so the driver holds four again, all new.
    const app::RelayPeer moved{0xC0A86409, 31000, {}};
    ASSERT_EQ(va_updateRelay(4, 1, moved, dsp), 0);
    peers = platform::ip_filter_peers();
    ASSERT_EQ(peers.size(), 4u);
    // Two of the four carry the new address, RTP and RTCP of the remote side; the other two are
    // the DSP's.
    EXPECT_EQ(std::count_if(peers.begin(), peers.end(), [](const auto& p) { return p.far.address == 0xC0A86409u; }), 2);
    // The second argument picks RTP (0) or RTCP (1) and the third the stream. Only the RTP peer
    // goes, so three are left.
    EXPECT_EQ(va_relayDeleteRemote(va_getDspInfo(4), 0, 1), 0);
    EXPECT_EQ(va_relayDeleteRemote(va_getDspInfo(4), 0, 1), -1) << "no peer to delete";
    EXPECT_EQ(platform::ip_filter_peers().size(), 3u);
}

TEST_F(Relays, AMissingAddressIsRefusedBeforeAnythingChanges) {
    const app::RelayPeer remote{0xC0A86401, 30000, {}};
    const app::RelayPeer dsp{0x10000002, 4000, {}};
    // Four good peers are put in first, so that each refused update below can be seen to leave
    // them in place.
    ASSERT_EQ(va_updateRelay(0, 0, remote, dsp), 0);
    struct Case {
        const char* name;
        app::RelayPeer remote, dsp;
        std::string printed;
    };
    // The messages print the descriptor, which differs from run to run, so the expected text is
    // built from the live numbers.
    const int rfd = va_getDspInfo(0)->remote[0].socket, dfd = va_getDspInfo(0)->dsp[0].socket;
    // Address and port are both required. The last case has a good remote and a bad DSP end, and
    // still must not cost the remote its peers.
    const Case kCases[] = {
        {"no remote address", {0, 30000, {}}, dsp,
         "[VP] va_relayAddRemote : fd=" + std::to_string(rfd) + ", rtp, null address:00000000-30000\n\r"},
        {"no remote port", {0xC0A86401, 0, {}}, dsp,
         "[VP] va_relayAddRemote : fd=" + std::to_string(rfd) + ", rtp, null address:c0a86401-0\n\r"},
        {"no DSP address", remote, {0, 4000, {}},
         "[VP] va_relayAddDsp : fd=" + std::to_string(dfd) + ", rtp, null address:00000000-4000\n\r"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        EXPECT_EQ(va_updateRelay(0, 0, c.remote, c.dsp), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(platform::ip_filter_peers().size(), 4u);
    }
    testing::internal::CaptureStdout();
    // Called directly with the RTCP flag set, to reach the other wording of the message.
    EXPECT_EQ(va_relayAddDsp(va_getDspInfo(0), 1, 0, 0, 0, nullptr), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(", rtcp, null address:"), std::string::npos);
    // The first channel past the end, then the first stream past the end, then no channel record
    // at all.
    EXPECT_EQ(va_updateRelay(8, 0, remote, dsp), -1);
    EXPECT_EQ(va_updateRelay(0, 2, remote, dsp), -1);
    EXPECT_EQ(va_relayAddRemote(nullptr, 0, 0, 1, 1, nullptr), -1);
}

TEST_F(Relays, CipherAndIpsecGoThroughTheDriver) {
    const Bytes key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const Bytes iv = {0x12, 0x34, 0x56, 0x78, 0x90, 0xAB, 0xCD, 0xEF};
    Bytes data = {'N', 'o', 'w', ' ', 'i', 's', ' ', 't'};
    // The cipher works in place, so the text is kept here to compare with after the way back.
    const Bytes plain = data;
    EXPECT_EQ(vm_VpnMakeKey(1, platform::kIpFilterEncrypt, key.data(), iv.data(), data.data(), data.size()), 0);
    EXPECT_EQ(data, (Bytes{0xE5, 0xC7, 0xCD, 0xDE, 0x87, 0x2B, 0xF2, 0x7C}));
    EXPECT_EQ(vm_VpnMakeKey(1, platform::kIpFilterDecrypt, key.data(), iv.data(), data.data(), data.size()), 0);
    EXPECT_EQ(data, plain);
    struct Case {
        int kind, direction;
        std::size_t length;
        int want;
    };
    // An unknown kind gives -1; a known kind with a direction or length that does not fit gives
    // EINVAL. Seven bytes are less than the eight-byte block.
    const Case kCases[] = {{0, 17, 8, -1}, {6, 17, 8, -1}, {1, 16, 8, EINVAL}, {1, 17, 7, EINVAL}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.kind);
        Bytes d(8, 0);
        EXPECT_EQ(vm_VpnMakeKey(c.kind, c.direction, key.data(), iv.data(), d.data(), c.length), c.want);
        // A refused call must leave the caller's buffer as it was.
        EXPECT_EQ(d, Bytes(8, 0));
    }

    EXPECT_EQ(va_SetupIpsec(6, 0x1000, 0x1001, 0xC0A86401), 0);
    EXPECT_EQ(va_getDspInfo(6)->spi_rx, 0x1000u);
    const auto sa = platform::ip_filter_ipsec();
    ASSERT_EQ(sa.size(), 1u);
    EXPECT_EQ(sa[0].channel, 6u);
    EXPECT_EQ(sa[0].local, 0xC0A86407u);
    // An SPI of 7 falls in the reserved range 1 to 255, so it is refused with EINVAL; a channel
    // out of range gives -1.
    EXPECT_EQ(va_SetupIpsec(6, 7, 0x1001, 0xC0A86401), EINVAL);
    EXPECT_EQ(va_SetupIpsec(8, 0x1000, 0x1001, 0xC0A86401), -1);
}

}  // namespace

// RTP relay set-up through the IP-filter driver.
#include "app/rtp_relay.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/bytes.h"
#include "platform/ip_filter.h"
#include "app/app_state.h"
#include "sys/app_services.h"

// Sets up packet relaying by filling fixed-layout, little-endian request blocks and handing them
// to the IP-filter driver through this descriptor. csp_initRelay declares the port ranges and then
// builds a record with eight relay sockets for each channel; peers are attached and detached later
// through add_peer and delete_peer, which keep the record in step with the driver. Multicast
// membership lives in a second table whose sockets several channels, or a channel and its own
// relay, may share, so a socket is closed there only after both tables have been searched. The
// descriptor must be open and the LAN address set before csp_initRelay runs. Driver failures come
// back as positive errno values, refusals made here mostly as -1.
std::atomic<int> g_fdIpFilter{-1};
app::DspInfo g_tblDspInfo[app::kChannels];
// Group 0 marks a channel that is in no group. Such a slot may still hold a socket, namely the
// channel's own relay socket, ready for the next join.
app::MulticastRelay g_stRelayMC[app::kChannels];

namespace {

constexpr std::uint32_t kRtcpFlag = 16;
constexpr int kMacLength = 6;

// The board's LAN address as a number a.b.c.d -> a<<24 | ... (it is stored in network order).
std::uint32_t lan_address_host_order() {
    const std::uint32_t stored = g_local_ip;
    std::array<std::uint8_t, 4> b{};
    bytes::put_host32(b, 0, stored);
    return bytes::get_be32(b, 0);
}

// Each channel takes four consecutive ports: RTP and RTCP of pair 0, then RTP and RTCP of pair 1.
// Channel 3, pair 1, RTCP on the DSP's side is 50000 + 12 + 2 + 1 = 50015; on the board's side it
// is 8002 + 15 = 8017.
std::uint16_t port_of(std::uint16_t base, int channel, int rtcp, int pair) {
    return static_cast<std::uint16_t>(base + 4 * channel + 2 * pair + (rtcp ? 1 : 0));
}

int alloc(int channel, app::RelayEntry* entry, int rtcp, std::uint32_t address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    // The entry owns the socket from here on, even if the driver then refuses the relay;
    // release_relays closes it. When no socket can be opened the entry is left as it was.
    entry->socket = fd;
    entry->channel = channel;
    std::array<std::uint8_t, platform::kIpFilterRelayBlockSize> b{};
    bytes::put_le32(b, 0, static_cast<std::uint32_t>(fd));
    bytes::put_le32(b, 4, rtcp ? kRtcpFlag : 0);
    bytes::put_le32(b, 8, address);
    bytes::put_le16(b, 12, port);
    b[16] = kMacLength;
    csp_getRelayMac(&b[17]);
    return platform::ip_filter_request(g_fdIpFilter, platform::kIpFilterAllocRelay, b) == 0 ? 0 : errno;
}

// Requests 3 and 4 for a channel's group: the board's end is its board-side RTP port of pair 0.
int multicast_request(int request, int fd, int channel, std::uint32_t group, std::uint16_t port,
                      const std::uint8_t* mac) {
    std::array<std::uint8_t, platform::kIpFilterMulticastBlockSize> b{};
    bytes::put_le32(b, 0, static_cast<std::uint32_t>(fd));
    bytes::put_le32(b, 4, request == platform::kIpFilterAddMulticast ? platform::kIpFilterMulticastElement : 0);
    bytes::put_le32(b, 8, group);
    bytes::put_le16(b, 12, port);
    bytes::put_le32(b, 16, lan_address_host_order());
    bytes::put_le16(b, 20, csp_getRelayPort_Remote(channel, 0, 0));
    b[22] = kMacLength;
    // Without a MAC, as when leaving a group, the six bytes stay zero.
    for (int i = 0; i < kMacLength && mac != nullptr; ++i) b[23 + static_cast<std::size_t>(i)] = mac[i];
    return platform::ip_filter_request(g_fdIpFilter, request, b) == 0 ? 0 : errno;
}

// Lets csp_freeRelay_MC tell a socket that belongs to the channel's own relay from one it shared
// with other channels.
int first_relay_socket(int channel) { return g_tblDspInfo[channel].dsp[0].socket; }

// Another multicast entry or any relay of the set-up still holds the socket.
bool socket_in_use(int fd) {
    // The caller must clear its own slot before asking, or the search finds that slot and the
    // socket counts as used for good.
    for (const auto& m : g_stRelayMC)
        if (m.socket == fd) return true;
    for (const auto& r : g_tblDspInfo)
        for (const auto* side : {&r.remote, &r.dsp})
            for (const auto& e : *side)
                if (e.socket == fd) return true;
    return false;
}

// Entry order: RTP pair 0, RTP pair 1, RTCP pair 0, RTCP pair 1.
app::RelayEntry& entry_of(app::DspInfo* info, bool dsp_side, int rtcp, int pair) {
    // Returns a reference into the record, so assigning to it changes the table. There is no
    // bounds check here; callers check the pair first.
    auto& side = dsp_side ? info->dsp : info->remote;
    return side[static_cast<std::size_t>((rtcp ? 2 : 0) + pair)];
}

// The near end of a relay: the relay address on the DSP's side, the LAN address on the board's.
void put_end(std::span<std::uint8_t> b, std::size_t at, std::uint32_t address, std::uint16_t port,
             const std::uint8_t* mac) {
    // An end takes 14 bytes: address at 0, port at 4, two bytes left zero, MAC at 8. peer_request
    // places the near end at 8 and the far end at 24, so the two do not overlap.
    bytes::put_le32(b, at, address);
    bytes::put_le16(b, at + 4, port);
    for (std::size_t i = 0; i < 6 && mac != nullptr; ++i) b[at + 8 + i] = mac[i];
}

int peer_request(int request, app::DspInfo* info, bool dsp_side, int rtcp, int pair, const app::RelayEntry& e) {
    std::array<std::uint8_t, platform::kIpFilterPeerBlockSize> b{};
    bytes::put_le32(b, 0, static_cast<std::uint32_t>(e.socket));
    bytes::put_le32(b, 4, rtcp ? kRtcpFlag : 0);
    std::uint8_t relay_mac[kMacLength];
    csp_getRelayMac(relay_mac);
    if (dsp_side) put_end(b, 8, csp_getRelayIp(), csp_getRelayPort(info->channel, rtcp, pair), relay_mac);
    else put_end(b, 8, lan_address_host_order(), csp_getRelayPort_Remote(info->channel, rtcp, pair), g_macaddr);
    put_end(b, 24, e.peer_address, e.peer_port, e.peer_mac.data());
    bytes::put_le32(b, 40, dsp_side ? platform::kIpFilterDirectionDsp : platform::kIpFilterDirectionRemote);
    return platform::ip_filter_request(g_fdIpFilter, request, b) == 0 ? 0 : errno;
}

// The record's own channel is checked as well as the pair, because the relay ports are computed
// from it.
bool valid_relay(const app::DspInfo* info, int pair) {
    return info != nullptr && pair >= 0 && pair <= 1 && info->channel >= 0 && info->channel < app::kChannels;
}

int add_peer(app::DspInfo* info, bool dsp_side, int rtcp, int pair, std::uint32_t address, std::uint16_t port,
             const std::uint8_t* mac) {
    if (!valid_relay(info, pair)) return -1;
    app::RelayEntry& e = entry_of(info, dsp_side, rtcp, pair);
    if (address == 0 || port == 0) {
        std::printf(dsp_side ? "[VP] va_relayAddDsp : fd=%d, %s, null address:%08lx-%d\n\r"
                             : "[VP] va_relayAddRemote : fd=%d, %s, null address:%08lx-%d\n\r",
                    e.socket, rtcp ? "rtcp" : "rtp", static_cast<unsigned long>(address), port);
        return -1;
    }
    // The new peer is built in a copy and stored only once the driver has accepted it, so after a
    // failure the record still shows the earlier state. An existing peer is not deleted first;
    // va_updateRelay does that before it calls here.
    app::RelayEntry next = e;
    next.peer_address = address;
    next.peer_port = port;
    next.peer_mac = {};
    if (mac != nullptr) std::copy_n(mac, 6, next.peer_mac.begin());
    const int rc = peer_request(platform::kIpFilterAddPeer, info, dsp_side, rtcp, pair, next);
    if (rc == 0) e = next;
    return rc;
}

int delete_peer(app::DspInfo* info, bool dsp_side, int rtcp, int pair) {
    if (!valid_relay(info, pair)) return -1;
    app::RelayEntry& e = entry_of(info, dsp_side, rtcp, pair);
    if (e.peer_address == 0) return -1;
    // The request carries the peer's address, port and MAC, so it must go out before they are
    // cleared. They are cleared even if the driver refuses: a second delete then returns -1, and a
    // later update goes straight to adding.
    const int rc = peer_request(platform::kIpFilterDeletePeer, info, dsp_side, rtcp, pair, e);
    e.peer_address = 0;
    e.peer_port = 0;
    e.peer_mac = {};
    return rc;
}

}  // namespace

std::uint32_t csp_getRelayIp() { return app::kRelayAddress; }

// The caller's buffer must have room for six bytes; the address is 00:00:00:00:00:01 for every
// relay.
int csp_getRelayMac(std::uint8_t* mac) {
    for (int i = 0; i < kMacLength; ++i) mac[i] = 0;
    mac[5] = 1;
    return kMacLength;
}

std::uint16_t csp_getRelayPort(int channel, int rtcp, int pair) {
    return port_of(app::kRelayDspPortBase, channel, rtcp, pair);
}

std::uint16_t csp_getRelayPort_Remote(int channel, int rtcp, int pair) {
    return port_of(app::kRelayBoardPortBase, channel, rtcp, pair);
}

// The count is clamped to the table's size, and the result is 0 whatever the driver answers.
int csp_initRelay(int channels) {
    if (channels < 0) channels = 0;
    if (channels > app::kChannels) channels = app::kChannels;
    std::array<std::uint8_t, platform::kIpFilterRangeBlockSize> b{};
    bytes::put_le32(b, 0, 2);
    bytes::put_le32(b, 8, csp_getRelayIp());
    bytes::put_le16(b, 12, app::kRelayDspPortBase);
    // The range's last port is inclusive: eight channels give 50000 to 50031 here and 8002 to 8033
    // on the board's side.
    bytes::put_le16(b, 14, static_cast<std::uint16_t>(app::kRelayDspPortBase + 4 * channels - 1));
    bytes::put_le32(b, 20, lan_address_host_order());
    bytes::put_le16(b, 24, app::kRelayBoardPortBase);
    bytes::put_le16(b, 26, static_cast<std::uint16_t>(app::kRelayBoardPortBase + 4 * channels - 1));
    platform::ip_filter_request(g_fdIpFilter, platform::kIpFilterDeclareRanges, b);
    // All records are reset, not just those about to be created, so channels beyond the count hold
    // no sockets and have the in-use bit clear.
    for (auto& r : g_tblDspInfo) r = app::DspInfo{};
    for (int ch = 0; ch < channels; ++ch) va_CreateChannel(ch);
    return 0;
}

// Differs from va_createChannel only in the capital C and the result, which is 1 even for a
// channel out of range.
int va_CreateChannel(int channel) {
    va_createChannel(channel);
    return 1;
}

app::DspInfo* va_createChannel(int channel) {
    if (channel < 0 || channel >= app::kChannels) return nullptr;
    app::DspInfo& r = g_tblDspInfo[channel];
    r = app::DspInfo{};
    r.flags = 1;
    r.mode = 2;
    r.kind = 4;
    r.reserved[0] = r.reserved[1] = r.reserved[2] = -1;
    r.channel = channel;
    r.dsp_id = channel;
    // Failures are the driver's to report; the channel simply has no relay there.
    csp_allocRelay(channel, &r.dsp[0], 0, 0);
    // Allocation goes pair by pair while the array holds both RTP entries before both RTCP ones,
    // hence the indices 0, 2, 1, 3. They must agree with entry_of, or peers would be attached to
    // the wrong socket.
    csp_allocRelay(channel, &r.dsp[2], 1, 0);
    csp_allocRelay(channel, &r.dsp[1], 0, 1);
    csp_allocRelay(channel, &r.dsp[3], 1, 1);
    csp_allocRelay_Remote(channel, &r.remote[0], 0, 0);
    csp_allocRelay_Remote(channel, &r.remote[2], 1, 0);
    csp_allocRelay_Remote(channel, &r.remote[1], 0, 1);
    csp_allocRelay_Remote(channel, &r.remote[3], 1, 1);
    g_stRelayMC[channel] = app::MulticastRelay{};
    return &r;
}

// Checks the index alone: a channel that was never created still yields a record, with flags 0.
app::DspInfo* va_getDspInfo(int channel) {
    if (channel < 0 || channel >= app::kChannels) return nullptr;
    return &g_tblDspInfo[channel];
}

int csp_allocRelay(int channel, app::RelayEntry* entry, int rtcp, int pair) {
    return alloc(channel, entry, rtcp, csp_getRelayIp(), csp_getRelayPort(channel, rtcp, pair));
}

int csp_allocRelay_Remote(int channel, app::RelayEntry* entry, int rtcp, int pair) {
    return alloc(channel, entry, rtcp, lan_address_host_order(), csp_getRelayPort_Remote(channel, rtcp, pair));
}

int csp_allocFirstRelay(int channel, app::RelayEntry* entry, int rtcp, int pair) {
    const int rc = csp_allocRelay(channel, entry, rtcp, pair);
    if (channel >= 0 && channel < app::kChannels) {
        // Relay entry and multicast slot now hold the same descriptor, so neither may close it
        // without regard to the other.
        g_stRelayMC[channel].socket = entry->socket;
        std::printf("csp_allocRelay > fd=%d, g_stRelayMC[%d].fd = %d\n", entry->socket, channel,
                    g_stRelayMC[channel].socket);
    }
    return rc;
}

int create_RtpSocket() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int csp_allocRelay_MC(int channel, std::uint32_t group, std::uint16_t port, const std::uint8_t* mac,
                      std::uint8_t kind, std::uint8_t port_byte) {
    if (channel < 0 || channel >= app::kChannels) return -1;
    app::MulticastRelay& m = g_stRelayMC[channel];
    // This may close the old socket and resets the slot that m refers to, so m.socket must be read
    // only afterwards.
    if (m.group != 0) csp_freeRelay_MC(channel);  // a channel is in one group at a time
    int fd = -1;
    // Looks for another channel already in the same group and port, to share its socket. Group 0
    // is excluded because idle slots carry it too and would match.
    for (int ch = 0; ch < app::kChannels && fd < 0 && group != 0; ++ch)
        if (ch != channel && g_stRelayMC[ch].group == group && g_stRelayMC[ch].port == port) fd = g_stRelayMC[ch].socket;
    if (fd < 0) fd = m.socket;
    const bool fresh = fd < 0;
    if (fresh && (fd = create_RtpSocket()) < 0) return errno;
    const int rc = multicast_request(platform::kIpFilterAddMulticast, fd, channel, group, port, mac);
    if (rc != 0) {
        // Only a socket opened in this call is closed; a shared one or the channel's own is still
        // in use elsewhere. The slot is filled in after the driver's consent, so a failed join
        // leaves the channel in no group.
        if (fresh) ::close(fd);
        return rc;
    }
    m.socket = fd;
    m.kind = kind;
    m.port_byte = port_byte;
    m.group = group;
    m.port = port;
    return 0;
}

int csp_freeRelay_MC(int channel) {
    if (channel < 0 || channel >= app::kChannels) return -1;
    app::MulticastRelay& m = g_stRelayMC[channel];
    if (m.socket < 0 || m.group == 0) return -1;
    const int rc = multicast_request(platform::kIpFilterRemoveMulticast, m.socket, channel, m.group, m.port, nullptr);
    const int fd = m.socket;
    // Emptied after the request, which needs the group and port, and before the search, which
    // would otherwise find this very slot.
    m = app::MulticastRelay{};
    // Suppose channels 2 and 5 share socket 40 and channel 2 leaves: channel 5 still holds it, so
    // it stays open and channel 2 drops to -1, unless 40 is its own first relay socket. Keeping a
    // merely shared descriptor would make an idle channel count as a user and stop the last
    // member's leave from closing it.
    if (socket_in_use(fd)) m.socket = fd == first_relay_socket(channel) ? fd : -1;
    else ::close(fd);
    return rc;
}

int va_relayAddRemote(app::DspInfo* info, int rtcp, int pair, std::uint32_t address, std::uint16_t port,
                      const std::uint8_t* mac) {
    return add_peer(info, false, rtcp, pair, address, port, mac);
}

int va_relayAddDsp(app::DspInfo* info, int rtcp, int pair, std::uint32_t address, std::uint16_t port,
                   const std::uint8_t* mac) {
    return add_peer(info, true, rtcp, pair, address, port, mac);
}

int va_relayDeleteRemote(app::DspInfo* info, int rtcp, int pair) { return delete_peer(info, false, rtcp, pair); }
int va_relayDeleteDsp(app::DspInfo* info, int rtcp, int pair) { return delete_peer(info, true, rtcp, pair); }

// A missing end is passed to the matching add function only for its log line and its -1; that path
// returns before it reaches the driver.
int va_updateRelay(int channel, int pair, const app::RelayPeer& remote, const app::RelayPeer& dsp) {
    app::DspInfo* info = va_getDspInfo(channel);
    if (info == nullptr || pair < 0 || pair > 1) return -1;
    // Refuse a missing end before anything is torn down.
    if (remote.address == 0 || remote.rtp_port == 0)
        return va_relayAddRemote(info, 0, pair, remote.address, remote.rtp_port, remote.mac.data());
    if (dsp.address == 0 || dsp.rtp_port == 0) return va_relayAddDsp(info, 0, pair, dsp.address, dsp.rtp_port, dsp.mac.data());
    int first = 0;
    // Remembers the first non-zero result while the remaining steps still run, so one failure does
    // not keep the other relays from being updated.
    const auto keep = [&first](int rc) {
        if (first == 0) first = rc;
    };
    for (int rtcp = 0; rtcp < 2; ++rtcp) {
        // Entries without a peer are skipped because delete_peer answers -1 for them, which would
        // be reported as the update's first failure.
        if (entry_of(info, false, rtcp, pair).peer_address != 0) keep(va_relayDeleteRemote(info, rtcp, pair));
        if (entry_of(info, true, rtcp, pair).peer_address != 0) keep(va_relayDeleteDsp(info, rtcp, pair));
    }
    for (int rtcp = 0; rtcp < 2; ++rtcp) {
        // RTCP uses the port after RTP, so 40000 is followed by 40001. An RTP port of 65535 wraps
        // to 0, which add_peer refuses with -1 after the RTP peers are already in place.
        keep(va_relayAddRemote(info, rtcp, pair, remote.address, static_cast<std::uint16_t>(remote.rtp_port + rtcp),
                               remote.mac.data()));
        keep(va_relayAddDsp(info, rtcp, pair, dsp.address, static_cast<std::uint16_t>(dsp.rtp_port + rtcp), dsp.mac.data()));
    }
    return first;
}

int vm_VpnMakeKey(int kind, int direction, const std::uint8_t* key, const std::uint8_t* iv, std::uint8_t* data,
                  std::size_t length) {
    if (kind < 1 || kind > app::kVpnKinds) return -1;
    if (key == nullptr || iv == nullptr || data == nullptr || length > platform::kIpFilterCipherMaxData) return EINVAL;
    std::vector<std::uint8_t> b(platform::kIpFilterCipherHeader + length);
    bytes::put_le32(b, 0, static_cast<std::uint32_t>(direction));
    bytes::put_le32(b, 4, static_cast<std::uint32_t>(kind));
    bytes::put_le32(b, 8, static_cast<std::uint32_t>(length));
    // The key field runs from 12 to 43, room for the longest key of 32 bytes. A shorter one, such
    // as the 24 bytes of kind 2, leaves zeros before the initial vector at 44.
    std::copy_n(key, platform::ip_filter_cipher_key_length(static_cast<std::uint32_t>(kind)), b.begin() + 12);
    std::copy_n(iv, platform::kIpFilterCipherIv, b.begin() + 44);
    std::copy_n(data, length, b.begin() + platform::kIpFilterCipherHeader);
    const int rc = platform::ip_filter_cipher(g_fdIpFilter, b) == 0 ? 0 : errno;
    // The caller's data is overwritten only on success; after a failure it still holds the input.
    if (rc == 0) std::copy_n(b.begin() + platform::kIpFilterCipherHeader, length, data);
    // The block held the key: it does not outlive the call.
    OPENSSL_cleanse(b.data(), b.size());
    return rc;
}

int va_SetupIpsec(int channel, std::uint32_t spi_rx, std::uint32_t spi_tx, std::uint32_t remote) {
    app::DspInfo* info = va_getDspInfo(channel);
    if (info == nullptr) return -1;
    // The SPIs are recorded before the driver is asked and stay in the record even if it refuses.
    info->spi_rx = spi_rx;
    info->spi_tx = spi_tx;
    std::array<std::uint8_t, platform::kIpFilterIpsecBlockSize> b{};
    bytes::put_le32(b, 0, static_cast<std::uint32_t>(channel));
    bytes::put_le32(b, 4, spi_rx);
    bytes::put_le32(b, 8, spi_tx);
    bytes::put_le32(b, 12, lan_address_host_order());
    bytes::put_le32(b, 16, remote);
    return platform::ip_filter_request(g_fdIpFilter, platform::kIpFilterIpsec, b) == 0 ? 0 : errno;
}

// Shifts the channel number by 8, so channels 0 to 7 become 8 to 15.
int va_virtualCID(int channel) { return channel >= 0 && channel < app::kChannels ? channel + 8 : -1; }

void va_assignDspId(int id, app::DspInfo* record) {
    // Ports and driver requests are derived from the record's channel, not from this id, so
    // changing it leaves the relays as they are.
    if (record != nullptr) record->dsp_id = id;
}

namespace app {
void release_relays() {
    // Sockets of the multicast relays alone (shared ones once) first, then the set-up's.
    for (int ch = 0; ch < kChannels; ++ch) {
        // The slot is cleared before the search, so a socket shared by channels 2 and 5 is passed
        // over at 2 and closed at 5. One that a relay entry also holds is left to the loop below,
        // so no descriptor is closed twice.
        const int fd = g_stRelayMC[ch].socket;
        g_stRelayMC[ch].socket = -1;
        if (fd >= 0 && !socket_in_use(fd)) ::close(fd);
    }
    for (auto& r : g_tblDspInfo) {
        for (auto* side : {&r.remote, &r.dsp})
            for (auto& e : *side)
                if (e.socket >= 0) ::close(e.socket);
        r = DspInfo{};
    }
    for (auto& m : g_stRelayMC) m = MulticastRelay{};
}
}  // namespace app

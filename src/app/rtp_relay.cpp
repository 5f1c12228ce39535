// RTP relay set-up through the IP-filter driver.
#include "app/rtp_relay.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/bytes.h"
#include "platform/ip_filter.h"
#include "sys/app_services.h"

int g_fdIpFilter = -1;
app::DspInfo g_tblDspInfo[app::kRelayChannels];
app::MulticastRelay g_stRelayMC[app::kRelayChannels];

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

std::uint16_t port_of(std::uint16_t base, int channel, int rtcp, int pair) {
    return static_cast<std::uint16_t>(base + 4 * channel + 2 * pair + (rtcp ? 1 : 0));
}

int alloc(int channel, app::RelayEntry* entry, int rtcp, std::uint32_t address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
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

}  // namespace

std::uint32_t csp_getRelayIp() { return app::kRelayAddress; }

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

int csp_initRelay(int channels) {
    if (channels < 0) channels = 0;
    if (channels > app::kRelayChannels) channels = app::kRelayChannels;
    std::array<std::uint8_t, platform::kIpFilterRangeBlockSize> b{};
    bytes::put_le32(b, 0, 2);
    bytes::put_le32(b, 8, csp_getRelayIp());
    bytes::put_le16(b, 12, app::kRelayDspPortBase);
    bytes::put_le16(b, 14, static_cast<std::uint16_t>(app::kRelayDspPortBase + 4 * channels - 1));
    bytes::put_le32(b, 20, lan_address_host_order());
    bytes::put_le16(b, 24, app::kRelayBoardPortBase);
    bytes::put_le16(b, 26, static_cast<std::uint16_t>(app::kRelayBoardPortBase + 4 * channels - 1));
    platform::ip_filter_request(g_fdIpFilter, platform::kIpFilterDeclareRanges, b);
    for (auto& r : g_tblDspInfo) r = app::DspInfo{};
    for (int ch = 0; ch < channels; ++ch) va_CreateChannel(ch);
    return 0;
}

int va_CreateChannel(int channel) {
    va_createChannel(channel);
    return 1;
}

app::DspInfo* va_createChannel(int channel) {
    if (channel < 0 || channel >= app::kRelayChannels) return nullptr;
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

app::DspInfo* va_getDspInfo(int channel) {
    if (channel < 0 || channel >= app::kRelayChannels) return nullptr;
    return &g_tblDspInfo[channel];
}

int csp_allocRelay(int channel, app::RelayEntry* entry, int rtcp, int pair) {
    return alloc(channel, entry, rtcp, csp_getRelayIp(), csp_getRelayPort(channel, rtcp, pair));
}

int csp_allocRelay_Remote(int channel, app::RelayEntry* entry, int rtcp, int pair) {
    return alloc(channel, entry, rtcp, lan_address_host_order(), csp_getRelayPort_Remote(channel, rtcp, pair));
}

int va_virtualCID(int channel) { return channel >= 0 && channel < app::kRelayChannels ? channel + 8 : -1; }

void va_assignDspId(int id, app::DspInfo* record) {
    if (record != nullptr) record->dsp_id = id;
}

namespace app {
void release_relays() {
    for (auto& r : g_tblDspInfo) {
        for (auto* side : {&r.remote, &r.dsp})
            for (auto& e : *side)
                if (e.socket >= 0) ::close(e.socket);
        r = DspInfo{};
    }
    for (auto& m : g_stRelayMC) m = MulticastRelay{};
}
}  // namespace app

// The RTP relays of the eight DSP channels: at start-up the board declares the two port ranges
// to the IP-filter driver and allocates, per channel, four relays on the DSP's side (relay
// address 16.0.0.1, ports from 50000) and four on the board's LAN address (ports from 8002),
// each on a UDP socket of its own. The driver relays; the board never touches them again.
#pragma once

#include <array>
#include <cstdint>

namespace app {

inline constexpr int kRelayChannels = 8;
inline constexpr std::uint16_t kRelayDspPortBase = 50000;
inline constexpr std::uint16_t kRelayBoardPortBase = 8002;
inline constexpr std::uint32_t kRelayAddress = 0x10000001;  // 16.0.0.1
inline constexpr int kRelaysPerSide = 4;                    // RTP and RTCP, two pairs

// One board-side relay, or one DSP-side entry.
struct RelayEntry {
    int socket = -1;
    int channel = 0;
};

struct DspInfo {
    std::uint8_t flags = 0;  // bit 0: in use
    std::uint8_t mode = 0;
    std::uint8_t kind = 0;
    std::int32_t reserved[3] = {};
    std::int32_t channel = 0;
    std::int32_t dsp_id = 0;  // va_assignDspId may replace it
    std::array<RelayEntry, kRelaysPerSide> remote{};  // board side: RTP 0, RTP 1, RTCP 0, RTCP 1
    std::array<RelayEntry, kRelaysPerSide> dsp{};     // DSP side, same order
};

struct MulticastRelay {
    int socket = -1;
    std::uint8_t kind = 0;
    std::uint8_t port_byte = 0;
    std::uint32_t group = 0;
    std::uint16_t port = 0;
};

}  // namespace app

extern int g_fdIpFilter;
extern app::DspInfo g_tblDspInfo[app::kRelayChannels];
extern app::MulticastRelay g_stRelayMC[app::kRelayChannels];

std::uint32_t csp_getRelayIp();
int csp_getRelayMac(std::uint8_t* mac);
std::uint16_t csp_getRelayPort(int channel, int rtcp, int pair);
std::uint16_t csp_getRelayPort_Remote(int channel, int rtcp, int pair);
int csp_initRelay(int channels);
int va_CreateChannel(int channel);
app::DspInfo* va_createChannel(int channel);
app::DspInfo* va_getDspInfo(int channel);
int csp_allocRelay(int channel, app::RelayEntry* entry, int rtcp, int pair);
int csp_allocRelay_Remote(int channel, app::RelayEntry* entry, int rtcp, int pair);
int va_virtualCID(int channel);
void va_assignDspId(int id, app::DspInfo* record);

namespace app {
// Closes the relay sockets and forgets the records (tests; the board keeps them for its life).
void release_relays();
}  // namespace app

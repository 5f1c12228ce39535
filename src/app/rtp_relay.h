// The RTP relays of the eight DSP channels: at start-up the board declares the two port ranges
// to the IP-filter driver and allocates, per channel, four relays on the DSP's side (relay
// address 16.0.0.1, ports from 50000) and four on the board's LAN address (ports from 8002),
// each on a UDP socket of its own. The driver relays; the board never touches them again.
#pragma once

#include <array>
#include <cstddef>
#include <atomic>
#include <cstdint>

#include "app/channels.h"

namespace app {

inline constexpr std::uint16_t kRelayDspPortBase = 50000;
inline constexpr std::uint16_t kRelayBoardPortBase = 8002;
inline constexpr std::uint32_t kRelayAddress = 0x10000001;  // 16.0.0.1
inline constexpr int kRelaysPerSide = 4;                    // RTP and RTCP, two pairs

// One board-side relay, or one DSP-side entry, with the peer the driver relays it to (none:
// address 0).
struct RelayEntry {
    int socket = -1;
    int channel = 0;
    std::uint32_t peer_address = 0;  // host order
    std::uint16_t peer_port = 0;
    std::array<std::uint8_t, 6> peer_mac{};
};

// One end of a channel's relay update: address (host order), RTP port (RTCP is the next) and MAC.
struct RelayPeer {
    std::uint32_t address = 0;
    std::uint16_t rtp_port = 0;
    std::array<std::uint8_t, 6> mac{};
};

// Kinds of the driver's cipher service (vm_VpnMakeKey): DES, triple DES, AES-128/192/256.
inline constexpr int kVpnKinds = 5;

struct DspInfo {
    std::uint8_t flags = 0;  // bit 0: in use
    std::uint8_t mode = 0;
    std::uint8_t kind = 0;
    std::int32_t reserved[3] = {};
    std::int32_t channel = 0;
    std::int32_t dsp_id = 0;  // va_assignDspId may replace it
    std::array<RelayEntry, kRelaysPerSide> remote{};  // board side: RTP 0, RTP 1, RTCP 0, RTCP 1
    std::array<RelayEntry, kRelaysPerSide> dsp{};     // DSP side, same order
    std::uint32_t spi_rx = 0, spi_tx = 0;             // the channel's IPsec associations
};

struct MulticastRelay {
    int socket = -1;
    std::uint8_t kind = 0;
    std::uint8_t port_byte = 0;
    std::uint32_t group = 0;
    std::uint16_t port = 0;
};

}  // namespace app

// The IP filter device. Atomic: the main thread opens it at the DSP's bring-up, the console's
// trace command uses it.
extern std::atomic<int> g_fdIpFilter;
extern app::DspInfo g_tblDspInfo[app::kChannels];
extern app::MulticastRelay g_stRelayMC[app::kChannels];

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
// As csp_allocRelay, also recording the socket as the channel's multicast socket.
int csp_allocFirstRelay(int channel, app::RelayEntry* entry, int rtcp, int pair);
// A new UDP socket for a multicast relay: the descriptor, or -1.
int create_RtpSocket();
// The channel joins a group (address host order) and port: channels of one group and port
// share a socket. 0, the driver's error number, or -1 for a bad channel.
int csp_allocRelay_MC(int channel, std::uint32_t group, std::uint16_t port, const std::uint8_t* mac,
                      std::uint8_t kind, std::uint8_t port_byte);
// Leaves the channel's group; the socket is closed once nothing uses it. 0, the error number,
// or -1 for a bad channel or one in no group.
int csp_freeRelay_MC(int channel);
// A relay's peer on the remote (board) side and on the DSP's side, pair 0 or 1: 0, the
// driver's error number, or -1 (a null address or port, no record, no peer to delete).
int va_relayAddRemote(app::DspInfo* info, int rtcp, int pair, std::uint32_t address, std::uint16_t port,
                      const std::uint8_t* mac);
int va_relayAddDsp(app::DspInfo* info, int rtcp, int pair, std::uint32_t address, std::uint16_t port,
                   const std::uint8_t* mac);
int va_relayDeleteRemote(app::DspInfo* info, int rtcp, int pair);
int va_relayDeleteDsp(app::DspInfo* info, int rtcp, int pair);
// Points a channel's RTP and RTCP relays of one pair at a new remote peer and DSP end: the
// old peers deleted, the new ones added. 0 or the first failure's result; a null address
// changes nothing.
int va_updateRelay(int channel, int pair, const app::RelayPeer& remote, const app::RelayPeer& dsp);
// The driver's cipher over data in place: direction 17 encrypt, 18 decrypt; the key's length
// by kind (8, 24, 16, 24, 32), an 8-byte initial vector. 0, the error number, -1 for a kind
// outside 1..5.
int vm_VpnMakeKey(int kind, int direction, const std::uint8_t* key, const std::uint8_t* iv, std::uint8_t* data,
                  std::size_t length);
// The channel's IPsec associations from the SPIs the caller holds, towards a remote address
// (host order): 0, the error number, or -1 for a bad channel.
int va_SetupIpsec(int channel, std::uint32_t spi_rx, std::uint32_t spi_tx, std::uint32_t remote);
int va_virtualCID(int channel);
void va_assignDspId(int id, app::DspInfo* record);

namespace app {
// Closes the relay sockets and forgets the records (tests; the board keeps them for its life).
void release_relays();
}  // namespace app

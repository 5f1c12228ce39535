// The DSP's bring-up at start-up: the TDM highway and mute roles of the board device, then the
// library start, device 0 open and the fixed series of device commands, TDM bus, Ethernet and
// IP identity, RTP port range, packet rules and default destinations, with the RTP relays set
// up in the middle. No failure stops it: each is logged and the next step runs.
#pragma once

#include <array>
#include <cstdint>

#include "vapi/app_hooks.h"  // g_uiDevID, aucSrcMacAddr1_g, aucDesMacAddr1_g

namespace app {

inline constexpr std::size_t kTdmBlockSize = 24;
inline constexpr std::size_t kIpBlockSize = 48;
inline constexpr int kTimeSlots = 32;
inline constexpr int kInterfaces = 6;
inline constexpr long kDefaultResponseTimeoutMs = 30000;

// The library's response time for this board (sim/board.conf dsp_response_timeout_ms), in the
// whole seconds its timers count, at least one.
unsigned dsp_response_timeout_seconds();

// Back to the start values (tests).
void reset_dsp_bringup();

// The tracking mutex could not be made (error as the system gave it): its log lines.
void report_mutex_init_failure(int error);

}  // namespace app

extern int fd_highway0_Start;
extern int fd_highway0_End;
extern int fd_highway1_Start;
extern int fd_highway1_End;
extern int fd_highway2_Start;
extern int fd_highway2_End;

extern std::array<std::uint8_t, app::kIpBlockSize> stIPAddrInfo1_g;
extern const std::array<std::uint8_t, 2 * app::kTdmBlockSize> astTdmSetupParams_g;
extern std::int32_t g_lastLanId;

void tdm_Init_Highway_Control_Register();
void Vapi_Init_Dev();
void GlobalInit();
int Set_PassThru_TSMode(int row);
int vapi_selectNIF(int nif);
int vapi_setDefaultDest(int nif, std::uint16_t dest);
int vapi_setDefaultPktDest(int nif, std::uint16_t kind, std::uint16_t dest);
int vapi_setupRtpPortRange(int nif, std::uint16_t first, std::uint16_t last);
int vapi_pktRuleConfigDestIpUdpPort(int nif, std::uint32_t ip, std::uint16_t first_port, std::uint16_t last_port);
std::uint32_t RdPsysHostIpAddr();
int set_tsmode(int x);

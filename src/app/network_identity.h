// Network identity and configuration defaults: the board's LAN (eth0) and internal (wan0)
// addresses and MACs from the boot environment, the internal address plan, the configuration
// keys start-up reconciles, and the boot-environment access functions.
#pragma once

#include <atomic>
#include <cstdint>

namespace app {

// The internal plans' call-server addresses.
inline constexpr const char* kServerTableA = "10.1.1.1";
inline constexpr const char* kServerTableB = "172.31.1.1";

// The older start-up's default call-server address and its DHCP-mode registration timer.
inline constexpr const char* kOlderDefaultServer = "10.10.10.2";
inline constexpr std::int32_t kOlderDhcpRegistrationTick = 20;

// The body of GetPelx_MacSearch (ip a host-order destination): 1 with the call server's
// direct-send MAC copied when direct sending is on and ip is the call server's address, else 0.
std::uint32_t app_mac_search(const std::uint32_t* ip, std::uint8_t* mac);

}  // namespace app

int _InitVal();
int GetLocalNetInfo();
void _InitializeMiscConfigParams();
int get_my_ip_addr(std::uint32_t* out);
int get_my_netmask_addr(std::uint32_t* out);
int get_my_gateway_addr(std::uint32_t* out);
// Values in network order.
int SetLocalNetwork(std::uint32_t address, std::uint32_t netmask, std::uint32_t gateway);
int SetLocalServerIP(std::uint32_t address);
int GetLocalServerIP(std::uint32_t* out);
int SetLocalMacAddress(const std::uint8_t* mac);
// Exactly 12 hex digits into 6 bytes: 0; anything else: -1 and out untouched.
int MacStrtoHex(std::uint8_t* out, const char* text);

// Direct sending to the call server's MAC: 0 (nothing in the board switches it on).
extern std::atomic<std::uint8_t> g_bDirectSend;
// The call server's address from the comment line "# ... pelx ... pelxip=A.B.C.D" of /etc/rc:
// 0 with its 4 bytes (network order) in out, -1 when there is none.
int GetPelxIPAddrInfo(std::uint8_t* out);
// The older start-up's configuration step (nothing calls it).
void zolan_setparams();
void change_mac();

// Network identity and configuration defaults: the board's LAN (eth0) and internal (wan0)
// addresses and MACs from the boot environment, the internal address plan, the configuration
// keys start-up reconciles, and the boot-environment access functions.
#pragma once

#include <cstdint>

namespace app {

// The internal plans' call-server addresses.
inline constexpr const char* kServerTableA = "10.1.1.1";
inline constexpr const char* kServerTableB = "172.31.1.1";

// The call server's direct-send MAC for a destination; the board never sends direct: 0.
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

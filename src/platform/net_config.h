// Typed stand-ins for the board's network settings that the board makes with ioctls, sysctl
// writes and its kernel's own requests: the live IPv4 settings of an interface, the default
// gateway and the default time-to-live (the 802.1Q tag is the Ethernet driver's, eth_driver.h).
// Each change is journaled; none touches an interface outside a private network namespace.
#pragma once
#include <cstdint>
#include <string_view>

namespace platform {

enum class IfValue { address, netmask };
// The interface's live address or netmask (network order) in *out. 0, or -1 with errno.
int interface_ipv4(std::string_view iface, IfValue which, std::uint32_t* out);
// The gateway of the namespace's default route through the interface (network order). 0, or
// -1 (errno ENOENT when there is no such route).
int default_gateway(std::string_view iface, std::uint32_t* out);
// The system's default IPv4 time-to-live ("/proc/sys/net/ipv4/ip_default_ttl"): journaled only,
// so the host's setting stays as it is. 0.
int set_default_ttl(int ttl);

}  // namespace platform

// The rest of the network utility library: the ICMP echo of the console's ping, the LAN
// port's VLAN tag, and interface, route and ARP-table helpers. Interfaces are numbered as for
// sendtomac (0 "eth0", 1 "wan0", 2 "eth1" where stated). Changes to interfaces and routes go
// through platform::net_config_request: applied inside the board's own network namespace,
// refused (and journaled) outside one.
#pragma once

#include <net/route.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// Sequence counter of echo requests; the first request of the process carries 1.
extern std::uint16_t g_seqIcmpReq;

inline constexpr int kPingNoLock = -1;
inline constexpr int kPingBadInterface = -2;
inline constexpr int kPingNoDevice = -3;
inline constexpr int kPingNoArp = -4;
inline constexpr int kPingNotSent = -5;
inline constexpr int kPingNoReply = -6;

// One echo request to the host in addr (an IPv4 socket address); 0 when its reply came within
// the time-out (0 counts as 1 ms), else a code above. no_proxy_arp: the ARP reply's sender MAC
// must equal its Ethernet source.
int ping(int iface, const sockaddr* addr, int timeout_ms, int no_proxy_arp);

// Driver requests 0x89F1 / 0x89F2 on interface 0 or 1: 0; -1 bad interface; -2 no socket;
// -3 request failed.
int setvlantag(int iface, int priority, int vlan);
int resetvlantag(int iface);

// Functions the board does not call.
// MAC and host-order address of interface 0, 1 or 2 from the raw sender's table (each output
// only when not null). 0; -1 table cannot be made; -2 bad interface or interface absent.
int getlocaladdress(int iface, std::uint8_t* mac_out, std::uint32_t* address_out);
int enableemac();
// The system's ARP entry of a host-order address: 0; -1 bad interface; -2 null output;
// -3 no socket; -4 no entry.
int getarpentry(int iface, std::uint32_t address, std::uint8_t* mac_out);
int setigmpversion(int unused, int version);
// Request 8192 of the boot-environment device: 0; -1 null record; -2 device not open;
// -3 request failed.
int getemacreg(std::uint8_t* record, std::size_t len);
// Addresses in host order; see the rules in net_utils.cpp. 0, or -1 to -8 for the failing step.
int ifconfig(int iface, std::uint32_t address, std::uint32_t netmask, std::uint32_t gateway,
             const std::uint8_t* mac);
int route(int iface, std::uint32_t address, std::uint32_t netmask);
int routedelete(int iface, std::uint32_t address, std::uint32_t netmask);
void routeprint(int (*print)(const char* fmt, ...));
// Line index of /proc/net/route into rt (rt->rt_dev must point to a buffer of 21 bytes);
// index -1 counts the lines. The count, or index; -1 when the line does not exist.
int get_route(int index, rtentry* rt);
int del_route(int sock, const rtentry* rt);
int add_route(int sock, const char* ifname, std::uint32_t address, std::uint32_t gateway, std::uint32_t netmask);

// UDP straight to a MAC (the frame built by hand and sent on a packet socket of the
// interface), the board's own ARP client, and two small address helpers.
//
// Interfaces: 0 "eth0" (LAN), 1 "wan0", 2 "eth1" (DSP port; the sender and the route
// functions only). Every frame leaves through platform::guarded_sendto with a link-layer
// address, so outside a network namespace of the board's own it is refused and journaled.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "sys/net_frames.h"

// sendtomac results besides the frame length.
inline constexpr int kSendToMacNotDatagram = -1;
inline constexpr int kSendToMacNoCheck = -2;
inline constexpr int kSendToMacNoTos = -3;
inline constexpr int kSendToMacNoTtl = -4;
inline constexpr int kSendToMacNoLocal = -5;
inline constexpr int kSendToMacNoTable = -6;
inline constexpr int kSendToMacBadInterface = -7;
inline constexpr int kSendToMacNoInterface = -8;
inline constexpr int kSendToMacSendFailed = -9;
inline constexpr int kSendToMacTooLong = -10;

// gethwaddress modes and results.
inline constexpr int kArpSendOnly = 1;
inline constexpr int kArpWait = 2;
inline constexpr int kArpWaitSameMac = 4;
inline constexpr int kArpBadMode = -1;
inline constexpr int kArpNoOutput = -2;
inline constexpr int kArpNoTable = -3;
inline constexpr int kArpBadInterface = -4;
inline constexpr int kArpNoDevice = -5;
inline constexpr int kArpNotSent = -6;
inline constexpr int kArpNoReply = -7;

// Sends len bytes of buf as one UDP datagram from the bound UDP socket to the IPv4 address
// dst, framed for dst_mac, on interface 0, 1 or 2. The frame length sent (payload + 42), the
// ordinary send's result when dst is the interface's own address, or a code above.
int sendtomac(int udp_socket, int iface, const void* buf, int len, int flags, const sockaddr* dst,
              socklen_t dst_len, const std::uint8_t* dst_mac);
// sendtomac on interface 0 with a 16-byte IPv4 address.
int vm_DataSendToMac(int s, const void* buf, int len, int flags, const sockaddr* addr, const std::uint8_t* mac);

// Resolves the IPv4 address held in addr on interface 0 or 1; 0 or a code above. A time-out
// of 0 counts as 1 ms.
int gethwaddress(int iface, const sockaddr* addr, std::uint8_t* mac_out, int mode, int timeout_ms);

// 1 when destination (network order) lies in the LAN subnet, or when the LAN router's MAC was
// resolved into mac_out; 0 when it was not (logged).
int check_netmask_with_dstip(std::uint32_t destination, std::uint8_t* mac_out);

// The system's default IPv4 TTL; tos is not used. 0, or -2.
int setipoptions(int tos, int ttl);

// address AND mask with every bit below the mask's lowest set bit set (host order).
std::uint32_t getbcastaddress(std::uint32_t address, std::uint32_t mask);

namespace sys {

inline constexpr int kNetInterfaces = 3;
// "eth0", "wan0", "eth1"; null for any other number.
const char* interface_name(int iface);

struct InterfaceInfo {
    int index = 0;
    Mac mac{};
    std::uint32_t address = 0;  // host order; 0 when it has none
};
// The system's view of an interface now; false when there is no such interface.
bool query_interface(const char* name, InterfaceInfo* out);

// A packet socket for protocol (host order) bound to the interface index, non-blocking; -1.
int open_bound_packet_socket(std::uint16_t protocol, int ifindex);
// Sends a whole frame on a packet socket to the interface: the bytes sent, or -1.
int send_frame(int fd, int ifindex, std::uint16_t protocol, const Mac& dst, const std::uint8_t* frame,
               std::size_t len, int flags = 0);
// Waits up to ms for a frame on a non-blocking socket; true when one is waiting.
bool wait_readable(int fd, int ms);

// Milliseconds left before a deadline on the board's monotonic clock, 0 when it has passed.
int remaining_ms(std::int64_t deadline_us);

}  // namespace sys

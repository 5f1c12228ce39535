// The two UDP sockets of the call-server link: unicast on port 5588 and multicast on 6254.
// The receive side opens them and is their only receiver; the transmit side sends through
// copies of the same descriptors, so the board's datagrams leave from these two ports.
#pragma once

#include <cstdint>

#include "link/packet_codec.h"

namespace cslink {

// Full-size datagrams each link socket holds while the receive thread is not reading: its
// burst and bundle pauses, a data-sink accept, a timer pass. A flood of 1,000 datagrams a
// second then still leaves the call server's own datagrams room for half a second.
inline constexpr int kPktRxBurstDatagrams = 512;
// Receive buffer asked for each socket. The kernel doubles what is asked and charges a
// full-size datagram about 2.3 KB of it, so 1,280 bytes are asked per datagram.
inline constexpr int kPktRxSocketBuffer = kPktRxBurstDatagrams * 1280;

// Receive side's descriptors; -1 when closed.
extern int g_siPktRxSocket;
extern int g_siPktRxMCSocket;
// Transmit side's copies of the same two descriptors; -1 when not taken over.
extern int g_siPktTxSocket;
extern int g_siPktTxMCSocket;

// Unicast socket on the port, bound to the link address (any address when that fails),
// non-blocking, address reuse on, receive buffer kPktRxSocketBuffer. 0 or -1.
int ptPktRxInitRcvSocket(std::uint16_t port);
// Multicast socket on 6254, any address, member of 239.20.19.50 through the link address,
// loop-back off, receive buffer kPktRxSocketBuffer. 0 or -1.
int ptPktRxInitRcvMCSocket();
void ptPktRxTermRcvSocket();
void ptPktRxTermRcvMCSocket();

}  // namespace cslink

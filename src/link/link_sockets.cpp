/*
 * Opens and closes the link's unicast and multicast sockets and publishes their descriptors in
 * globals. Both openers start from one helper that sets address reuse and the receive buffer, then
 * bind, switch to non-blocking mode and store the descriptor only once the required steps have
 * succeeded. g_ulPtLocalIPAddr must be set before either is opened, because the bind and the group
 * membership use it.
 */
#include "link/link_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/link_stack.h"

namespace cslink {

int g_siPktRxSocket = -1;
int g_siPktRxMCSocket = -1;
int g_siPktTxSocket = -1;
int g_siPktTxMCSocket = -1;

namespace {

// Takes address and port in host order and converts both to network order here, so callers must
// not convert them first.
sockaddr_in ipv4(std::uint32_t host_addr, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(host_addr);
    return a;
}

bool set_nonblocking(int fd) {
    const int fl = ::fcntl(fd, F_GETFL, 0);
    return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

int link_udp_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The forced form passes the system's cap (the board runs privileged); without the
    // privilege the plain form gets what the cap allows.
    const int size = kPktRxSocketBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

// Used for joining and for leaving; the kernel finds the membership by group and interface, so the
// link address must not change in between.
ip_mreq group_request() {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(kLinkMulticastGroup);
    m.imr_interface.s_addr = htonl(g_ulPtLocalIPAddr);
    return m;
}

}  // namespace

int ptPktRxInitRcvSocket(std::uint16_t port) {
    const int fd = link_udp_socket();
    if (fd < 0) return -1;
    sockaddr_in own = ipv4(g_ulPtLocalIPAddr, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
        // The link address may not be present on an interface; binding to any address still
        // receives on the port.
        sockaddr_in any = ipv4(INADDR_ANY, port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            ::close(fd);
            g_siPktRxSocket = -1;
            return -1;
        }
    }
    if (!set_nonblocking(fd)) {
        ::close(fd);
        g_siPktRxSocket = -1;
        return -1;
    }
    g_siPktRxSocket = fd;
    return 0;
}

int ptPktRxInitRcvMCSocket() {
    const int fd = link_udp_socket();
    if (fd < 0) return -1;
    sockaddr_in any = ipv4(INADDR_ANY, kLinkMulticastPort);
    const ip_mreq m = group_request();
    // Loop-back acts on sending. The transmit side sends through this same descriptor, and with it
    // on, the board could receive its own multicasts.
    const unsigned char loop = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || !set_nonblocking(fd) ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        ::close(fd);
        g_siPktRxMCSocket = -1;
        return -1;
    }
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    g_siPktRxMCSocket = fd;
    return 0;
}

// The transmit copy goes too, because after the close the kernel may give the same number to an
// unrelated file.
void ptPktRxTermRcvSocket() {
    // Closed whenever it is open, whether or not the transmit side took its copy.
    g_siPktTxSocket = -1;
    if (g_siPktRxSocket >= 0) {
        ::close(g_siPktRxSocket);
        g_siPktRxSocket = -1;
    }
}

void ptPktRxTermRcvMCSocket() {
    g_siPktTxMCSocket = -1;
    if (g_siPktRxMCSocket >= 0) {
        const ip_mreq m = group_request();
        ::setsockopt(g_siPktRxMCSocket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
        ::close(g_siPktRxMCSocket);
        g_siPktRxMCSocket = -1;
    }
}

}  // namespace cslink

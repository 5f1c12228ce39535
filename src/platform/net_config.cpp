/*
 * Reads an interface's IPv4 settings and default gateway from the running kernel, while a change
 * of time-to-live goes only to the journal. Both readers write *out only on success.
 */
#include "platform/net_config.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/journal.h"

namespace platform {

int interface_ipv4(std::string_view iface, IfValue which, std::uint32_t* out) {
    // A name shorter than IFNAMSIZ leaves room for the terminator, which the zeroed request
    // supplies.
    if (!out || iface.empty() || iface.size() >= IFNAMSIZ) {
        errno = EINVAL;
        return -1;
    }
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    ifreq req{};
    std::memcpy(req.ifr_name, iface.data(), iface.size());
    const int rc = ::ioctl(sock, which == IfValue::address ? SIOCGIFADDR : SIOCGIFNETMASK, &req);
    // Saved because close() may change errno.
    const int saved = errno;
    ::close(sock);
    if (rc != 0) {
        errno = saved;
        return -1;
    }
    sockaddr_in sin{};
    std::memcpy(&sin, which == IfValue::address ? &req.ifr_addr : &req.ifr_netmask, sizeof sin);
    *out = sin.sin_addr.s_addr;
    return 0;
}

int default_gateway(std::string_view iface, std::uint32_t* out) {
    if (!out) {
        errno = EINVAL;
        return -1;
    }
    // /proc/net/route: Iface Destination Gateway Flags ..., addresses as network-order hex words.
    std::FILE* f = std::fopen("/proc/net/route", "r");
    if (!f) return -1;
    char line[256];
    int rc = -1;
    // Stays in place when no route matches.
    errno = ENOENT;
    while (std::fgets(line, sizeof line, f)) {
        char name[IFNAMSIZ + 1] = {};
        unsigned dest = 0, gw = 0, flags = 0;
        // The heading line is dropped here: "Destination" converts as hex "De", then the next
        // conversion stops at "s".
        if (std::sscanf(line, "%16s %x %x %x", name, &dest, &gw, &flags) != 4) continue;
        // Destination 0 marks the default route and 0x2 is RTF_GATEWAY, so a default route without
        // a gateway is passed over.
        if (iface == name && dest == 0 && (flags & 0x2u)) {
            *out = gw;  // as the kernel printed it: the word in memory order, i.e. network order
            rc = 0;
            break;
        }
    }
    std::fclose(f);
    return rc;
}

int set_default_ttl(int ttl) {
    // Only the low byte is recorded: 300 is journaled as 44.
    journal("sysctl_write", {{"path", "/proc/sys/net/ipv4/ip_default_ttl"}, {"value", ttl & 0xFF}});
    return 0;
}

}  // namespace platform

/*
 * Pings a host with hand-built frames and manages addresses, routes, VLAN tags and ARP lookups of
 * the board's interfaces through kernel requests. Most functions open a short-lived socket, send
 * their requests and close it again; del_route and add_route use the caller's socket. Addresses
 * passed as numbers are in host order and turn into network order only inside a sockaddr. Route
 * functions work on a snapshot of /proc/net/route taken by read_routes. Pings share a sequence
 * counter and one mutex.
 */
#include "sys/net_utils.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bootenv.h"
#include "platform/bytes.h"
#include "platform/eth_driver.h"
#include "platform/mono_clock.h"
#include "platform/net_requests.h"
#include "platform/shell.h"
#include "sys/app_services.h"
#include "sys/boot_env.h"
#include "sys/net_frames.h"
#include "sys/raw_udp.h"

// Raised by ping under its mutex before each request, so the first one carries 1; after 65535 it
// wraps to 0.
std::uint16_t g_seqIcmpReq = 0;

namespace {

constexpr std::size_t kPingBuffer = 1540;
// A longer frame is cut to this size, which loses nothing is_echo_reply needs: it reads at most 82
// bytes, 74 up to the longest IP header's end plus 8 of ICMP.
constexpr std::size_t kPingReadMax = 256;
constexpr int kPingArpTimeoutMs = 100;
constexpr unsigned long kEmacRegRequest = 8192;
constexpr int kIfconfListEntries = 10;

std::recursive_mutex* g_pmtxIcmpEcho = nullptr;
std::once_flag g_icmp_once;

// call_once gives simultaneous first pings the same mutex. It is not deleted here, so the pointer
// stays valid once set.
std::recursive_mutex* xicmp_initXIcmp() {
    std::call_once(g_icmp_once, [] { g_pmtxIcmpEcho = new std::recursive_mutex; });
    return g_pmtxIcmpEcho;
}

// An fd of -1 means no socket is open, so xicmp_freeDevice may follow a failed xicmp_allocDevice
// or run twice.
struct XIcmpIf {
    int fd = -1;
    sys::InterfaceInfo info;
};

bool xicmp_allocDevice(int iface, XIcmpIf* dev) {
    // The query comes first because the socket is bound to the index it finds.
    if (!sys::query_interface(sys::interface_name(iface), &dev->info)) return false;
    dev->fd = sys::open_bound_packet_socket(sys::kEtherTypeIp, dev->info.index);
    return dev->fd >= 0;
}

void xicmp_freeDevice(XIcmpIf* dev) {
    if (dev->fd >= 0) ::close(dev->fd);
    dev->fd = -1;
}

sockaddr_in ipv4(std::uint32_t host_order) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host_order);
    return a;
}

// Copies bytes instead of casting the pointer, since the targets are plain sockaddr members of
// kernel structures. 0xC0A80105 is stored as C0 A8 01 05.
void put_sockaddr(sockaddr* out, std::uint32_t host_order) {
    const sockaddr_in a = ipv4(host_order);
    std::memcpy(out, &a, sizeof a);
}

std::uint32_t get_sockaddr(const sockaddr& in) {
    sockaddr_in a{};
    std::memcpy(&a, &in, sizeof a);
    return ntohl(a.sin_addr.s_addr);
}

int vlan_request(int iface, unsigned long request, std::uint32_t word) {
    if (iface != 0 && iface != 1) return -1;
    const int fd = platform::eth_request_socket();
    if (fd < 0) return -2;
    // The name starts at byte 0 and the word at byte 16; the zeroed array supplies the terminator
    // that the copy below leaves out.
    std::array<std::uint8_t, 32> ifr{};
    const char* name = sys::interface_name(iface);
    std::memcpy(ifr.data(), name, std::strlen(name));
    bytes::put_host32(ifr, 16, word);
    const int rc = platform::eth_private_request(fd, request, ifr, {});
    platform::eth_request_socket_close(fd);
    return rc == 0 ? 0 : -3;
}

// Serves only as a handle for interface, ARP and route requests; no datagram is sent on it.
int inet_socket() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// Takes host-order addresses. dev is stored as a pointer, not copied, so its buffer must outlive
// the request that uses the entry.
rtentry route_entry(char* dev, std::uint32_t dst, std::uint32_t mask, std::uint32_t gateway, unsigned short flags) {
    rtentry rt{};
    put_sockaddr(&rt.rt_dst, dst);
    put_sockaddr(&rt.rt_genmask, mask);
    put_sockaddr(&rt.rt_gateway, gateway);
    rt.rt_flags = flags;
    rt.rt_dev = dev;
    return rt;
}

// dev holds the 20 characters that the scan allows plus a terminator. rt.rt_dev stays null in the
// stored entries because a pointer to dev would go stale when the vector moves or copies them;
// users set it just before a request.
struct RouteLine {
    char dev[21] = {};
    rtentry rt{};
};

// Every parsable line of /proc/net/route, in order.
std::vector<RouteLine> read_routes(bool report) {
    std::vector<RouteLine> out;
    std::FILE* f = std::fopen("/proc/net/route", "re");
    if (f == nullptr) {
        if (report) std::printf("get_route(): Cannot open proc route file (%m)");
        return out;
    }
    char line[256];
    if (std::fgets(line, sizeof line, f) == nullptr) {  // the title line
        std::fclose(f);
        return out;
    }
    while (std::fgets(line, sizeof line, f) != nullptr) {
        RouteLine r;
        unsigned long dst = 0, gw = 0, mask = 0, mtu = 0, window = 0;
        unsigned short flags = 0, irtt = 0;
        short metric = 0;
        if (std::sscanf(line, "%20s %lX %lX %hX %*d %*u %hd %lX %lu %lu %hu", r.dev, &dst, &gw, &flags, &metric,
                        &mask, &mtu, &window, &irtt) != 9) {
            continue;
        }
        // The file prints each address as the 32-bit word in memory: network order.
        r.rt = route_entry(nullptr, ntohl(static_cast<std::uint32_t>(dst)), ntohl(static_cast<std::uint32_t>(mask)),
                           ntohl(static_cast<std::uint32_t>(gw)), flags);
        r.rt.rt_metric = metric;
        r.rt.rt_mtu = mtu;
        r.rt.rt_window = window;
        r.rt.rt_irtt = irtt;
        out.push_back(r);
    }
    std::fclose(f);
    return out;
}

// Device, flags and metric are not compared, so of several routes with equal addresses the first
// in table order matches.
bool same_route(const rtentry& a, const rtentry& b) {
    return get_sockaddr(a.rt_dst) == get_sockaddr(b.rt_dst) && get_sockaddr(a.rt_genmask) == get_sockaddr(b.rt_genmask) &&
           get_sockaddr(a.rt_gateway) == get_sockaddr(b.rt_gateway);
}

int flags_of(int fd, const char* name, short* flags) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (platform::net_config_request(fd, SIOCGIFFLAGS, &ifr) != 0) return -1;
    *flags = ifr.ifr_flags;
    return 0;
}

// Replaces the whole flag set, so callers start from the flags they read and change single bits.
int set_flags(int fd, const char* name, short flags) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    ifr.ifr_flags = flags;
    return platform::net_config_request(fd, SIOCSIFFLAGS, &ifr);
}

// Address, netmask and broadcast share one place in ifreq, so ifr_addr serves for each of these
// requests.
int address_request(int fd, unsigned long request, const char* name, std::uint32_t value) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    put_sockaddr(&ifr.ifr_addr, value);
    return platform::net_config_request(fd, request, &ifr);
}

// A failed read gives 0. ifconfig_steps compares the result only with nonzero values, so a failure
// there leads to the value being set.
std::uint32_t read_address(int fd, unsigned long request, const char* name) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (platform::net_config_request(fd, request, &ifr) != 0) return 0;
    return get_sockaddr(ifr.ifr_addr);
}

// Under the interface-list query's rule: the interface must be among the configured ones.
bool interface_listed(int fd, const char* name) {
    ifreq entries[kIfconfListEntries] = {};
    ifconf conf{};
    conf.ifc_len = sizeof entries;
    conf.ifc_req = entries;
    if (platform::net_config_request(fd, SIOCGIFCONF, &conf) != 0) return false;
    // The kernel sets ifc_len to the bytes it filled: two entries of 40 bytes give 80 / 40 = 2.
    // Interfaces beyond the tenth do not fit and are found by their flags in ifconfig_steps.
    const int n = conf.ifc_len / static_cast<int>(sizeof(ifreq));
    for (int i = 0; i < n; ++i) {
        if (std::strncmp(entries[i].ifr_name, name, IFNAMSIZ) == 0) return true;
    }
    return false;
}

// Runs in a fixed order: MAC, address, netmask, broadcast, up, routes. The result names the step
// that failed: -3 unknown interface, -4 flags unreadable, -5 flags not set, -6 MAC, -7 address, -8
// netmask or broadcast. Earlier steps are not undone.
int ifconfig_steps(int fd, const char* name, std::uint32_t address, std::uint32_t netmask, std::uint32_t gateway,
                   const std::uint8_t* mac) {
    // An interface that is down has no address and is not listed: look it up by its flags.
    short flags = 0;
    if (!interface_listed(fd, name) && flags_of(fd, name, &flags) != 0) return -3;
    if (flags_of(fd, name, &flags) != 0) return -4;
    // An all-ones address only brings the interface up; mac, netmask and gateway are ignored.
    if (address == 0xFFFFFFFFu) return set_flags(fd, name, static_cast<short>(flags | IFF_UP | IFF_BROADCAST)) == 0 ? 0 : -5;
    if (mac != nullptr) {
        ifreq hw{};
        std::strncpy(hw.ifr_name, name, IFNAMSIZ - 1);
        if (platform::net_config_request(fd, SIOCGIFHWADDR, &hw) != 0) return -6;
        // An equal MAC skips the block, so the link is not interrupted for nothing.
        if (std::memcmp(hw.ifr_hwaddr.sa_data, mac, 6) != 0) {
            const bool was_up = (flags & IFF_UP) != 0;
            // Drivers commonly refuse a new MAC while the interface is up. flags itself keeps the
            // old value, which is written back below if the interface was up.
            set_flags(fd, name, static_cast<short>(flags & ~IFF_UP));
            hw.ifr_hwaddr.sa_family = ARPHRD_ETHER;
            std::memcpy(hw.ifr_hwaddr.sa_data, mac, 6);
            if (platform::net_config_request(fd, SIOCSIFHWADDR, &hw) != 0) return -6;
            if (was_up) set_flags(fd, name, flags);
        }
    }
    // Address 0 takes the interface down, but only after a given MAC has been applied.
    if (address == 0) return set_flags(fd, name, static_cast<short>(flags & ~IFF_UP)) == 0 ? 0 : -5;
    if (read_address(fd, SIOCGIFADDR, name) != address && address_request(fd, SIOCSIFADDR, name, address) != 0) {
        return -7;
    }
    if (netmask != 0 && read_address(fd, SIOCGIFNETMASK, name) != netmask &&
        address_request(fd, SIOCSIFNETMASK, name, netmask) != 0) {
        return -8;
    }
    // Netmask 0 means keep the present one, so the broadcast address is worked out from the mask
    // read back.
    const std::uint32_t mask = netmask != 0 ? netmask : read_address(fd, SIOCGIFNETMASK, name);
    if (address_request(fd, SIOCSIFBRDADDR, name, getbcastaddress(address, mask)) != 0) return -8;
    // The flags are read afresh because the steps above may have changed them since the first
    // read.
    if (flags_of(fd, name, &flags) != 0 || set_flags(fd, name, static_cast<short>(flags | IFF_UP)) != 0) return -5;
    // Routes are replaced only when both netmask and gateway are given; otherwise the table is
    // left to the kernel.
    if (netmask != 0 && gateway != 0) {
        for (auto& r : read_routes(false)) {
            if (std::strcmp(r.dev, name) != 0) continue;
            r.rt.rt_dev = r.dev;
            platform::net_config_request(fd, SIOCDELRT, &r.rt);
        }
        char dev[IFNAMSIZ] = {};
        std::strncpy(dev, name, IFNAMSIZ - 1);
        rtentry net = route_entry(dev, address & netmask, netmask, 0, RTF_UP);
        platform::net_config_request(fd, SIOCADDRT, &net);
        // The default route is added for eth0 alone; another interface gets just its network
        // route.
        if (std::strcmp(name, "eth0") == 0) {
            rtentry def = route_entry(dev, 0, 0, gateway, RTF_UP | RTF_GATEWAY);
            platform::net_config_request(fd, SIOCADDRT, &def);
        }
    }
    return 0;
}

}  // namespace

// Resolves the peer's MAC, sends one echo request and waits for its reply; 0 means it came. The
// mutex is held to the end, so concurrent pings run one after another and a caller may wait for
// another's timeout as well as its own.
int ping(int iface, const sockaddr* addr, int timeout_ms, int no_proxy_arp) {
    std::recursive_mutex* lock = xicmp_initXIcmp();
    if (lock == nullptr) return kPingNoLock;
    if (iface != 0 && iface != 1) return kPingBadInterface;
    if (addr == nullptr || addr->sa_family != AF_INET) return kPingNoArp;
    std::lock_guard g(*lock);
    XIcmpIf dev;
    std::vector<std::uint8_t> buffer(kPingBuffer);
    if (!xicmp_allocDevice(iface, &dev)) {
        xicmp_freeDevice(&dev);
        return kPingNoDevice;
    }
    sockaddr_in target{};
    std::memcpy(&target, addr, sizeof target);
    sys::Mac peer{};
    // The ARP lookup has its own 100 ms limit, which is not taken out of timeout_ms. A nonzero
    // no_proxy_arp adds the same-MAC condition.
    if (gethwaddress(iface, addr, peer.data(), no_proxy_arp ? (kArpWait | kArpWaitSameMac) : kArpWait,
                     kPingArpTimeoutMs) != 0) {
        xicmp_freeDevice(&dev);
        return kPingNoArp;
    }
    sys::EchoFields fields;
    fields.dst_mac = peer;
    fields.src_mac = dev.info.mac;
    // The DSCP fills the upper six bits of the TOS byte: 46 becomes 184.
    fields.tos = static_cast<std::uint8_t>(g_ucDSCP * 4);
    fields.sequence = ++g_seqIcmpReq;
    fields.src_ip = dev.info.address;
    fields.dst_ip = ntohl(target.sin_addr.s_addr);
    const auto request = sys::build_echo_request(fields);
    std::memcpy(buffer.data(), request.data(), request.size());
    int result = kPingNoReply;
    if (sys::send_frame(dev.fd, dev.info.index, sys::kEtherTypeIp, peer, buffer.data(), request.size()) <= 0) {
        result = kPingNotSent;
    } else {
        // An absolute deadline, so unrelated frames cannot prolong the wait. A timeout of 0 or
        // less counts as 1 ms, and the product is computed in 64 bits.
        const std::int64_t deadline = platform::mono_now_us() + std::int64_t{timeout_ms > 0 ? timeout_ms : 1} * 1000;
        for (bool done = false; !done;) {
            ssize_t n;
            // Empties the socket without blocking and skips frames that do not match. This comes
            // before the deadline check, so a reply already queued is still found when time has
            // run out.
            while ((n = ::recv(dev.fd, buffer.data(), kPingReadMax, MSG_DONTWAIT)) > 0) {
                if (sys::is_echo_reply({buffer.data(), static_cast<std::size_t>(n)}, fields)) {
                    result = 0;
                    done = true;
                    break;
                }
            }
            if (done) break;
            const int left = sys::remaining_ms(deadline);
            if (left == 0) break;
            // The result is not needed: after data or a timeout the loop reads again and then
            // checks the time left.
            sys::wait_readable(dev.fd, left);
        }
    }
    xicmp_freeDevice(&dev);
    return result;
}

int setvlantag(int iface, int priority, int vlan) {
    // Priority 5 and VLAN 100 give the word 5 x 8192 + 100 = 41060.
    return vlan_request(iface, platform::kEthPrivSetVlan, sys::vlan_tag_word(priority, vlan));
}

int resetvlantag(int iface) { return vlan_request(iface, platform::kEthPrivResetVlan, 0); }

int enableemac() { return 0; }

// Looks only in the kernel's ARP table and sends no ARP request itself; -4 means the lookup
// failed. mac_out needs room for 6 bytes and is written only on success.
int getarpentry(int iface, std::uint32_t address, std::uint8_t* mac_out) {
    if (iface != 0 && iface != 1) return -1;
    if (mac_out == nullptr) return -2;
    const int fd = inet_socket();
    if (fd < 0) return -3;
    arpreq req{};
    put_sockaddr(&req.arp_pa, address);
    std::strncpy(req.arp_dev, sys::interface_name(iface), sizeof req.arp_dev - 1);
    const int rc = platform::net_config_request(fd, SIOCGARP, &req);
    ::close(fd);
    if (rc != 0) return -4;
    std::memcpy(mac_out, req.arp_ha.sa_data, 6);
    return 0;
}

int setigmpversion(int, int version) {
    // A setting of the whole stack: journaled only.
    if (platform::shell_proc_sys_write("/proc/sys/net/ipv4/conf/all/force_igmp_version", std::to_string(version)) != 0) {
        std::printf("sysctl - igmp_version err=%d\n", errno);
        return -2;
    }
    return 0;
}

int getemacreg(std::uint8_t* record, std::size_t len) {
    if (record == nullptr) return -1;
    const int fd = env_getEnvFd();
    // The descriptor comes from env_getEnvFd and is left open here, unlike the sockets of the
    // other functions.
    if (fd < 0) return -2;
    return platform::bootenv_request(fd, kEmacRegRequest, {record, len}) == 0 ? 0 : -3;
}

// Gives -1 for a bad interface and -2 for no socket; lower codes come from ifconfig_steps. The
// socket is closed whichever step fails.
int ifconfig(int iface, std::uint32_t address, std::uint32_t netmask, std::uint32_t gateway, const std::uint8_t* mac) {
    if (iface != 0 && iface != 1) return -1;
    const int fd = inet_socket();
    if (fd < 0) return -2;
    const int rc = ifconfig_steps(fd, sys::interface_name(iface), address, netmask, gateway, mac);
    ::close(fd);
    return rc;
}

int route(int iface, std::uint32_t address, std::uint32_t netmask) {
    const char* name = sys::interface_name(iface);
    if (name == nullptr) return -1;
    const int fd = inet_socket();
    if (fd < 0) return -2;
    char dev[IFNAMSIZ] = {};
    std::strncpy(dev, name, IFNAMSIZ - 1);
    rtentry rt = route_entry(dev, address & netmask, netmask, 0, RTF_UP);
    platform::net_config_request(fd, SIOCADDRT, &rt);
    return ::close(fd);
}

int routedelete(int iface, std::uint32_t address, std::uint32_t netmask) {
    if (sys::interface_name(iface) == nullptr) return -1;
    const int fd = inet_socket();
    if (fd < 0) return -2;
    int rc = -1;
    for (auto& r : read_routes(false)) {
        // Host bits in address are masked off, so any host of the network selects its route.
        // Routes through a gateway do not match, and with no match the result stays -1.
        if (get_sockaddr(r.rt.rt_dst) != (address & netmask) || get_sockaddr(r.rt.rt_genmask) != netmask ||
            get_sockaddr(r.rt.rt_gateway) != 0) {
            continue;
        }
        r.rt.rt_dev = r.dev;
        rc = platform::net_config_request(fd, SIOCDELRT, &r.rt);
        break;
    }
    ::close(fd);
    return rc;
}

// The printed index follows table order, so it fits get_route as long as the table has not changed
// in between.
void routeprint(int (*print)(const char* fmt, ...)) {
    if (print == nullptr) return;
    int index = 0;
    for (const auto& r : read_routes(false)) {
        const std::uint32_t d = get_sockaddr(r.rt.rt_dst), m = get_sockaddr(r.rt.rt_genmask),
                            g = get_sockaddr(r.rt.rt_gateway);
        print(" [%d] %s addr=%d.%d.%d.%d mask=%d.%d.%d.%d gateway=%d.%d.%d.%d\n\r", index++, r.dev, d >> 24,
              (d >> 16) & 0xFF, (d >> 8) & 0xFF, d & 0xFF, m >> 24, (m >> 16) & 0xFF, (m >> 8) & 0xFF, m & 0xFF,
              g >> 24, (g >> 16) & 0xFF, (g >> 8) & 0xFF, g & 0xFF);
    }
}

// A negative index asks for the number of routes; an index past the end, or a null rt, gives -1.
int get_route(int index, rtentry* rt) {
    const auto routes = read_routes(true);
    if (index < 0) return static_cast<int>(routes.size());
    if (rt == nullptr || static_cast<std::size_t>(index) >= routes.size()) return -1;
    // The structure copy would overwrite the caller's rt_dev with null, so it is saved and
    // restored. If not null it must point to at least 21 bytes, the size copied below.
    char* dev = rt->rt_dev;
    *rt = routes[static_cast<std::size_t>(index)].rt;
    rt->rt_dev = dev;
    if (dev != nullptr) std::memcpy(dev, routes[static_cast<std::size_t>(index)].dev, sizeof RouteLine{}.dev);
    return index;
}

// Returns 0, a positive errno value if the kernel refuses, or -1 when rt is null or no route
// matches. The entry sent is the one read from the table, with its own device and metric; rt only
// selects it.
int del_route(int sock, const rtentry* rt) {
    if (rt == nullptr) return -1;
    for (auto& r : read_routes(false)) {
        if (!same_route(r.rt, *rt)) continue;
        r.rt.rt_dev = r.dev;
        return platform::net_config_request(sock, SIOCDELRT, &r.rt) == 0 ? 0 : errno;
    }
    return -1;
}

// The gateway comes before the netmask here, the reverse of ifconfig. A nonzero gateway makes this
// a default route, and address and netmask are then ignored.
int add_route(int sock, const char* ifname, std::uint32_t address, std::uint32_t gateway, std::uint32_t netmask) {
    char dev[IFNAMSIZ] = {};
    if (ifname != nullptr) std::strncpy(dev, ifname, IFNAMSIZ - 1);
    rtentry rt;
    if (gateway != 0) {
        rt = route_entry(dev, 0, 0, gateway, RTF_UP | RTF_GATEWAY);
    } else {
        // The destination keeps the leading octets whose netmask octet is set.
        std::uint32_t dst = 0;
        for (int shift = 24; shift >= 0 && ((netmask >> shift) & 0xFF) != 0; shift -= 8) {
            dst |= address & (0xFFu << shift);
        }
        rt = route_entry(dev, dst, netmask, 0, RTF_UP);
    }
    // A refusal comes back as a positive errno value, so callers should test for nonzero rather
    // than negative.
    return platform::net_config_request(sock, SIOCADDRT, &rt) == 0 ? 0 : errno;
}

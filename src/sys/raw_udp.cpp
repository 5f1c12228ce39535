/*
 * Sends hand-built UDP and ARP frames on packet sockets, resolves MAC addresses and keeps its own
 * records of the interfaces. The state lies in two tables, each made once and guarded by its own
 * lock: sendtomac and getlocaladdress share one, gethwaddress uses the other. query_interface
 * fills an interface record when it is first needed, and later calls reuse it. sendtomac takes the
 * destination MAC from its caller, so an unknown one has to be resolved with gethwaddress first,
 * as check_netmask_with_dstip does for the router.
 */
#include "sys/raw_udp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/egress.h"
#include "platform/mono_clock.h"
#include "platform/shell.h"
#include "sys/app_services.h"
#include "sys/logger.h"
#include "sys/net_utils.h"

namespace {

using sys::InterfaceInfo;
using sys::Mac;

// The position is the interface number and the slot in both tables; ARP covers the first two, so
// the order matters.
constexpr const char* kInterfaceNames[sys::kNetInterfaces] = {"eth0", "wan0", "eth1"};
constexpr int kArpInterfaces = 2;
constexpr std::size_t kArpBuffer = 4096;
// An Ethernet ARP reply for IPv4 is 42 bytes before padding, so cutting longer frames here loses
// none of it.
constexpr std::size_t kArpReadMax = 256;
constexpr std::uint8_t kDefaultTos = 0;
constexpr std::uint8_t kDefaultTtl = 128;

struct XSendOpt {
    int fd;
    std::uint8_t tos;
    std::uint8_t ttl;
};

struct XSendIf {
    InterfaceInfo info;
    std::uint16_t ident = 1;  // taken and raised for every frame
    std::vector<XSendOpt> opts;
};

// One packet socket serves all interfaces, as send_frame names the outgoing one by index. An empty
// slot means the interface has not been found so far.
struct XSendTable {
    std::recursive_mutex lock;
    int packet_fd = -1;
    std::optional<XSendIf> ifs[sys::kNetInterfaces];
};

struct XArpIf {
    int fd = -1;
    InterfaceInfo info;
};

// Both interfaces share the receive buffer, so the lock must be held from recv until the frame is
// parsed.
struct XArpTable {
    std::recursive_mutex lock;
    std::uint8_t frame[kArpBuffer] = {};
    std::optional<XArpIf> ifs[kArpInterfaces];
};

// Made on first use and kept for the life of the process.
XSendTable* g_tblXSend = nullptr;
XArpTable* g_tblArpSend = nullptr;
std::once_flag g_xsend_once;
std::once_flag g_xarp_once;

// Returns the table unlocked; callers take the lock again before reading a slot. Null means the
// packet socket could not be opened: packet_fd stays negative and the next call tries again. A
// missing interface just leaves its slot empty.
XSendTable* xxx_initXSend() {
    std::call_once(g_xsend_once, [] { g_tblXSend = new XSendTable; });
    XSendTable* t = g_tblXSend;
    std::lock_guard g(t->lock);
    if (t->packet_fd < 0) {
        t->packet_fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(sys::kEtherTypeIp));
        if (t->packet_fd < 0) return nullptr;
    }
    for (int i = 0; i < sys::kNetInterfaces; ++i) {
        // A filled slot is skipped, so MAC and address stay as they were when the interface was
        // first found.
        if (t->ifs[i]) continue;
        XSendIf rec;
        if (!sys::query_interface(kInterfaceNames[i], &rec.info)) continue;  // looked for again next time
        rec.opts.push_back({t->packet_fd, kDefaultTos, kDefaultTtl});
        t->ifs[i] = rec;
    }
    return t;
}

const XSendOpt* xxx_searchOptsByFd(const XSendIf& rec, int fd) {
    for (const auto& o : rec.opts) {
        if (o.fd == fd) return &o;
    }
    return nullptr;
}

XArpTable* xarp_initXArp() {
    std::call_once(g_xarp_once, [] { g_tblArpSend = new XArpTable; });
    return g_tblArpSend;
}

// Under the table's lock.
XArpIf* xarp_allocDevice(XArpTable* t, int iface) {
    if (t->ifs[iface]) return &*t->ifs[iface];
    // Stored only after both steps succeed: a failure leaves the slot empty for another try, a
    // success keeps the socket open for reuse.
    XArpIf dev;
    if (!sys::query_interface(kInterfaceNames[iface], &dev.info)) return nullptr;
    dev.fd = sys::open_bound_packet_socket(sys::kEtherTypeArp, dev.info.index);
    if (dev.fd < 0) return nullptr;
    t->ifs[iface] = dev;
    return &*t->ifs[iface];
}

// Copying avoids a cast to a type the pointer may not be aligned for. Only the family is checked,
// so the caller's buffer must hold a whole sockaddr_in.
bool read_ipv4(const sockaddr* addr, sockaddr_in* out) {
    if (addr == nullptr || addr->sa_family != AF_INET) return false;
    std::memcpy(out, addr, sizeof *out);
    return true;
}

}  // namespace

namespace sys {

const char* interface_name(int iface) {
    return iface >= 0 && iface < kNetInterfaces ? kInterfaceNames[iface] : nullptr;
}

// Fails only when the name has no index, and then leaves out untouched. Without an IPv4 address or
// a 6-byte hardware address the call still succeeds, with that field zero.
bool query_interface(const char* name, InterfaceInfo* out) {
    const unsigned index = if_nametoindex(name);
    if (index == 0) return false;
    InterfaceInfo info;
    info.index = static_cast<int>(index);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        // getifaddrs gives one entry per address, so the MAC and the IPv4 address come from
        // different entries of the same name.
        for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            if (a->ifa_addr == nullptr || std::strcmp(a->ifa_name, name) != 0) continue;
            if (a->ifa_addr->sa_family == AF_PACKET) {
                sockaddr_ll ll{};
                std::memcpy(&ll, a->ifa_addr, sizeof ll);
                if (ll.sll_halen == 6) std::memcpy(info.mac.data(), ll.sll_addr, 6);
            } else if (a->ifa_addr->sa_family == AF_INET && info.address == 0) {
                // The first IPv4 address listed wins; once address is set, later ones are passed
                // over.
                sockaddr_in in{};
                std::memcpy(&in, a->ifa_addr, sizeof in);
                info.address = ntohl(in.sin_addr.s_addr);
            }
        }
        freeifaddrs(list);
    }
    *out = info;
    return true;
}

int open_bound_packet_socket(std::uint16_t protocol, int ifindex) {
    int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(protocol));
    if (fd < 0) return -1;
    sockaddr_ll ll{};
    // Binding narrows the socket to one protocol on one interface, so gethwaddress reads just the
    // ARP traffic of the port it asked on.
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(protocol);
    ll.sll_ifindex = ifindex;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ll), sizeof ll) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int send_frame(int fd, int ifindex, std::uint16_t protocol, const Mac& dst, const std::uint8_t* frame,
               std::size_t len, int flags) {
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(protocol);
    ll.sll_ifindex = ifindex;
    ll.sll_halen = 6;
    std::memcpy(ll.sll_addr, dst.data(), 6);
    return static_cast<int>(platform::guarded_sendto(fd, frame, len, flags, reinterpret_cast<const sockaddr*>(&ll),
                                                     sizeof ll));
}

// False covers a time-out, an interrupted poll and an error without data; gethwaddress ignores the
// result and goes by its deadline.
bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0 && (p.revents & POLLIN) != 0;
}

int remaining_ms(std::int64_t deadline_us) {
    const std::int64_t left = deadline_us - platform::mono_now_us();
    if (left <= 0) return 0;
    // Rounds up: 1500 us left gives 2 ms, 1 us gives 1 ms. So 0 means the deadline has come, and a
    // waiting loop neither stops early nor spins on zero-length polls.
    return static_cast<int>((left + 999) / 1000);
}

}  // namespace sys

int sendtomac(int udp_socket, int iface, const void* buf, int len, int flags, const sockaddr* dst,
              socklen_t dst_len, const std::uint8_t* dst_mac) {
    int type = 0, no_check = 0, tos = 0, ttl = 0;
    socklen_t ol = sizeof type;
    // A failing query returns getsockopt's own -1, the same value as kSendToMacNotDatagram.
    if (int rc = ::getsockopt(udp_socket, SOL_SOCKET, SO_TYPE, &type, &ol); rc != 0) return rc;
    if (type != SOCK_DGRAM) return kSendToMacNotDatagram;
    ol = sizeof no_check;
    if (::getsockopt(udp_socket, SOL_SOCKET, SO_NO_CHECK, &no_check, &ol) != 0) return kSendToMacNoCheck;
    ol = sizeof tos;
    if (::getsockopt(udp_socket, IPPROTO_IP, IP_TOS, &tos, &ol) != 0) return kSendToMacNoTos;
    ol = sizeof ttl;
    if (::getsockopt(udp_socket, IPPROTO_IP, IP_TTL, &ttl, &ol) != 0) return kSendToMacNoTtl;
    sockaddr_in local{};
    socklen_t ll = sizeof local;
    if (::getsockname(udp_socket, reinterpret_cast<sockaddr*>(&local), &ll) != 0) return kSendToMacNoLocal;
    // Refuse before copying: a longer payload does not fit the 1520-byte frame.
    sockaddr_in to{};
    // The same code also reports a negative length, a null buffer with a positive length, a null
    // MAC and a destination that is not IPv4. An empty datagram may have a null buffer.
    if (len < 0 || static_cast<std::size_t>(len) > sys::kUdpPayloadMax || (len > 0 && buf == nullptr) ||
        dst_mac == nullptr || !read_ipv4(dst, &to)) {
        return kSendToMacTooLong;
    }
    XSendTable* t = xxx_initXSend();
    if (t == nullptr) return kSendToMacNoTable;
    std::unique_lock g(t->lock);
    if (iface < 0 || iface >= sys::kNetInterfaces) return kSendToMacBadInterface;
    if (!t->ifs[iface]) return kSendToMacNoInterface;
    XSendIf& rec = *t->ifs[iface];
    const std::uint32_t dst_ip = ntohl(to.sin_addr.s_addr);
    // A frame sent out of the port would not reach the local stack, so the interface's own address
    // goes through the ordinary UDP socket. That needs no table, hence the early unlock.
    if (rec.info.address == dst_ip) {
        g.unlock();
        return static_cast<int>(platform::guarded_sendto(udp_socket, buf, static_cast<std::size_t>(len), flags, dst,
                                                         dst_len));
    }
    sys::UdpFrameFields fields;
    std::memcpy(fields.dst_mac.data(), dst_mac, 6);
    fields.src_mac = rec.info.mac;
    const std::uint32_t local_ip = ntohl(local.sin_addr.s_addr);
    // A socket bound to no particular address reports 0; the interface's address then becomes the
    // source.
    fields.src_ip = local_ip != 0 ? local_ip : rec.info.address;
    fields.dst_ip = dst_ip;
    fields.src_port = ntohs(local.sin_port);
    fields.dst_port = ntohs(to.sin_port);
    const XSendOpt* opt = xxx_searchOptsByFd(rec, t->packet_fd);
    fields.tos = static_cast<std::uint8_t>(tos != 0 ? tos : (opt ? opt->tos : kDefaultTos));
    fields.ttl = static_cast<std::uint8_t>(ttl != 0 ? ttl : (opt ? opt->ttl : kDefaultTtl));
    // Taken under the lock, so concurrent senders get different numbers; after 65535 it wraps to
    // 0.
    fields.ident = rec.ident++;
    fields.udp_checksum = no_check != 0;
    std::uint8_t frame[sys::kUdpFrameMax];
    const std::size_t n = sys::build_udp_frame(
        frame, fields, {static_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(len)});
    const int sent = sys::send_frame(t->packet_fd, rec.info.index, sys::kEtherTypeIp, fields.dst_mac, frame, n, flags);
    return sent > 0 ? sent : kSendToMacSendFailed;
}

int vm_DataSendToMac(int s, const void* buf, int len, int flags, const sockaddr* addr, const std::uint8_t* mac) {
    return sendtomac(s, 0, buf, len, flags, addr, sizeof(sockaddr_in), mac);
}

int gethwaddress(int iface, const sockaddr* addr, std::uint8_t* mac_out, int mode, int timeout_ms) {
    if ((mode & (kArpSendOnly | kArpWait | kArpWaitSameMac)) == 0) return kArpBadMode;
    // Either wait bit outweighs kArpSendOnly: mode 3 waits just as mode 2 does.
    const bool wait = (mode & (kArpWait | kArpWaitSameMac)) != 0;
    if (wait && mac_out == nullptr) return kArpNoOutput;
    XArpTable* t = xarp_initXArp();
    if (t == nullptr) return kArpNoTable;
    if (iface < 0 || iface >= kArpInterfaces) return kArpBadInterface;
    // Held through the whole wait, so another caller, even for the other interface, blocks until
    // this one has its reply or times out.
    std::lock_guard g(t->lock);
    XArpIf* dev = xarp_allocDevice(t, iface);
    if (dev == nullptr) return kArpNoDevice;
    sockaddr_in target{};
    if (!read_ipv4(addr, &target)) return kArpNotSent;
    const std::uint32_t asked = ntohl(target.sin_addr.s_addr);
    // A host does not answer its own ARP request, so its own address is served from the record
    // without sending a frame.
    if (wait && asked == dev->info.address) {
        std::memcpy(mac_out, dev->info.mac.data(), 6);
        return 0;
    }
    const auto request = sys::build_arp_request(dev->info.mac, dev->info.address, asked);
    const Mac broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (sys::send_frame(dev->fd, dev->info.index, sys::kEtherTypeArp, broadcast, request.data(), request.size()) <= 0) {
        return kArpNotSent;
    }
    if (!wait) return 0;
    const std::int64_t deadline = platform::mono_now_us() + std::int64_t{timeout_ms > 0 ? timeout_ms : 1} * 1000;
    for (;;) {
        ssize_t n;
        // Drains the queue before sleeping, because ARP frames from other hosts land here too;
        // each is tested until one answers this request.
        while ((n = ::recv(dev->fd, t->frame, kArpReadMax, MSG_DONTWAIT)) > 0) {
            Mac mac{};
            if (sys::parse_arp_reply({t->frame, static_cast<std::size_t>(n)}, asked, dev->info.address,
                                     (mode & kArpWaitSameMac) != 0, &mac)) {
                std::memcpy(mac_out, mac.data(), 6);
                return 0;
            }
        }
        const int left = sys::remaining_ms(deadline);
        if (left == 0) return kArpNoReply;
        sys::wait_readable(dev->fd, left);
    }
}

int check_netmask_with_dstip(std::uint32_t destination, std::uint8_t* mac_out) {
    // All operands are in network order, so masking needs no conversion. On this path mac_out is
    // not written, so a result of 1 alone does not mean a MAC was delivered.
    if ((g_local_ip & g_netmask) == (destination & g_netmask)) return 1;
    sockaddr_in router{};
    router.sin_family = AF_INET;
    router.sin_addr.s_addr = g_router_ip;
    std::uint8_t mac[6] = {};
    if (gethwaddress(0, reinterpret_cast<const sockaddr*>(&router), mac, kArpWait, 100) != 0) {
        mt_printf("fail to get hw address\r\n");
        return 0;
    }
    if (mac_out != nullptr) std::memcpy(mac_out, mac, 6);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &router.sin_addr, text, sizeof text);
    mt_printf("gateway ip : %s\r\n", text);
    mt_printf("gateway mac : %02x%02x%02x%02x%02x%02x\r\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return 1;
}

// Only the low eight bits of ttl are written: 300 becomes 44.
int setipoptions(int /*tos*/, int ttl) {
    // The default TTL is a setting of the whole (host or namespace) stack: journaled only.
    return platform::shell_proc_sys_write("/proc/sys/net/ipv4/ip_default_ttl", std::to_string(ttl & 0xFF)) == 0
               ? 0
               : -2;
}

std::uint32_t getbcastaddress(std::uint32_t address, std::uint32_t mask) {
    if (mask == 0) return 0xFFFFFFFFu;
    const std::uint32_t lowest = mask & (~mask + 1);
    return (address & mask) | (lowest - 1);
}

// Reports the values recorded when the interface was first found, not a fresh query.
int getlocaladdress(int iface, std::uint8_t* mac_out, std::uint32_t* address_out) {
    XSendTable* t = xxx_initXSend();
    if (t == nullptr) return -1;
    std::lock_guard g(t->lock);
    if (iface < 0 || iface >= sys::kNetInterfaces || !t->ifs[iface]) return -2;
    if (mac_out != nullptr) std::memcpy(mac_out, t->ifs[iface]->info.mac.data(), 6);
    if (address_out != nullptr) *address_out = t->ifs[iface]->info.address;
    return 0;
}

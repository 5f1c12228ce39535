// Runs one network utility of the board in the namespace it is started in and prints its
// result as "key=value" lines, for the whole-board tests.
//   net_probe [--root DIR] sendtomac DST_IP DST_MAC PORT PAYLOAD_LEN COUNT
//   net_probe [--root DIR] arp IFACE IP MODE TIMEOUT_MS
//   net_probe [--root DIR] ping IP TIMEOUT_MS [-n]
//   net_probe [--root DIR] vlan IFACE PRIORITY VLAN
//   net_probe [--root DIR] add_route IFNAME ADDR GATEWAY NETMASK
//   net_probe [--root DIR] ifconfig IFACE ADDR NETMASK GATEWAY [MAC]   (0 for none; ADDR may be
//                                                                       255.255.255.255)
//   net_probe [--root DIR] route IFACE ADDR NETMASK
//   net_probe [--root DIR] routedelete IFACE ADDR NETMASK
//   net_probe [--root DIR] getarpentry IFACE IP [null]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/eth_driver.h"
#include "platform/root.h"
#include "sys/net_utils.h"
#include "sys/raw_udp.h"

namespace {

// Turns one command line into a call of a board network utility and prints what came back. main
// strips an optional --root pair, picks the branch whose name and argument count both match, and
// converts the text through ipv4, host_order and parse_mac before the call. The exit status tells
// only how far the probe got: 0 once a branch has run through, even if the utility returned an
// error, 1 when the local bind fails, 2 for a bad command line. A caller must read the printed
// result to learn the outcome.
sockaddr_in ipv4(const char* text, int port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

std::uint32_t host_order(const char* text) { return ntohl(ipv4(text).sin_addr.s_addr); }
// "0" for no address.
std::uint32_t host_order_or_0(const std::string& text) { return text == "0" ? 0 : host_order(text.c_str()); }

// Writes mac only when all six fields were read, so a false return leaves the caller's bytes as
// they were. A field above ff keeps just its low byte.
bool parse_mac(const char* text, std::uint8_t* mac) {
    unsigned v[6];
    if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(v[i]);
    return true;
}

long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

int usage() {
    std::fprintf(stderr,
                 "usage: net_probe [--root DIR] sendtomac|arp|ping|vlan|add_route|ifconfig|route|routedelete|"
                 "getarpentry ARGS...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    // The root has to be set before a utility runs. Erasing the pair puts the command at a[0]
    // again, so the argument counts below are the same with and without --root.
    if (a.size() >= 2 && a[0] == "--root") {
        platform::set_root(a[1]);
        a.erase(a.begin(), a.begin() + 2);
    }
    if (a.empty()) return usage();
    const std::string& cmd = a[0];
    if (cmd == "sendtomac" && a.size() == 6) {
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        // The fixed source address and port are what the frame test looks for in the captured
        // headers; the bind fails in a namespace that does not own this address.
        sockaddr_in local = ipv4("192.168.100.7", 40000);
        if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return 1;
        sockaddr_in dst = ipv4(a[1].c_str(), std::atoi(a[3].c_str()));
        std::uint8_t mac[6];
        if (!parse_mac(a[2].c_str(), mac)) return usage();
        std::vector<std::uint8_t> payload(static_cast<std::size_t>(std::atoi(a[4].c_str())));
        // Counting bytes make a shifted or cut payload visible: 100 bytes run from 0 to 99, and
        // longer ones start again at 0 after 255.
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
        const int count = std::atoi(a[5].c_str());
        // The sends share one process and one socket, so a counter kept between calls shows up:
        // two sends carry identifications 1 and 2.
        for (int i = 0; i < count; ++i) {
            int rc = sendtomac(s, 0, payload.data(), static_cast<int>(payload.size()), 0,
                               reinterpret_cast<sockaddr*>(&dst), sizeof dst, mac);
            std::printf("result=%d\n", rc);
        }
        return 0;
    }
    if (cmd == "arp" && a.size() == 5) {
        sockaddr_in target = ipv4(a[2].c_str());
        // Zeroed because the line below prints it whatever the result is.
        std::uint8_t mac[6] = {};
        const auto start = std::chrono::steady_clock::now();
        int rc = gethwaddress(std::atoi(a[1].c_str()), reinterpret_cast<sockaddr*>(&target), mac,
                              std::atoi(a[3].c_str()), std::atoi(a[4].c_str()));
        std::printf("result=%d\nelapsed_ms=%ld\nmac=%02x:%02x:%02x:%02x:%02x:%02x\n", rc, elapsed_ms(start), mac[0],
                    mac[1], mac[2], mac[3], mac[4], mac[5]);
        return 0;
    }
    if (cmd == "ping" && (a.size() == 3 || a.size() == 4)) {
        sockaddr_in target = ipv4(a[1].c_str());
        const auto start = std::chrono::steady_clock::now();
        // A fourth word of any text sets the flag; only the count is looked at.
        int rc = ping(0, reinterpret_cast<sockaddr*>(&target), std::atoi(a[2].c_str()), a.size() == 4);
        std::printf("result=%d\nelapsed_ms=%ld\nsequence=%u\n", rc, elapsed_ms(start), g_seqIcmpReq);
        return 0;
    }
    if (cmd == "vlan" && a.size() == 4) {
        int rc = setvlantag(std::atoi(a[1].c_str()), std::atoi(a[2].c_str()), std::atoi(a[3].c_str()));
        std::printf("result=%d\ntag=0x%04x\n", rc, platform::eth_vlan_tag("eth0"));
        return 0;
    }
    if (cmd == "add_route" && a.size() == 5) {
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        const std::uint32_t gw = a[3] == "0" ? 0 : host_order(a[3].c_str());
        int rc = add_route(s, a[1].c_str(), host_order(a[2].c_str()), gw, host_order(a[4].c_str()));
        std::printf("result=%d\n", rc);
        return 0;
    }
    if (cmd == "ifconfig" && (a.size() == 5 || a.size() == 6)) {
        std::uint8_t mac[6];
        // The MAC is parsed before the call, so a malformed one changes nothing on the interface.
        // Without one, ifconfig gets a null pointer and mac stays unread.
        if (a.size() == 6 && !parse_mac(a[5].c_str(), mac)) return usage();
        int rc = ifconfig(std::atoi(a[1].c_str()), host_order_or_0(a[2]), host_order_or_0(a[3]),
                          host_order_or_0(a[4]), a.size() == 6 ? mac : nullptr);
        std::printf("result=%d\n", rc);
        return 0;
    }
    if ((cmd == "route" || cmd == "routedelete") && a.size() == 4) {
        const int iface = std::atoi(a[1].c_str());
        const std::uint32_t addr = host_order(a[2].c_str()), mask = host_order(a[3].c_str());
        int rc = cmd == "route" ? route(iface, addr, mask) : routedelete(iface, addr, mask);
        std::printf("result=%d\n", rc);
        return 0;
    }
    if (cmd == "getarpentry" && (a.size() == 3 || a.size() == 4)) {
        std::uint8_t mac[6] = {};
        // With the extra word the utility gets no output buffer, and the MAC printed is the zeros
        // from above.
        int rc = getarpentry(std::atoi(a[1].c_str()), host_order(a[2].c_str()), a.size() == 4 ? nullptr : mac);
        std::printf("result=%d\nmac=%02x:%02x:%02x:%02x:%02x:%02x\n", rc, mac[0], mac[1], mac[2], mac[3], mac[4],
                    mac[5]);
        return 0;
    }
    // Reached by an unknown command and by a known one with the wrong number of arguments.
    return usage();
}

/*
 * Turns the words of the console commands "ping" and "ud" into actions. Each command has two
 * halves: a parser fills a request struct from the ParArgs words, and the handler then prints a
 * usage or error text or acts on the request. The ping handler sends its probes one after another
 * inside the call, so the console waits until the count is reached or Ctrl-C is read. The ud
 * handler stores the direction in the shared g_ud_dir and hands the rest to the trace functions.
 */
#include "mnt/network_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "app/board_control.h"
#include "app/dsp_glue.h"
#include "mnt/command_loop.h"
#include "sys/logger.h"
#include "sys/net_utils.h"
#include "sys/raw_udp.h"

namespace mnt {
namespace {

constexpr char kCtrlC = 3;
constexpr int kLan = 0;  // eth0

constexpr const char kUdHelp[] =
    "   ud set [0|1] dst_mac dst_ip : 0(ip)|1(mac), dst_mac(0a5c3e12345), dst_ip(150.150.150.29)\r\n";
constexpr const char kUdEnHelp[] = "   ud en  [0-8] : 0~7, 8 for all\r\n";
constexpr const char kUdDisHelp[] = "   ud dis [0-8] : 0~7, 8 for all\r\n";
constexpr const char kUdSpuHelp[] = "   ud spu [0-8] [0|1] : 0~7, 8 for all, 0(dis):1(en)\r\n";

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// The test of the second character refuses longer words such as "10"; an empty word already fails
// the lower bound.
bool one_char_in(const char* w, char lo, char hi) { return w[0] >= lo && w[0] <= hi && w[1] == 0; }

// Takes exactly 12 hexadecimal digits without separators. All of them are checked before the first
// byte is written, so a refused word leaves mac as it was.
bool read_mac(const char* w, std::uint8_t* mac) {
    if (std::strlen(w) != 12) return false;
    for (int i = 0; i < 12; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(w[i]))) return false;
    // Two digits make one byte: "0a5c3e123456" gives 0a, 5c, 3e, 12, 34, 56.
    for (int i = 0; i < 6; ++i) {
        const char pair[3] = {w[2 * i], w[2 * i + 1], 0};
        mac[i] = static_cast<std::uint8_t>(std::strtoul(pair, nullptr, 16));
    }
    return true;
}

// Reads at most one key per call. A key other than Ctrl-C is consumed and has no effect.
bool stopped_by_key() {
    unsigned char c = 0;
    return mt_getchar(&c) == 0 && c == kCtrlC;
}

}  // namespace

PingRequest parse_ping(const ParArgs& rec) {
    PingRequest p;
    if (rec.argc < 2) {
        p.usage = true;
        return p;
    }
    // The first word without a leading dash is the address and ends the search, so options may
    // stand before or after it. typed points at the argument word and is no copy: the request must
    // not outlive rec.
    for (int i = 1; i < rec.argc; ++i) {
        if (rec.argv[i][0] != '-') {
            p.typed = rec.argv[i];
            break;
        }
    }
    in_addr a{};
    if (p.typed[0] != 0 && inet_aton(p.typed, &a) != 0) {
        p.valid = true;
        p.address = a.s_addr;
    }
    // An option's value follows its two characters in the same word ("-c5"; "-c 5" reads 0).
    if (const char* at = mnt_getargline(&rec, "-c")) p.count = std::atoi(at + 2);
    // atof gives 0 for text that is no number, which for the interval means no pause between
    // probes.
    if (const char* at = mnt_getargline(&rec, "-i")) p.interval_s = static_cast<float>(std::atof(at + 2));
    if (const char* at = mnt_getargline(&rec, "-w")) p.wait_s = static_cast<float>(std::atof(at + 2));
    p.no_proxy_arp = mnt_getargline(&rec, "-n") != nullptr;
    return p;
}

// A first word that matches no branch leaves kind at kHelp, which makes the handler print the
// help. The "set" branch doesn't look at argc, so rec.argv must hold readable text up to index 4.
UdRequest parse_ud(const ParArgs& rec) {
    UdRequest u;
    const char* w1 = rec.argv[1];
    if (is(w1, "set")) {
        u.kind = UdRequest::kSet;
        const char* d = rec.argv[2];
        const int dir = std::atoi(d);
        if (std::strlen(d) != 1 || (dir != 0 && dir != 1)) {
            u.error = "   ud set ^[0|1] dst_mac dst_ip\r\n";
            return u;
        }
        u.direction = dir;
        if (!read_mac(rec.argv[3], u.mac)) {
            u.error = "   ud set [0|1] ^dst_mac dst_ip\r\n";
            return u;
        }
        // Only direction 0 needs an address. For direction 1 the fourth word is not looked at and
        // ip stays 0.
        if (dir == 0) {
            u.ip = inet_addr(rec.argv[4]);
            // A word inet_addr refuses reads as all ones: refused too, not taken as broadcast.
            if (u.ip == 0 || u.ip == INADDR_NONE) u.error = "   ud set [0|1] dst_mac ^dst_ip\r\n";
        }
    } else if (is(w1, "en") || is(w1, "dis")) {
        const bool en = is(w1, "en");
        u.kind = en ? UdRequest::kEnable : UdRequest::kDisable;
        if (rec.argc != 3) {
            u.error = en ? kUdEnHelp : kUdDisHelp;
        } else if (!one_char_in(rec.argv[2], '0', '8')) {
            u.error = en ? "   ud en ^[0-8]\r\n" : "   ud dis ^[0-8]\r\n";
        } else {
            u.port = rec.argv[2][0] - '0';
        }
    } else if (is(w1, "spu")) {
        u.kind = UdRequest::kSpu;
        if (rec.argc != 4) {
            u.error = kUdSpuHelp;
        } else if (!one_char_in(rec.argv[2], '0', '8')) {
            u.error = "   ud spu ^[0-8] [0|1]\r\n";
        } else if (!one_char_in(rec.argv[3], '0', '1')) {
            u.error = "   ud spu [0-8] ^[0|1]\r\n";
        } else {
            u.port = rec.argv[2][0] - '0';
            u.value = rec.argv[3][0] - '0';
        }
    }
    return u;
}

void mnt_Ping(ParArgs* rec) {
    mt_printf("\r\n");
    const PingRequest p = parse_ping(*rec);
    if (p.usage) {
        mt_printf(" usage : ping |options| ip-address\n\r");
        mt_printf("      option(-n) : no proxy arp\n\r");
        mt_printf("      option(-cCount) : try count\n\r");
        mt_printf("      option(-iInterval-in-second) : wait interval seconds between sending each packet\n\r");
        mt_printf("      option(-wWait-in-second) : wait seconds for reply\n\r");
        return;
    }
    if (!p.valid) {
        mt_printf(" no or invalid ip-address!\n\r");
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = p.address;
    // The default wait of 0.5 s becomes 500 ms; the default interval of 1 s becomes 1000000 us and
    // is slept as 1000 ms.
    const int wait_ms = static_cast<int>(p.wait_s * 1000.0f);
    const auto interval_us = static_cast<long>(p.interval_s * 1000000.0f);
    // A count of 0 sends nothing.
    for (int sent = 0; p.count < 0 || sent < p.count; ++sent) {
        const int r = ping(kLan, reinterpret_cast<const sockaddr*>(&to), wait_ms, p.no_proxy_arp ? 1 : 0);
        if (r == 0) {
            mt_printf(" ping, reply from %s\n\r", p.typed);
        } else {
            mt_printf(" ping, failure(%d)\n\r", r);
        }
        // The key is polled once per probe, before the pause, so a Ctrl-C typed during the pause
        // takes effect only after the next probe.
        if (stopped_by_key()) break;
        if (interval_us > 0) app::sleep_ms(static_cast<unsigned>(interval_us / 1000));
    }
}

void mnt_ud_trace(ParArgs* rec) {
    const UdRequest u = parse_ud(*rec);
    if (u.kind == UdRequest::kHelp) {
        mt_printf("%s", kUdHelp);
        mt_printf("%s", kUdEnHelp);
        mt_printf("%s", kUdDisHelp);
        mt_printf("%s", kUdSpuHelp);
        return;
    }
    // The direction is taken before the rest of the words are checked.
    if (u.direction >= 0) g_ud_dir = static_cast<std::uint8_t>(u.direction);
    if (u.error) {
        mt_printf("%s", u.error);
        return;
    }
    switch (u.kind) {
        case UdRequest::kSet: {
            // The request is const, so the calls below get a writable copy, and the same buffer
            // goes through the check and on to the setter.
            std::uint8_t mac[6];
            std::memcpy(mac, u.mac, sizeof mac);
            // Direction 1 passes address 0 and skips the netmask check. For direction 0 a check
            // result of 0 leaves the destination unset, and nothing is printed here.
            if (u.direction == 1) {
                set_command_for_ud_trace(0, mac);
            } else if (check_netmask_with_dstip(u.ip, mac) != 0) {
                set_command_for_ud_trace(u.ip, mac);
            }
            break;
        }
        case UdRequest::kEnable: ud_set_trace_port(u.port, 1); break;
        case UdRequest::kDisable: ud_set_trace_port(u.port, 0); break;
        case UdRequest::kSpu: ud_set_spu_trace_port(u.port, static_cast<std::uint8_t>(u.value)); break;
        default: break;
    }
}

void install_network_commands() {
    install_console_command("ping", mnt_Ping);
    install_console_command("ud", mnt_ud_trace);
}

}  // namespace mnt

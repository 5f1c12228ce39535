// The console's network diagnostics: "ping" (ICMP echo on the LAN port through the system
// services' ping, inside the board's own network only) and "ud" (the DSP's user-data trace:
// its destination and the per-port switches, kept by the application core).
#pragma once

#include <cstdint>

#include "sys/line/line_editor.h"

namespace mnt {

void install_network_commands();

// ---- readers of the words, without side effects ----

struct PingRequest {
    bool usage = false;         // no word after "ping"
    bool valid = false;         // an address was found and read
    std::uint32_t address = 0;  // network order
    const char* typed = "";     // the address as typed
    int count = 3;              // negative: until Ctrl-C
    float interval_s = 1.0f;
    float wait_s = 0.5f;
    bool no_proxy_arp = false;
};
PingRequest parse_ping(const ParArgs& rec);

struct UdRequest {
    enum Kind { kHelp, kSet, kEnable, kDisable, kSpu } kind = kHelp;
    // The text to print instead of acting; null when the words are right.
    const char* error = nullptr;
    int direction = -1;  // "set": the direction read (stored even when a later word is wrong); -1 none
    std::uint8_t mac[6] = {};
    std::uint32_t ip = 0;  // network order
    int port = 0;
    int value = 0;
};
UdRequest parse_ud(const ParArgs& rec);

// ---- handlers ----
void mnt_Ping(ParArgs* rec);
void mnt_ud_trace(ParArgs* rec);

}  // namespace mnt

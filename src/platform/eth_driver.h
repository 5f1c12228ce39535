// The Ethernet driver's private requests (0x89F0 + n on a packet socket with an interface
// request naming "eth0"): the thread-name table, the revision text, the time difference;
// the VLAN tag and the DSP's memory windows. In-process tables here.
// The 32-byte interface request keeps its layout; its data-block address field cannot hold a
// host pointer, so the data block is passed apart.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform {

inline constexpr unsigned long kEthPrivThreadNames = 0x89FA;
inline constexpr unsigned long kEthPrivTimeDifference = 0x89F9;
// VLAN tag of the port named in the request ("eth0" or "wan0"): the tag control word in host
// order at ifreq bytes 16-19; the reset carries 0.
inline constexpr unsigned long kEthPrivSetVlan = 0x89F1;
inline constexpr unsigned long kEthPrivResetVlan = 0x89F2;
// Where the DSP's memory windows lie: ifreq byte 16 the kind, bytes 21-24 the answer's length
// (at least 8, most significant byte first); the answer, in the data block: the window's
// physical address and its length, least significant byte first. Journaled. The windows are
// board.conf's dsp_memory_window / dsp_memory_window_length and dsp_smi_window /
// dsp_smi_window_length (defaults below).
inline constexpr unsigned long kEthPrivDspWindow = 0x89FB;
inline constexpr std::uint8_t kDspWindowMemory = 0;
inline constexpr std::uint8_t kDspWindowSmi = 1;
inline constexpr std::uint32_t kDspMemoryWindowDefault = 0x20000000;
inline constexpr std::uint32_t kDspMemoryWindowLengthDefault = 0x100000;
inline constexpr std::uint32_t kDspSmiWindowDefault = 0x20800000;
inline constexpr std::uint32_t kDspSmiWindowLengthDefault = 0x8000;

// Opens the packet socket the request is made on: a descriptor, or -1.
int eth_request_socket();
void eth_request_socket_close(int fd);
// The request itself: 0, or -1 with errno. For the thread-name request the data block is
// read and (for command 2) written back, and ifreq bytes 21-24 get the returned length.
int eth_private_request(int fd, unsigned long request, std::span<std::uint8_t, 32> ifreq,
                        std::span<std::uint8_t> data);

// What the driver holds, for tests and the simulation's own diagnostics.
std::vector<std::string> eth_thread_names();  // registration order
std::string eth_revision_text();
std::int32_t eth_time_difference();
// The tag word last set on a port, 0 when none.
std::uint32_t eth_vlan_tag(const std::string& iface);

}  // namespace platform

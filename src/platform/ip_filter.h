// The IP-filter driver /dev/devNetc: the kernel module that relays RTP and RTCP between the
// DSP's channel addresses and UDP ports of the board. Here it records what the board declares
// and allocates (every request journaled) and relays nothing.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace platform {

// Request numbers the board uses.
inline constexpr int kIpFilterDeclareRanges = 0;
inline constexpr int kIpFilterAllocRelay = 1;
inline constexpr std::size_t kIpFilterRangeBlockSize = 28;
inline constexpr std::size_t kIpFilterRelayBlockSize = 23;
inline constexpr unsigned kIpFilterMaxRanges = 2;

struct IpFilterRange {
    std::uint32_t address = 0;  // host order
    std::uint16_t first = 0, last = 0;
};
struct IpFilterRelay {
    int socket = -1;
    bool rtcp = false;
    std::uint32_t address = 0;  // host order
    std::uint16_t port = 0;
    std::array<std::uint8_t, 6> mac{};
};

// open("/dev/devNetc", O_RDWR | O_NONBLOCK): a descriptor, or -1.
int ip_filter_open();
// ioctl(fd, request, block): 0, or -1 with errno (EBADF, EINVAL for a short or bad block,
// ENOTTY for a request the simulation does not take).
int ip_filter_request(int fd, int request, std::span<const std::uint8_t> block);
int ip_filter_close(int fd);

// Request 17, the driver's trace dump: a block of the trace number and the text's room
// (kIpFilterTraceText) going in, the text's length coming back (32 bits each, host order),
// then the text. Trace 0 lists the declared ranges and the relays; any other number is
// refused with EINVAL. 0, or -1 with errno.
inline constexpr int kIpFilterTraceDump = 17;
inline constexpr std::size_t kIpFilterTraceText = 12288;
inline constexpr std::size_t kIpFilterTraceBlockSize = 12300;
int ip_filter_trace(int fd, std::span<std::uint8_t> block);

// What the driver holds now: the last declared ranges and every relay allocated since.
std::vector<IpFilterRange> ip_filter_ranges();
std::vector<IpFilterRelay> ip_filter_relays();
void ip_filter_reset();

}  // namespace platform

// The IP-filter driver /dev/devNetc: the kernel module that relays RTP and RTCP between the
// DSP's channel addresses and UDP ports of the board. Here it records what the board declares
// and allocates (every request journaled) and relays nothing.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace platform {

// Request numbers the board uses (the set-up); the further requests below serve operations
// that nothing in the board calls.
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

// Requests 3 and 4: add and remove a multicast relay. Block (little-endian): 0 socket (u32);
// 4 element length (u32: 12 to add, 0 to remove); the element: 8 group address (u32, a
// multicast address), 12 group port (u16), 14 zero (u16), 16 the board's address (u32); then
// 20 the board's port (u16), 22 MAC length 6 (u8), 23 the MAC. A relay is one socket, group,
// group port, board address and board port: channels of one group share a socket.
inline constexpr int kIpFilterAddMulticast = 3;
inline constexpr int kIpFilterRemoveMulticast = 4;
inline constexpr std::size_t kIpFilterMulticastBlockSize = 29;
inline constexpr std::uint32_t kIpFilterMulticastElement = 12;
// Requests 5 and 6: add and delete the peer of an allocated relay. Block: 0 the relay's socket
// (u32); 4 16 for RTCP, 0 for RTP (u32); 8 near end {u32 address, u16 port, u16 0, MAC, u16 0};
// 24 far end, the same layout; 40 direction (u32: 1 the DSP's side, 2 the remote side).
// One peer per socket and direction; a delete names the socket and direction.
inline constexpr int kIpFilterAddPeer = 5;
inline constexpr int kIpFilterDeletePeer = 6;
inline constexpr std::size_t kIpFilterPeerBlockSize = 44;
inline constexpr std::uint32_t kIpFilterDirectionDsp = 1;
inline constexpr std::uint32_t kIpFilterDirectionRemote = 2;
// Request 101: a channel's IPsec security associations. Block: 0 DSP channel 0..7 (u32);
// 4 receive SPI, 8 transmit SPI (u32 each, 256 or more: the lower ones are reserved);
// 12 local address, 16 remote address (u32, host order). A channel's new pair replaces its old.
inline constexpr int kIpFilterIpsec = 101;
inline constexpr std::size_t kIpFilterIpsecBlockSize = 20;
inline constexpr std::uint32_t kIpFilterIpsecChannels = 8;
inline constexpr std::uint32_t kIpFilterMinSpi = 256;

struct IpFilterEnd {
    std::uint32_t address = 0;  // host order
    std::uint16_t port = 0;
    std::array<std::uint8_t, 6> mac{};
};
struct IpFilterMulticast {
    int socket = -1;
    std::uint32_t group = 0;  // host order
    std::uint16_t group_port = 0;
    IpFilterEnd board;
};
struct IpFilterPeer {
    int socket = -1;
    bool rtcp = false;
    std::uint32_t direction = 0;
    IpFilterEnd near, far;
};
struct IpFilterIpsec {
    std::uint32_t channel = 0;
    std::uint32_t spi_rx = 0, spi_tx = 0;
    std::uint32_t local = 0, remote = 0;
};

// open("/dev/devNetc", O_RDWR | O_NONBLOCK): a descriptor, or -1.
int ip_filter_open();
// ioctl(fd, request, block) for requests 0, 1, 3, 4, 5, 6 and 101: 0, or -1 with errno (EBADF,
// EINVAL for a short or bad block, ENOENT for a relay, peer or multicast relay the driver does
// not hold, EEXIST for one it holds already, ENOTTY for any other request).
int ip_filter_request(int fd, int request, std::span<const std::uint8_t> block);
int ip_filter_close(int fd);

// Request 100, the driver's cipher service: the block is rewritten with the result. Block:
// 0 direction (u32: 17 encrypt, 18 decrypt); 4 kind (u32: 1 DES, 2 triple DES, 3 AES-128,
// 4 AES-192, 5 AES-256, all CBC without padding); 8 data length (u32, a positive multiple of
// the cipher's block, at most kIpFilterCipherMaxData); 12 the key (32 bytes of room: 8, 24,
// 16, 24 or 32 used by kind); 44 the 8-byte initial vector (AES: followed by 8 zero bytes);
// 52 the data, replaced by the result. 0, or -1 with errno (EINVAL for a bad block). The key
// is never journaled.
inline constexpr int kIpFilterCipher = 100;
inline constexpr std::uint32_t kIpFilterEncrypt = 17;
inline constexpr std::uint32_t kIpFilterDecrypt = 18;
inline constexpr std::size_t kIpFilterCipherKeyRoom = 32;
inline constexpr std::size_t kIpFilterCipherIv = 8;
inline constexpr std::size_t kIpFilterCipherHeader = 52;
inline constexpr std::size_t kIpFilterCipherMaxData = 1472;
// The key length of a kind (1..5), 0 for any other.
std::size_t ip_filter_cipher_key_length(std::uint32_t kind);
int ip_filter_cipher(int fd, std::span<std::uint8_t> block);

// Request 17, the driver's trace dump: a block of the trace number and the text's room
// (kIpFilterTraceText) going in, the text's length coming back (32 bits each, host order),
// then the text. Trace 0 lists the declared ranges and the relays, then the multicast relays,
// peers and security associations when there are any; any other number is refused with
// EINVAL. 0, or -1 with errno.
inline constexpr int kIpFilterTraceDump = 17;
inline constexpr std::size_t kIpFilterTraceText = 12288;
inline constexpr std::size_t kIpFilterTraceBlockSize = 12300;
int ip_filter_trace(int fd, std::span<std::uint8_t> block);

// What the driver holds now: the last declared ranges and every relay allocated since.
std::vector<IpFilterRange> ip_filter_ranges();
std::vector<IpFilterRelay> ip_filter_relays();
std::vector<IpFilterMulticast> ip_filter_multicast();
std::vector<IpFilterPeer> ip_filter_peers();
std::vector<IpFilterIpsec> ip_filter_ipsec();
void ip_filter_reset();

}  // namespace platform

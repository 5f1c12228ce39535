// The device's identity and TDM set-up: the TDM bus set-up, the Ethernet header of the
// packets the DSP sends and its own IP address, each one request on the supervisory channel
// (the Ethernet header also on one connection), and the byte layouts in which an application
// keeps the TDM and IP address blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vapi/command_builders.h"
#include "vapi/device_manager.h"
#include "vapi/gtl_message.h"

namespace vapi {

inline constexpr unsigned kMaxTdmBuses = 4;
inline constexpr std::size_t kTdmHeaderSize = 4;      // bus mode, bus count
inline constexpr std::size_t kTdmBusEntrySize = 20;   // as the application's tables hold it
inline constexpr std::size_t kTdmFrameOffset = 10;    // of the frame value inside an entry
inline constexpr std::size_t kIpAddrInfoSize = 48;
inline constexpr std::size_t kIpServiceOffset = 44;   // the two IP service option bytes

// The caller's device IP address block.
struct IpAddrInfo {
    std::uint8_t count;  // addresses used, 1 to 10
    std::uint8_t mode;   // 0 single address, 1 address list
    std::uint32_t addresses[kMaxIpAddresses];  // as the DSP takes them (the board's in network order)
    std::uint8_t service_a;  // bit 0 used
    std::uint8_t service_b;  // bits 0-1 used
};

inline constexpr std::uint8_t kIpModeNone = 0;
inline constexpr std::uint8_t kIpModeIp = 1;
inline constexpr std::uint8_t kIpModeAlternate = 2;
inline constexpr std::uint8_t kAddressModeList = 1;
inline constexpr std::uint8_t kAddressModeSingle = 2;

// The TDM block in its byte layout: the header, then bus_count entries of 20 bytes (bus id,
// options 1-8, a spare byte, the frame value, options 9 and 10, the two 12-bit values, two
// spare bytes), 16-bit fields little-endian. Decoding refuses a bus count above 4 or above
// what the bytes hold.
std::vector<std::uint8_t> encode_tdm_params(const TdmParams& params);
std::optional<TdmParams> decode_tdm_params(std::span<const std::uint8_t> bytes);
// The IP address block in its 48-byte layout: count, mode, two spare bytes, ten addresses in
// memory order, the two service options at 44 and 45, two spare bytes.
std::array<std::uint8_t, kIpAddrInfoSize> encode_ip_addr_info(const IpAddrInfo& info);
std::optional<IpAddrInfo> decode_ip_addr_info(std::span<const std::uint8_t> bytes);

}  // namespace vapi

// The handlers of the three requests.
int VCORE_SetTDMParams(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_SetEthMac(vapi::ChannelRecord* channel, GtlMsg* msg);
int VCORE_SetDeviceIPAddr(vapi::ChannelRecord* channel, GtlMsg* msg);

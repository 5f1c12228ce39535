// How a message of a device on a host-order interface (PCI, POS) travels on the simulated
// DSP transport, which this machine has in place of those buses: in the records of the
// encapsulation socket (24-byte address, 1,508-byte buffers), marked by a frame kind of its
// own, the message's bytes as they stand, cut into parts of at most eleven buffers. Shared by
// the library's adapter and the DSP emulator, which stands in for the devices.
//   address 8-11 the message's length | 12-13 part number | 14-17 device id |
//   18 interface type | 19 message flags | 20-21 frame kind | 22-23 channel id
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/bytes.h"
#include "platform/dsp_socket.h"

namespace vapi {

inline constexpr std::uint16_t kFrameKindHostOrder = 0x0010;
inline constexpr std::size_t kHostOrderPartBytes = platform::kDspMaxBuffers * platform::kDspBufferSize;
inline constexpr std::size_t kHostOrderMaxMessage = 65536;

struct HostOrderFrame {
    std::uint32_t length = 0;  // of the whole message
    std::uint16_t part = 0;
    std::uint32_t device_id = 0;
    std::uint8_t interface_type = 0;
    std::uint8_t flags = 0;
    std::uint16_t channel_id = 0;
};

inline std::array<std::uint8_t, platform::kDspAddressSize> encode_host_order_address(const HostOrderFrame& f) {
    std::array<std::uint8_t, platform::kDspAddressSize> a{};
    bytes::put_le16(a, 0, static_cast<std::uint16_t>(platform::kDspFamily));
    bytes::put_be16(a, 2, platform::kDspProtocol);
    bytes::put_le32(a, 8, f.length);
    bytes::put_le16(a, 12, f.part);
    bytes::put_le32(a, 14, f.device_id);
    a[18] = f.interface_type;
    a[19] = f.flags;
    bytes::put_le16(a, 20, kFrameKindHostOrder);
    bytes::put_le16(a, 22, f.channel_id);
    return a;
}

inline HostOrderFrame decode_host_order_address(std::span<const std::uint8_t, platform::kDspAddressSize> a) {
    HostOrderFrame f;
    f.length = bytes::get_le32(a, 8);
    f.part = bytes::get_le16(a, 12);
    f.device_id = bytes::get_le32(a, 14);
    f.interface_type = a[18];
    f.flags = a[19];
    f.channel_id = bytes::get_le16(a, 22);
    return f;
}

inline bool is_host_order_address(std::span<const std::uint8_t, platform::kDspAddressSize> a) {
    return bytes::get_le16(a, 20) == kFrameKindHostOrder;
}

// The bytes of a message part, and the number of buffers that carry them.
inline std::size_t host_order_part_size(std::size_t length, std::uint16_t part) {
    const std::size_t from = static_cast<std::size_t>(part) * kHostOrderPartBytes;
    if (from >= length) return 0;
    return length - from < kHostOrderPartBytes ? length - from : kHostOrderPartBytes;
}
inline unsigned host_order_buffers(std::size_t part_size) {
    const std::size_t n = (part_size + platform::kDspBufferSize - 1) / platform::kDspBufferSize;
    return static_cast<unsigned>(n == 0 ? 1 : n);
}

}  // namespace vapi

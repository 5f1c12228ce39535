// Frames from the wire: the ARP reply check and the ICMP echo reply check over any bytes,
// with the expected addresses taken from the frame itself half of the time so that the
// deeper checks (header length, ICMP fields) are reached.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <span>

#include "sys/net_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> frame(data, size);
    auto be32 = [&](std::size_t at) -> std::uint32_t {
        if (at + 4 > size) return 0;
        return (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) | (std::uint32_t{data[at + 2]} << 8) |
               data[at + 3];
    };
    sys::Mac mac{};
    for (bool same : {false, true}) {
        sys::parse_arp_reply(frame, be32(28), be32(38), same, &mac);
        sys::parse_arp_reply(frame, 0xC0A86401, 0xC0A86407, same, nullptr);
    }
    sys::EchoFields fields;
    if (size >= 12) {
        std::copy_n(data, 6, fields.src_mac.begin());
        std::copy_n(data + 6, 6, fields.dst_mac.begin());
    }
    fields.dst_ip = be32(26);
    for (std::uint16_t seq : {std::uint16_t{0}, std::uint16_t{1}}) {
        fields.sequence = seq;
        sys::is_echo_reply(frame, fields);
    }
    return 0;
}

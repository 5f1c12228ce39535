// Link packets and the queue messages that carry their payloads come from the call server:
// checking, decoding and re-building must never read outside the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "link/packet_codec.h"
#include "link/typed_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cslink;
    static const LinkIntegrity k = default_link_integrity();
    std::span<const std::uint8_t> in(data, size);
    // Exact-size copy, so any read past the datagram is caught.
    std::vector<std::uint8_t> dgram(in.begin(), in.end());

    const std::uint32_t sender = 0x0A010101, discovery = 0x0A010107;
    PacketCheck c = check_link_packet(dgram, sender, discovery, k);
    ptPktCmnBuildChecksum(dgram);
    ptPktCmnBuildMAC(dgram, sender, 0, k);
    mac_key_address(dgram, sender, discovery, k);
    if (c == PacketCheck::kValid) {
        PtPktHeader h = decode_header(dgram);
        std::vector<std::uint8_t> out(dgram.size());
        std::span<const std::uint8_t> payload(dgram.data() + kPtPktHeaderSize, dgram.size() - kPtPktHeaderSize);
        if (build_link_packet(out, h, payload, sender, discovery, k) != dgram.size() || out != dgram) std::abort();
    }

    // The same bytes read as a received queue message of every layout.
    MsgView d1, d2;
    std::uint32_t sub = 0, value = 0, p1 = 0, p2 = 0;
    if (ptMsgQGetParamType3(dgram, &sub, &d1, &d2) == 0) {
        volatile std::uint8_t sink = 0;
        for (auto b : d1) sink = sink ^ b;
        for (auto b : d2) sink = sink ^ b;
    }
    ptMsgQGetParamType4(dgram, &sub, &value, &d1);
    ptMsgQGetParamType1(dgram, &sub, &d1);
    ptMsgQReadParamType2(dgram, &sub, &p1, &p2);
    std::uint8_t b1[64], b2[1024];
    ptMsgQReadParamType3(dgram, &sub, b1, nullptr, b2, nullptr);
    return 0;
}

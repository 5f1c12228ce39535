// Checksum + MAC of one link packet, per packet size.
#include <benchmark/benchmark.h>

#include <vector>

#include "link/packet_codec.h"
#include "platform/bytes.h"

namespace {

// Times the two integrity values of one packet held in a single buffer. The checksum is stored at
// bytes 10 and 11 before the MAC is built from the same buffer, so their order matters. The header
// is encoded once, outside the timed loop.
void BM_ChecksumAndMac(benchmark::State& state) {
    const auto total = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> pkt(total);
    for (std::size_t i = 0; i < total; ++i) pkt[i] = static_cast<std::uint8_t>(i * 37 + 11);
    cslink::PtPktHeader h;
    h.msg_type = 0x22;
    h.flags = cslink::kPktFlagReliable;
    h.length = static_cast<std::uint16_t>(total - cslink::kPtPktHeaderSize);
    h.seq = 0x1234;
    cslink::encode_header(h, pkt);
    const cslink::LinkIntegrity k = cslink::default_link_integrity();
    for (auto _ : state) {
        std::uint16_t sum = cslink::ptPktCmnBuildChecksum(pkt);
        bytes::put_be16(pkt, 10, sum);
        std::uint16_t mac = cslink::ptPktCmnBuildMAC(pkt, 0x0A010107, 1, k);
        benchmark::DoNotOptimize(mac);
        // The byte wraps from 255 to 0, so the inputs repeat every 256 rounds.
        pkt[7]++;  // a new sequence number each round
    }
    state.SetItemsProcessed(state.iterations());
}
// Sizes include the header, so none may be smaller than kPtPktHeaderSize.
BENCHMARK(BM_ChecksumAndMac)->Arg(14)->Arg(23)->Arg(200)->Arg(1020);

}  // namespace

BENCHMARK_MAIN();

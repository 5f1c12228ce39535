// Timer insert + kill with N pending retransmission timers of one destination group.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <vector>

#include "link/link_clock.h"
#include "link/message_queue.h"
#include "link/protocol_timers.h"
#include "link/retransmit_store.h"
#include "link/typed_queue.h"
#include "platform/bytes.h"
#include "platform/ipc_keys.h"

namespace {

void on_expiry(std::uint32_t, std::uint32_t, std::uint32_t) {}

cslink::TxBufHandle stored(std::uint32_t dest, std::uint16_t seq) {
    cslink::TxBufHandle h = cslink::ptPktTxRBufReserveSpace(4);
    auto p = cslink::tx_store().packet(h);
    bytes::put_be16(p, 4, 4);
    bytes::put_be16(p, 6, seq);
    cslink::TxBufFields f;
    f.retries_left = 4;
    f.step = 150;
    f.dest_addr = dest;
    cslink::tx_store().set_fields(h, f);
    cslink::ptPktTxRBufRegisterWithReservedSpace(h);
    return h;
}

void BM_TimerInsertKill(benchmark::State& state) {
    platform::set_ipc_key_base(0x42000000u ^ static_cast<std::uint32_t>(::getpid()));
    cslink::use_manual_link_clock({100, 0});
    cslink::ptMsgQInitialize();
    cslink::ptPktTxInitRBuf();
    cslink::ptTmrInitialize();
    const auto pending = static_cast<std::uint16_t>(state.range(0));
    constexpr std::uint32_t kDest = 0x0A010101;
    for (std::uint16_t i = 0; i < pending; ++i) {
        cslink::ptTmrRegisterDrct(300, cslink::retx_tag(i), stored(kDest, i), -1, on_expiry,
                                  cslink::kTmrModeReTxFirst, nullptr);
    }
    cslink::TxBufHandle packet = stored(kDest, 0xF000);
    for (auto _ : state) {
        int status = 0;
        std::uint32_t id = cslink::ptTmrRegisterDrct(300, cslink::retx_tag(0xF000), packet, -1, on_expiry,
                                                     cslink::kTmrModeReTxFirst, &status);
        cslink::ptTmrKillDrct(id);
        benchmark::DoNotOptimize(status);
    }
    cslink::ptTmrTerminate();
    cslink::ptMsgQTerminate();
    cslink::ptPktTxInitRBuf();
    cslink::remove_link_queues();
    cslink::use_monotonic_link_clock();
}
BENCHMARK(BM_TimerInsertKill)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();

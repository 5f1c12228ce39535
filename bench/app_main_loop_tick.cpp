// The main loop's tick: the period of one pass of the loop (watchdog pulse, a look at the
// application queue, the registration timers, the LEDs, the tick's 10 ms sleep) on an idle
// board, beside a plain reference, a thread that only sleeps 10 ms a round. Both report the
// time of one round; the difference is what a pass costs beyond its sleep.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "app/app_state.h"
#include "app/board_control.h"
#include "app/main_loop.h"
#include "dsp_bench_root.h"
#include "link/message_queue.h"
#include "link/typed_queue.h"
#include "platform/ipc_keys.h"
#include "sys/app_services.h"

namespace {

constexpr unsigned kTickMs = 10;

void sleep_10ms() {
    timespec ts{0, static_cast<long>(kTickMs) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void BM_PlainTenMillisecondSleep(benchmark::State& state) {
    for (auto _ : state) sleep_10ms();
}

void BM_MainLoopPass(benchmark::State& state) {
    const std::filesystem::path root = bench::scratch_board_root();
    if (root.empty()) {
        state.SkipWithError("no scratch board root");
        return;
    }
    platform::set_ipc_key_base(0x43000000u ^ static_cast<std::uint32_t>(::getpid()));
    cslink::remove_link_queues();
    cslink::ptMsgQInitialize();
    AppServices s{};
    s.msleep = app::app_msleep;
    install_app_services(s);
    g_main_msgq_id[cslink::APP_MAIN] = cslink::ptMsgQOpen(cslink::APP_MAIN, cslink::kMsgQModeRecvNoWait, 0);
    g_main_msgq_id[cslink::PROT_TX] = cslink::ptMsgQOpen(cslink::PROT_TX, cslink::kMsgQModeSendNoWait, 0);
    for (auto _ : state) app::main_loop_pass();
    state.counters["tick_ms"] = app::tick_ms();
    install_app_services(AppServices{});
    cslink::ptMsgQTerminate();
    cslink::remove_link_queues();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

BENCHMARK(BM_PlainTenMillisecondSleep)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MainLoopPass)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

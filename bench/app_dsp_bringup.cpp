// The board's DSP bring-up against the in-process DSP emulator answering at once: time from
// the start of the bring-up (library start, device open, 52 device commands, TDM, identity
// and the 64 RTP relays) to the emulator's receipt of the last bring-up command, median of
// 20 runs; beside it the plain floor, the same library start and device open followed by 52
// device pass-throughs of one row and nothing else.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/dsp_bringup.h"
#include "app/dsp_glue.h"
#include "app/pass_through.h"
#include "app/rtp_relay.h"
#include "bench/board_bench_side.h"
#include "dsp/dsp_emulator.h"
#include "platform/dsp_socket.h"
#include "platform/ip_filter.h"
#include "platform/root.h"
#include "sys/app_services.h"
#include "vapi/device_manager.h"
#include "vapi/vapi.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 20;
constexpr int kDeviceCommands = 52;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool wait_last(sim::DspEmulator& emu) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        const auto cmds = emu.commands();
        if (!cmds.empty() && cmds.back().function_code == 0x9332) return true;
    }
    return false;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/bench-bringup-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::filesystem::path dir(tmpl);
    std::filesystem::create_directories(dir / "sim");
    platform::set_root(dir);
    g_local_ip = 0x0764A8C0;  // 192.168.100.7 as stored
    std::vector<double> bringup, floor;
    for (int run = 0; run < kRuns; ++run) {
        sim::DspEmulator emu(platform::dsp_socket_path());
        std::string error;
        if (!emu.start(&error)) return 1;
        const auto t0 = Clock::now();
        tdm_Init_Highway_Control_Register();
        Vapi_Init_Dev();
        if (!wait_last(emu)) return 2;
        bringup.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        bench::tidy_dsp_side();
        emu.clear_commands();

        const auto t1 = Clock::now();
        VAPI_Init();
        VAPI_OpenDevice(0, nullptr);
        for (int i = 0; i < kDeviceCommands; ++i) Set_PassThru_Cmd_Device(app::rows::kFirstBringUp);
        floor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
        bench::tidy_dsp_side();
        emu.stop();
    }
    std::printf("bring-up to its last command: %.2f ms (median of %d)\n", median(bringup), kRuns);
    std::printf("reference, library start, open and %d bare device commands: %.2f ms\n", kDeviceCommands, median(floor));
    std::filesystem::remove_all(dir);
    return 0;
}

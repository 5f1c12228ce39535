// Eight channels playing music on hold against the in-process DSP emulator's playout model
// (8,000 bytes/s per channel, a 480-byte buffer), in two arms of one run:
//   load:0  the reference: the machine as it is;
//   load:1  beside one busy process per core (forked here at nice 0, SCHED_OTHER, and killed
//           by their pids at the arm's end).
// Each arm brings the board's DSP side up afresh on a new emulator, so its figures are its
// own: the emulator's playout gaps (goal 0 in both arms when real-time scheduling is granted)
// and the frame intervals at the DSP, worst channel. The board's threads are set up as the
// board sets them up: the main thread at nice 19 before the DSP bring-up, the feeders
// SCHED_FIFO 3. The emulator stands for the DSP's hardware and runs SCHED_FIFO above them.
// Counters rt_granted (the host gave this process SCHED_FIFO) and rt_threads (threads of the
// process at a real-time policy while playing); without real-time scheduling the loaded arm
// makes no claim (its label says so). A table of the process's threads (policy, priority,
// nice) goes to standard error once, from the first arm.
//
//   VMBOARD_BENCH_SECONDS  seconds each arm plays (default 20)
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/dsp_bringup.h"
#include "app/dsp_glue.h"
#include "app/main_loop.h"
#include "app/pass_through.h"
#include "app/record_writer.h"
#include "app/rtp_relay.h"
#include "app/voice_connect.h"
#include "bench/board_bench_side.h"
#include "bench/dsp_bench_root.h"
#include "platform/dsp_socket.h"
#include "platform/ip_filter.h"
#include "platform/provision.h"
#include "tests/platform/host_realtime.h"
#include "vapi/app_hooks.h"
#include "vapi/device_manager.h"
#include "vapi/vapi.h"
#include "vsf/play_record.h"
#include "vsf/voice_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kChannels = 8;
constexpr int kEmulatorPriority = 10;  // above the feeders' 3: the DSP is not scheduled by the host
constexpr std::uint8_t kTypeGreeting = 0;

std::chrono::seconds arm_seconds() {
    const char* env = std::getenv("VMBOARD_BENCH_SECONDS");
    return std::chrono::seconds(env ? std::max(2, std::atoi(env)) : 20);
}

// Sets the calling thread's policy; false when the host refuses it.
bool set_own_policy(int policy, int priority) {
    sched_param p{};
    p.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), policy, &p) == 0;
}

// One thread of this process as /proc shows it.
struct TaskSched {
    int tid = 0;
    std::string name;
    int policy = 0, rt_priority = 0, nice = 0;
};

std::vector<TaskSched> tasks() {
    std::vector<TaskSched> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        TaskSched t;
        t.tid = std::atoi(stat.c_str());
        t.name = stat.substr(open + 1, close - open - 1);
        // Fields from 3 (the state) on: nice is 19, rt_priority 40, policy 41.
        std::istringstream fields(stat.substr(close + 2));
        std::string f;
        for (int i = 3; i <= 41 && fields >> f; ++i) {
            if (i == 19) t.nice = std::atoi(f.c_str());
            if (i == 40) t.rt_priority = std::atoi(f.c_str());
            if (i == 41) t.policy = std::atoi(f.c_str());
        }
        out.push_back(t);
    }
    return out;
}

const char* policy_name(int p) {
    switch (p) {
        case SCHED_OTHER: return "OTHER";
        case SCHED_FIFO: return "FIFO";
        case SCHED_RR: return "RR";
        case SCHED_BATCH: return "BATCH";
        case SCHED_IDLE: return "IDLE";
        default: return "?";
    }
}

void print_tasks(const std::vector<TaskSched>& ts) {
    std::fprintf(stderr, "threads while eight channels play:\n%8s %-16s %-6s %4s %5s\n", "tid", "name", "policy", "prio",
                 "nice");
    for (const auto& t : ts)
        std::fprintf(stderr, "%8d %-16s %-6s %4d %5d\n", t.tid, t.name.c_str(), policy_name(t.policy), t.rt_priority,
                     t.nice);
}

// One busy process per core at the host's ordinary priority, killed by their pids.
class BusyLoad {
public:
    explicit BusyLoad(unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                // Ordinary priority whatever the bench runs at, and gone with the bench.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                sched_param p{};
                ::sched_setscheduler(0, SCHED_OTHER, &p);
                ::setpriority(PRIO_PROCESS, 0, 0);
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyLoad() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    std::size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

bool g_rt_granted = false;
bool g_tasks_printed = false;

void BM_EightPlays(benchmark::State& state) {
    const bool loaded = state.range(0) != 0;
    const auto run = arm_seconds();
    sim::PlayoutStats worst{};
    std::uint64_t gaps = 0, frames = 0;
    std::size_t busy = 0, rt_threads = 0;
    for (auto _ : state) {
        sim::DspEmulator emu(platform::dsp_socket_path());
        // The emulator's thread takes the policy of the thread that starts it.
        const bool emu_rt = g_rt_granted && set_own_policy(SCHED_FIFO, kEmulatorPriority);
        const bool started = bench::start_emulator(emu);
        if (emu_rt) set_own_policy(SCHED_OTHER, 0);
        if (!started) {
            state.SkipWithError("the DSP emulator did not start");
            return;
        }
        emu.set_keep_log(false);
        emu.set_keep_played(false);
        Vapi_Init_Dev();
        if (!bVapiInitialized_g) {
            state.SkipWithError("the DSP bring-up failed");
            emu.stop();
            return;
        }
        install_vapi_app_hooks({app_mm_fcdRxHandle, app_mm_fcdHandleAck, app_mm_fcdMemFull, nullptr});
        vsf::install_voice_engine();
        vsf::reset_channel_records();
        for (int ch = 0; ch < kChannels; ++ch) jw_connect_voice(ch);
        const auto dsp_channels = emu.allocated_channels();
        {
            BusyLoad load(loaded ? std::max(1u, std::thread::hardware_concurrency()) : 0u);
            busy = load.size();
            for (int ch = 0; ch < kChannels; ++ch)
                moh_play_start(ch, bench::call_server_command(167, {kTypeGreeting, 0, static_cast<std::uint8_t>(ch + 1), 1}));
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const auto ts = tasks();
            rt_threads = static_cast<std::size_t>(
                std::count_if(ts.begin(), ts.end(), [](const TaskSched& t) { return t.policy == SCHED_FIFO || t.policy == SCHED_RR; }));
            if (!g_tasks_printed) {
                print_tasks(ts);
                g_tasks_printed = true;
            }
            std::this_thread::sleep_for(run - std::chrono::seconds(1));
            for (int ch = 0; ch < kChannels; ++ch)
                play_stop(ch, bench::call_server_command(164, {kTypeGreeting, 0, static_cast<std::uint8_t>(ch + 1)}));
        }
        for (std::uint16_t d : dsp_channels) {
            const auto s = emu.playout_stats(d);
            gaps += s.gaps;
            frames += s.frames;
            worst.interval_p50_ms = std::max(worst.interval_p50_ms, s.interval_p50_ms);
            worst.interval_p99_ms = std::max(worst.interval_p99_ms, s.interval_p99_ms);
            worst.interval_max_ms = std::max(worst.interval_max_ms, s.interval_max_ms);
        }
        for (int ch = 0; ch < kChannels; ++ch) jw_disconnect_voice(ch);
        bench::tidy_dsp_side();
        emu.stop();
    }
    state.counters["gaps"] = static_cast<double>(gaps);
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["p50_ms"] = worst.interval_p50_ms;
    state.counters["p99_ms"] = worst.interval_p99_ms;
    state.counters["worst_ms"] = worst.interval_max_ms;
    state.counters["busy"] = static_cast<double>(busy);
    state.counters["rt_granted"] = g_rt_granted ? 1 : 0;
    state.counters["rt_threads"] = static_cast<double>(rt_threads);
    if (loaded && !g_rt_granted) state.SetLabel("no real-time scheduling: no claim");
}

BENCHMARK(BM_EightPlays)->ArgName("load")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const std::filesystem::path dir = bench::scratch_board_root();
    if (dir.empty()) return 1;
    std::string error;
    if (!platform::provision_root(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::vector<std::uint8_t> music(8000 * 5);
    for (std::size_t i = 0; i < music.size(); ++i) music[i] = static_cast<std::uint8_t>(i * 7);
    for (int ch = 0; ch < kChannels; ++ch) {
        const std::string name = "/mnt/nand1/stg/1_" + std::to_string(ch + 1) + ".sys";
        std::ofstream(platform::map_path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(music.data()), static_cast<std::streamsize>(music.size()));
    }
    g_rt_granted = testing_support::realtime_granted();
    g_oboard_type = 1;
    // As the board starts: the main thread at the lowest priority before any thread is made.
    set_priority();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}

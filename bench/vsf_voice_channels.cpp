// The voice path at full load, against the in-process DSP emulator with its playout model
// (8,000 bytes/s per channel, a 480-byte buffer):
// 1. eight channels play music on hold (the feeders, SCHED_FIFO 3 where allowed) for
//    VMBOARD_BENCH_SECONDS (default 600): the emulator's playout gaps (goal 0) and frame
//    intervals, the process CPU per channel and the RSS before and after; beside it eight
//    plain threads that each sleep to 20 ms absolute deadlines for the same time (the host's
//    own cadence, no DSP and no files);
// 2. eight channels record a caller for a quarter of that time: frames the DSP sent and
//    frames in the message files (lost, goal 0).
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/board_control.h"
#include "app/channels.h"
#include "app/dsp_bringup.h"
#include "app/dsp_glue.h"
#include "app/pass_through.h"
#include "app/playback_feeder.h"
#include "app/record_writer.h"
#include "app/voice_channel.h"
#include "app/voice_connect.h"
#include "bench/board_bench_side.h"
#include "bench/dsp_bench_root.h"
#include "platform/dsp_socket.h"
#include "platform/provision.h"
#include "vapi/app_hooks.h"
#include "vapi/vapi.h"
#include "vsf/play_record.h"
#include "vsf/voice_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using app::kChannels;

// Reads the whole process, emulator included, in kB; -1 when the line is missing.
long rss_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// User plus system time of the whole process, so the emulator's threads count as well as the
// board's. Callers use differences between two readings.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Intervals {
    double p50 = 0, p99 = 0, max = 0;
};
// Works on its own copy, so the caller's order is kept. An empty input gives zeros; 400 samples
// give elements 200 and 396 and the last.
Intervals summarise(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[v.size() * 99 / 100], v.back()};
}

// Eight threads at a 20 ms cadence to absolute deadlines.
Intervals reference(std::chrono::seconds run, double* cpu_per_channel) {
    // One vector per thread, sized before the threads start, so the appends need no lock.
    std::vector<std::vector<double>> got(kChannels);
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int c = 0; c < kChannels; ++c) {
        pool.emplace_back([&, c] {
            timespec next{};
            // Deadlines are counted on from this one reading and not from each wake, so a late
            // wake does not shift the ones after it.
            clock_gettime(CLOCK_MONOTONIC, &next);
            auto last = Clock::now();
            while (Clock::now() - t0 < run) {
                next.tv_nsec += 20'000'000;
                // Carries into the seconds, since clock_nanosleep refuses a tv_nsec of a full
                // second or more: 990,000,000 + 20,000,000 becomes 10,000,000 and one second more.
                // One subtraction is enough for a 20 ms step.
                if (next.tv_nsec >= 1'000'000'000) {
                    next.tv_nsec -= 1'000'000'000;
                    ++next.tv_sec;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
                const auto now = Clock::now();
                // This is the gap between wakes, not the lateness: a wake 3 ms late followed by
                // one on time gives 23 ms, then 17 ms.
                got[c].push_back(std::chrono::duration<double, std::milli>(now - last).count());
                last = now;
            }
        });
    }
    for (auto& t : pool) t.join();
    *cpu_per_channel = (cpu_seconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count() / kChannels;
    // Pooled over the threads, while the playing figures in main take the worst channel.
    std::vector<double> all;
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    return summarise(all);
}

}  // namespace

int main() {
    const char* env = std::getenv("VMBOARD_BENCH_SECONDS");
    // The minimum of 4 keeps the recording time, run / 4 in whole seconds, at 1 s or more. Text
    // that is not a number reads as 0 and so becomes 4.
    const std::chrono::seconds run(env ? std::max(4, std::atoi(env)) : 600);
    const std::filesystem::path dir = bench::scratch_board_root();
    if (dir.empty()) return 1;
    std::string error;
    if (!platform::provision_root(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    sim::DspEmulator emu(platform::dsp_socket_path());
    if (!bench::start_emulator(emu)) return 1;
    // The emulator shares this process, so a kept log or kept audio would grow with the run and
    // show up in the RSS.
    emu.set_keep_log(false);
    emu.set_keep_played(false);
    g_oboard_type = 1;
    Vapi_Init_Dev();
    // The bring-up's outcome is read from this flag.
    if (!bVapiInitialized_g) return 1;
    install_vapi_app_hooks({app_mm_fcdRxHandle, app_mm_fcdHandleAck, app_mm_fcdMemFull, nullptr});
    vsf::install_voice_engine();
    vsf::reset_channel_records();
    // Started before the baselines below, so the cost of starting it is not charged to the plays.
    if (RecordThreadStart() != 0) return 1;

    // 1. Eight plays.
    std::vector<std::uint8_t> music(8000 * 5);
    // The 40,000 bytes last 5 s at 8,000 bytes/s, far less than the default run, so the file has
    // to be played again and again.
    for (std::size_t i = 0; i < music.size(); ++i) music[i] = static_cast<std::uint8_t>(i * 7);
    for (int ch = 0; ch < kChannels; ++ch) {
        // Files 1_1.sys to 1_8.sys match the ch + 1 in the play command. The temporary stream
        // closes at the end of its statement, so the file is complete before a play starts.
        const std::string name = "/mnt/nand1/stg/1_" + std::to_string(ch + 1) + ".sys";
        std::ofstream(platform::map_path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(music.data()), static_cast<std::streamsize>(music.size()));
        jw_connect_voice(ch);
    }
    // The playout figures are kept under the emulator's own channel numbers, not ch, so the list
    // is taken once the eight are connected.
    const auto dsp_channels = emu.allocated_channels();
    const long rss_before = rss_kb();
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    for (int ch = 0; ch < kChannels; ++ch)
        moh_play_start(ch, bench::call_server_command(167, {0, 0, static_cast<std::uint8_t>(ch + 1), 1}));
    std::this_thread::sleep_for(run);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // Share of one core per channel: 24 CPU seconds in 600 s over 8 channels give 0.005, printed
    // as 0.50%. It divides by the measured time, which includes starting the plays.
    const double cpu_play = (cpu_seconds() - cpu0) / wall / kChannels;
    // Read before the stops, so it shows the memory with the plays still set up.
    const long rss_after = rss_kb();
    for (int ch = 0; ch < kChannels; ++ch) play_stop(ch, bench::call_server_command(164, {0, 0, static_cast<std::uint8_t>(ch + 1)}));
    std::uint64_t gaps = 0, frames = 0;
    double p50 = 0, p99 = 0, worst = 0;
    for (std::uint16_t d : dsp_channels) {
        const auto s = emu.playout_stats(d);
        gaps += s.gaps;
        frames += s.frames;
        // Each figure takes its own maximum, so the three may come from different channels.
        p50 = std::max(p50, s.interval_p50_ms);
        p99 = std::max(p99, s.interval_p99_ms);
        worst = std::max(worst, s.interval_max_ms);
    }
    double cpu_ref = 0;
    // Runs for the same time again, after the plays have stopped, so the two do not disturb each
    // other. The default lasts 600 + 600 + 150 s in all.
    const Intervals r = reference(run, &cpu_ref);
    std::printf("%-46s %8s %10s %8s %8s %8s %10s\n", "8 channels playing", "gaps", "frames", "p50 ms", "p99 ms", "max ms",
                "CPU/chan");
    std::printf("%-46s %8llu %10llu %8.1f %8.1f %8.1f %9.2f%%\n", "feeders + DSP playout (worst channel)",
                static_cast<unsigned long long>(gaps), static_cast<unsigned long long>(frames), p50, p99, worst,
                cpu_play * 100);
    std::printf("%-46s %8s %10s %8.1f %8.1f %8.1f %9.2f%%\n", "reference: sleep to 20 ms deadlines", "-", "-", r.p50,
                r.p99, r.max, cpu_ref * 100);
    std::printf("RSS %ld KB before the plays, %ld KB after %lld s\n", rss_before, rss_after,
                static_cast<long long>(run.count()));

    // 2. Eight recordings.
    for (int ch = 0; ch < kChannels; ++ch) {
        // Each channel is connected afresh, which may change its DSP channel, so the loops below
        // ask for the list again and do not reuse dsp_channels.
        jw_disconnect_voice(ch);
        jw_connect_voice(ch);
    }
    const auto rec_run = run / 4;
    // A frame of 160 bytes is 20 ms, so 50 a second. For 150 s this makes 7,600 frames, 100 more
    // than needed, so the source outlasts the recording by 2 s.
    const std::size_t source_frames = static_cast<std::size_t>(rec_run.count()) * 50 + 100;
    for (std::uint16_t d : emu.allocated_channels())
        emu.set_record_source(d, std::vector<std::uint8_t>(source_frames * 160, 0x5A), 160);
    for (int ch = 0; ch < kChannels; ++ch) record_start(ch, bench::call_server_command(161, {1, 0, static_cast<std::uint8_t>(ch + 1)}));
    std::this_thread::sleep_for(rec_run);
    std::vector<std::string> files;
    // Copied into strings before record_stop, so later changes to the channel records cannot alter
    // the names.
    for (int ch = 0; ch < kChannels; ++ch) files.emplace_back(vsf_chan[ch].fname);
    std::uint64_t dsp_frames_before_stop = 0;
    for (std::uint16_t d : emu.allocated_channels()) dsp_frames_before_stop += emu.record_frames_sent(d);
    for (int ch = 0; ch < kChannels; ++ch) record_stop(ch, bench::call_server_command(162, {1, 0, static_cast<std::uint8_t>(ch + 1)}));
    std::uint64_t sent = 0, stored = 0;
    // Counted again after the stop for the table, so it may include frames sent while stopping.
    // The loss is worked out from the earlier count.
    for (std::uint16_t d : emu.allocated_channels()) sent += emu.record_frames_sent(d);
    for (const auto& f : files) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(platform::map_path(f), ec);
        // The first 132 bytes are not counted and a partial frame is dropped: 1,732 bytes give 10
        // frames. A missing file adds nothing, so its frames show up as lost.
        if (!ec && size > 132) stored += (size - 132) / 160;
    }
    // Frames still in flight when the stop came are neither lost nor stored: count the
    // shortfall against what the DSP had sent before the stop.
    const long long lost = static_cast<long long>(dsp_frames_before_stop) - static_cast<long long>(stored);
    std::printf("%-46s %12s %12s %8s\n", "8 channels recording", "DSP sent", "in files", "lost");
    // Frames written after the earlier count can make stored the larger: 7,500 sent and 7,503
    // stored give -3, which is shown as 0.
    std::printf("%-46s %12llu %12llu %8lld\n", "record writer", static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(stored), lost > 0 ? lost : 0);

    // The record thread stops before the library closes, and the emulator goes after both.
    app::record_thread_stop();
    VAPI_Close();
    emu.stop();
    std::filesystem::remove_all(dir);
    return 0;
}

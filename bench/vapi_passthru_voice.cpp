// The voice road through the library, against the in-process DSP emulator:
// 1. eight threads, one per channel, each making blocking 180-byte SYNCEOF (0x9403)
//    pass-throughs for 10 s, as the playback feeders do (one is needed every 10 ms): calls/s
//    per channel, p50/p99 latency and the RSS before and after; beside it the same 180-byte
//    command round trip over a plain SOCK_SEQPACKET echo per thread;
// 2. 100,000 recorded-speech SYNCEOF frames from the emulator through the socket and the
//    event path into a counting hook; beside it the same records read straight off a
//    socket pair.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/dsp_bench_root.h"
#include "dsp/dsp_emulator.h"
#include "platform/dsp_socket.h"
#include "platform/root.h"
#include "vapi/app_hooks.h"
#include "vapi/defaults.h"
#include "vapi/device_manager.h"
#include "vapi/request_engine.h"
#include "vapi/vapi.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kChannels = 8;
constexpr auto kRun = std::chrono::seconds(10);
constexpr std::size_t kFrameCommand = 180;
constexpr int kSpeechFrames = 100000;

// Resident memory in kB, or -1 when no VmRSS line is found. substr(6) drops the label, and stol
// skips the blanks and stops at the unit.
long rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

struct Figures {
    double calls_per_s_per_channel;
    double p50_us;
    double p99_us;
};

// Sorts the caller's vector in place and needs at least one sample, since it indexes without a
// check. With 1,000 samples p50 is element 500 and p99 element 990. The rate is divided by the
// channels, the percentiles are over the pooled samples.
Figures summarise(std::vector<double>& lat, Clock::duration wall, int channels) {
    std::sort(lat.begin(), lat.end());
    const double secs = std::chrono::duration<double>(wall).count();
    return {lat.size() / secs / channels, lat[lat.size() / 2], lat[lat.size() * 99 / 100]};
}

Figures run_passthru() {
    // Sized before the threads start and never resized while they run. Each thread appends to its
    // own inner vector, so no lock is needed.
    std::vector<std::vector<double>> lat(kChannels);
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int c = 0; c < kChannels; ++c) {
        pool.emplace_back([&, c] {
            std::vector<std::uint8_t> row(kFrameCommand, 0);
            // The length, 180, fits in one byte. Bytes 4 and 5 hold 0x9403 with the low byte
            // first.
            row[0] = kFrameCommand;
            row[3] = 2;
            row[4] = 0x03;
            row[5] = 0x94;
            GtlMsg m{};
            m.flags = 3;
            // The message points into this thread's own row, which outlives the loop, so one
            // message serves all its calls.
            m.fifo = row.data();
            m.data_length = m.length = kFrameCommand;
            // The time is checked only between calls, so the last call may end after the 10 s. The
            // wall time is taken after the joins and covers that overrun.
            while (Clock::now() - t0 < kRun) {
                const auto start = Clock::now();
                // Uses connection ids 1 to 8, the ones main gives the channels. A failure aborts
                // the process, so a failed call never counts as a latency sample.
                if (VAPI_PassThru(static_cast<std::uint32_t>(c + 1), 0, &m, nullptr, nullptr, nullptr) != 0) std::abort();
                lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        });
    }
    for (auto& t : pool) t.join();
    const auto wall = Clock::now() - t0;
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    return summarise(all, wall, kChannels);
}

// Gives each client thread its own socket pair and echo thread, so the clients share no queue. The
// echo side has no count to run to, because the clients stop by time, and it loops until recv
// reports the end.
Figures run_echo_reference() {
    std::vector<std::vector<double>> lat(kChannels);
    std::vector<std::array<int, 2>> pairs(kChannels);
    std::vector<std::thread> echoes;
    for (auto& p : pairs) {
        socketpair(AF_UNIX, SOCK_SEQPACKET, 0, p.data());
        echoes.emplace_back([fd = p[1]] {
            std::vector<std::uint8_t> b(platform::kDspRecordHeader + platform::kDspBufferSize);
            for (;;) {
                const ssize_t n = recv(fd, b.data(), b.size(), 0);
                if (n <= 0) return;
                send(fd, b.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
        });
    }
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int c = 0; c < kChannels; ++c) {
        pool.emplace_back([&, c] {
            std::vector<std::uint8_t> b(platform::kDspRecordHeader + platform::kDspBufferSize, 1);
            while (Clock::now() - t0 < kRun) {
                const auto start = Clock::now();
                send(pairs[c][0], b.data(), b.size(), MSG_NOSIGNAL);
                recv(pairs[c][0], b.data(), b.size(), 0);
                lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        });
    }
    for (auto& t : pool) t.join();
    const auto wall = Clock::now() - t0;
    // Shutdown wakes the echo threads blocked in recv, which then return 0 and end. The
    // descriptors are closed only after the joins, so a number cannot be reused under a running
    // thread.
    for (auto& p : pairs) shutdown(p[0], SHUT_RDWR);
    for (auto& e : echoes) e.join();
    for (auto& p : pairs) {
        close(p[0]);
        close(p[1]);
    }
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    return summarise(all, wall, kChannels);
}

// Relaxed order is enough because the counter publishes no other data: the waiting loop needs only
// the number.
std::atomic<int> g_frames{0};
int count_frame(std::uint32_t, GtlMsg*) {
    g_frames.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Resets the counter, deals the frames to channels 0 to 7 in turn and waits for the hook to have
// seen them. The rate covers feeding and draining together.
double run_speech(sim::DspEmulator& emu) {
    const std::vector<std::uint8_t> payload(160, 0x55);
    g_frames = 0;
    const auto t0 = Clock::now();
    std::thread feeder([&] {
        for (int i = 0; i < kSpeechFrames; ++i) {
            // Paced by the board's reading: the emulator's sends fail while its queue is full.
            while (!emu.send_speech(static_cast<std::uint16_t>(i % kChannels), payload)) std::this_thread::yield();
        }
    });
    // The feeder ends only when the emulator has accepted all 100,000 frames. The 60 s limit below
    // counts from t0 but does not bound this join.
    feeder.join();
    while (g_frames.load() < kSpeechFrames && Clock::now() - t0 < std::chrono::seconds(60)) std::this_thread::yield();
    // Uses the frames really counted, so a run that hits the time limit reports a lower rate and
    // does not pretend to be complete.
    return g_frames.load() / std::chrono::duration<double>(Clock::now() - t0).count();
}

// One way only, with no replies. The socket blocks the sender while its queue is full, which does
// the pacing that the retry loop does in run_speech.
double run_speech_reference() {
    int p[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, p);
    std::atomic<int> got{0};
    std::thread reader([&] {
        // A SEQPACKET recv returns one record at a time, so counting calls counts records.
        std::vector<std::uint8_t> b(platform::kDspMaxRecord + 1);
        while (recv(p[1], b.data(), b.size(), 0) > 0) got.fetch_add(1, std::memory_order_relaxed);
    });
    const auto t0 = Clock::now();
    std::vector<std::uint8_t> rec(platform::kDspRecordHeader + platform::kDspBufferSize, 2);
    for (int i = 0; i < kSpeechFrames; ++i) send(p[0], rec.data(), rec.size(), MSG_NOSIGNAL);
    while (got.load() < kSpeechFrames) std::this_thread::yield();
    const double rate = kSpeechFrames / std::chrono::duration<double>(Clock::now() - t0).count();
    // Sent only after the count is reached. It makes the reader's blocked recv return 0 so that
    // the join can finish.
    shutdown(p[0], SHUT_RDWR);
    reader.join();
    close(p[0]);
    close(p[1]);
    return rate;
}

}  // namespace

int main() {
    const std::filesystem::path dir = bench::scratch_board_root();
    if (dir.empty()) return 1;
    sim::DspEmulator emu(platform::dsp_socket_path());
    if (!bench::start_emulator(emu)) return 1;
    // Installed before VAPI_Init, so the counting hook is in place before the first speech frame.
    install_vapi_app_hooks({count_frame, nullptr, nullptr, nullptr});
    if (VAPI_Init() != 0 || VAPI_OpenDevice(0, nullptr) != 0) return 1;
    vapi::DeviceRecord* dev = DMGR_GetDevice(0);
    for (int c = 0; c < kChannels; ++c) {
        vapi::ChannelRecord t{};
        // Channel c goes under connection id c + 1. The pass-through calls therefore name 1 to 8
        // while the speech frames name 0 to 7 for the same eight channels.
        t.connection_id = static_cast<std::uint32_t>(c + 1);
        t.type = vapi::kChannelTypeVoip;
        // Each channel gets its own heap copy of the VoIP defaults, so its record does not point
        // at the shared global block.
        auto* block = static_cast<vapi::VoipDefaults*>(std::malloc(sizeof(vapi::VoipDefaults)));
        std::memcpy(block, &stVoipDefaultParams_g, sizeof *block);
        t.parameters = block;
        if (VCORE_InitChannel(dev, static_cast<std::uint16_t>(c), &t) == nullptr) return 1;
    }
    // The emulator lives in this process, so a log it kept would grow the RSS measured next.
    emu.set_keep_log(false);
    const long rss_before = rss_kb();
    const Figures a = run_passthru();
    // The latency vectors were in this process too, and the allocator may keep their pages, so
    // growth here is not the library's alone.
    const long rss_after = rss_kb();
    const Figures r = run_echo_reference();
    std::printf("%-44s %14s %10s %10s\n", "8 channels, blocking 180-byte 0x9403, 10 s", "calls/s/chan", "p50 us", "p99 us");
    std::printf("%-44s %14.0f %10.1f %10.1f\n", "VAPI_PassThru + emulator", a.calls_per_s_per_channel, a.p50_us, a.p99_us);
    std::printf("%-44s %14.0f %10.1f %10.1f\n", "reference: seqpacket echo", r.calls_per_s_per_channel, r.p50_us, r.p99_us);
    std::printf("%-44s %14s\n", "a feeder needs", "100 (10 ms)");
    std::printf("RSS before %ld kB, after %ld kB\n", rss_before, rss_after);
    const double speech = run_speech(emu);
    const double speech_ref = run_speech_reference();
    std::printf("%-44s %14s\n", "100k recorded SYNCEOF frames", "frames/s");
    std::printf("%-44s %14.0f\n", "socket + event path + counting hook", speech);
    std::printf("%-44s %14.0f\n", "reference: seqpacket records read", speech_ref);
    // g_frames still holds the speech run's count, as the reference has its own counter. A number
    // below 100,000 means the wait ran out.
    std::printf("frames counted %d of %d\n", g_frames.load(), kSpeechFrames);
    // The library closes while the emulator is still there to talk to. The hooks are emptied after
    // both have stopped.
    VAPI_Close();
    emu.stop();
    install_vapi_app_hooks({});
    std::filesystem::remove_all(dir);
    return 0;
}

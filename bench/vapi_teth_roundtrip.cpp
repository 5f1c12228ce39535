// Round trip of one command through the Ethernet adapter (GTL_Write -> encapsulation socket
// -> in-process DSP emulator -> TETH_RcvThread -> read callback), 1 and 8 threads, beside a
// plain reference: the same 1,508-byte record echoed over a SOCK_SEQPACKET pair.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/dsp_bench_root.h"
#include "dsp/dsp_emulator.h"
#include "platform/dsp_socket.h"
#include "platform/root.h"
#include "vapi/gtl_message.h"
#include "vapi/transport.h"
#include "vapi/ut_log.h"

namespace {

using Clock = std::chrono::steady_clock;
// Per thread, so the eight-thread pass makes 32,000 calls.
constexpr int kCallsPerThread = 4000;

// The answers one thread waits for. A count is kept, not a flag, so an answer that comes before
// the wait begins is still seen. mu guards answers.
struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    unsigned answers = 0;
};
// Global because the read callback is given no context pointer. run_teth indexes it by thread
// number without a check, so a thread count above 8 would need a larger array.
std::array<Slot, 8> g_slots;

// The channel id leads back to the sender's slot, because each thread sends with its own number as
// the channel. The lock is released before the notify, so the woken thread does not run into a
// held mutex.
int on_read(std::uint32_t, GtlMsg* m) {
    Slot& s = g_slots[m->channel_id % g_slots.size()];
    {
        std::lock_guard<std::mutex> hold(s.mu);
        ++s.answers;
    }
    s.cv.notify_one();
    return 0;
}

struct Figures {
    double calls_per_s;
    double p50_us;
    double p99_us;
};

// Sorts in place and needs at least one sample. For 4,000 samples p50 is element 2,000 and p99
// element 3,960. The rate is for the threads together, not per thread.
Figures summarise(std::vector<double>& lat, Clock::duration wall) {
    std::sort(lat.begin(), lat.end());
    const double secs = std::chrono::duration<double>(wall).count();
    return {lat.size() / secs, lat[lat.size() / 2], lat[lat.size() * 99 / 100]};
}

// Each thread has one command outstanding at a time: it writes, sleeps on its slot until the
// callback counts the answer, then records the time. That makes the rate a measure of latency as
// well as of parallel work.
Figures run_teth(int threads) {
    std::vector<std::vector<double>> lat(threads);
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            Slot& s = g_slots[t];
            unsigned seen;
            {
                std::lock_guard<std::mutex> hold(s.mu);
                // The slots live on between passes: slot 0 already holds 4,000 answers when the
                // eight-thread pass starts. Starting from 0 would let the first wait return before
                // its answer.
                seen = s.answers;
            }
            std::array<std::uint8_t, 12> data{};
            for (int i = 0; i < kCallsPerThread; ++i) {
                GtlMsg m{};
                m.fifo = data.data();
                VCORE_SetupCmdMsg(&m, static_cast<std::uint16_t>(t), vapi::kClassChannel, vapi::kTypeCommand, 0x8001, 10);
                // Runs through 1 to 255 and never 0: i = 254 gives 255 and i = 255 gives 1 again.
                data[1] = static_cast<std::uint8_t>(1 + i % 255);
                const auto start = Clock::now();
                if (GTL_Write(0, &m) != 0) std::abort();
                std::unique_lock<std::mutex> hold(s.mu);
                // The predicate is tested before sleeping, so an answer that beat the lock returns
                // at once. After 5 s without one the process aborts, since a lost answer has no
                // latency to record.
                if (!s.cv.wait_for(hold, std::chrono::seconds(5), [&] { return s.answers > seen; })) std::abort();
                seen = s.answers;
                lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        });
    }
    for (auto& th : pool) th.join();
    const auto wall = Clock::now() - t0;
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    return summarise(all, wall);
}

// Makes the same number of calls per thread as run_teth, with a socket pair and an echo thread for
// each, so the two rows compare like with like.
Figures run_reference(int threads) {
    std::vector<std::vector<double>> lat(threads);
    std::atomic<bool> stop{false};
    std::vector<std::array<int, 2>> pairs(threads);
    std::vector<std::thread> echoes;
    for (auto& p : pairs) {
        socketpair(AF_UNIX, SOCK_SEQPACKET, 0, p.data());
        echoes.emplace_back([&stop, fd = p[1]] {
            std::vector<std::uint8_t> b(platform::kDspRecordHeader + platform::kDspBufferSize);
            while (!stop) {
                const ssize_t n = recv(fd, b.data(), b.size(), 0);
                if (n <= 0) return;
                send(fd, b.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
        });
    }
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::vector<std::uint8_t> b(platform::kDspRecordHeader + platform::kDspBufferSize, 1);
            for (int i = 0; i < kCallsPerThread; ++i) {
                const auto start = Clock::now();
                send(pairs[t][0], b.data(), b.size(), MSG_NOSIGNAL);
                recv(pairs[t][0], b.data(), b.size(), 0);
                lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        });
    }
    for (auto& th : pool) th.join();
    const auto wall = Clock::now() - t0;
    // The flag alone cannot wake a thread blocked in recv, so the shutdown that follows is what
    // ends it. Closing waits until the echo threads are joined.
    stop = true;
    for (auto& p : pairs) shutdown(p[0], SHUT_RDWR);
    for (auto& e : echoes) e.join();
    for (auto& p : pairs) {
        close(p[0]);
        close(p[1]);
    }
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    return summarise(all, wall);
}

}  // namespace

int main() {
    const std::filesystem::path dir = bench::scratch_board_root();
    if (dir.empty()) return 1;
    sim::DspEmulator emu(platform::dsp_socket_path());
    if (!bench::start_emulator(emu)) return 1;
    UT_InitLog();
    // on_read is handed over at GTL_Init, before the first write, so no answer can come without a
    // callback.
    if (GTL_Init(on_read) != 0 || GTL_Open(0) != 0) return 1;
    std::printf("%-32s %8s %12s %10s %10s\n", "round trip of one command", "threads", "calls/s", "p50 us", "p99 us");
    for (int threads : {1, 8}) {
        const Figures a = run_teth(threads);
        // run_teth has joined its threads, and each had its last answer, so no command of this
        // pass is still waiting here.
        emu.clear_commands();
        const Figures r = run_reference(threads);
        std::printf("%-32s %8d %12.0f %10.1f %10.1f\n", "TETH + emulator", threads, a.calls_per_s, a.p50_us, a.p99_us);
        std::printf("%-32s %8d %12.0f %10.1f %10.1f\n", "reference: seqpacket echo", threads, r.calls_per_s, r.p50_us,
                    r.p99_us);
    }
    // Taken down in the reverse order of the start: the adapter first, then its log, then the
    // emulator, and the scratch directory last.
    GTL_Shutdown();
    UT_CloseLog();
    emu.stop();
    std::filesystem::remove_all(dir);
    return 0;
}

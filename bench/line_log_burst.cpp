// Log burst through the whole console path: eight threads call mt_printf with 80-byte texts
// while a pump (the line monitor's pass: print, pause 1 ms after printing or 5 ms idle, input)
// moves print line 0 to a pty whose far end is drained. Reports what reached the terminal,
// what was cut or dropped, how long the terminal took to receive it all, and the pump's CPU
// while idle.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc_keys.h"
#include "sys/line/line_driver.h"
#include "sys/line/line_multiplexer.h"
#include "sys/logger.h"
#include "tests/line/pty_harness.h"

namespace {

// Both benchmarks build the same chain afresh for each round: a Console on a pty, a Drain thread
// reading the pty's master end, and a Pump thread driving line output and input. The Console is
// declared first and so destroyed last, after both threads have been joined. CPU time is read from
// the calling thread's own clock, so the Pump takes both readings inside its loop function and
// publishes the difference only when the loop ends. Results are therefore read after stop().
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The line monitor's pass without its TCP listener.
class Pump {
public:
    Pump() : thread_([this] { run(); }) {}
    ~Pump() { stop(); }
    void stop() {
        // May be called twice: the benchmarks stop the pump themselves and the destructor does so
        // again, when the thread is no longer joinable.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    double cpu_seconds() const { return cpu_.load(); }

private:
    void run() {
        const double start = thread_cpu_seconds();
        while (!stop_) {
            const int printed = LI_PrintAll();
            LI_PutCharAll();
            // An idle pass sleeps 5 ms, so an idle pump makes at most about 200 passes a second.
            usleep(printed ? 1000 : 5000);
        }
        cpu_ = thread_cpu_seconds() - start;
    }
    std::atomic<bool> stop_{false};
    std::atomic<double> cpu_{0};
    // Declared last because members are initialised in this order: the thread may touch both
    // atomics as soon as it starts.
    std::thread thread_;
};

// Counts what the terminal received, each CR LF counted as the LF the board wrote.
class Drain {
public:
    explicit Drain(int master) : master_(master), thread_([this] { run(); }) {}
    ~Drain() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long bytes() const { return bytes_.load(); }

private:
    void run() {
        char buf[16384];
        // Kept across reads, so a CR at the end of one read still pairs with an LF at the start of
        // the next.
        bool held_cr = false;
        long n_out = 0;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            // The 10 ms limit lets the loop notice stop_ even when the terminal stays silent.
            if (poll(&p, 1, 10) <= 0) continue;
            const ssize_t n = ::read(master_, buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i) {
                // For "a", CR, LF the count goes 1, 2, then back to 1 and up to 2, so the pair
                // adds one byte.
                if (held_cr && buf[i] == '\n') --n_out;
                held_cr = buf[i] == '\r';
                ++n_out;
            }
            bytes_ = n_out;
        }
    }
    int master_;
    std::atomic<bool> stop_{false};
    std::atomic<long> bytes_{0};
    std::thread thread_;
};

struct Console {
    test::PtyHarness pty;
    Console() {
        platform::set_ipc_key_base(test::ipc_base_for_this_process());
        line::set_console_device(pty.slave_path());
        COMM_Initialize();
        LI_PrnInitialize();
        LI_InpInitialize();
        LI_OpenPrint(0, 0, 16384, 1);
        LI_OpenInput(0, 0, 1024, 1);
    }
    ~Console() {
        line::close_all_lines();
        line::comm_shutdown();
    }
};

void BM_LogBurst(benchmark::State& state) {
    constexpr int kThreads = 8, kLines = 10000;
    long whole = 0, cut = 0, dropped = 0, queued = 0;
    double drain_ms = 0, burst_ms = 0;
    for (auto _ : state) {
        Console console;
        Drain drain(console.pty.master_fd());
        Pump pump;
        std::atomic<long> w{0}, c{0}, d{0}, q{0};
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) {
                    // The text is always 80 bytes: "T" and one digit, a space, 5 digits, a space,
                    // 69 digits and CR LF make 2+1+5+1+69+2. A return of 80 thus means the whole
                    // text was taken.
                    const int n = mt_printf("T%d %05d %069d\r\n", t, i, 0);
                    q += n;
                    if (n == 80) ++w;
                    else if (n > 0) ++c;
                    else ++d;
                }
            });
        }
        for (auto& th : writers) th.join();
        const auto t1 = std::chrono::steady_clock::now();
        // The writers are joined, so q is final here. The wait ends after 60 s at the latest, and
        // a shortfall shows as delivered_bytes below queued_bytes.
        test::wait_for([&] { return drain.bytes() >= q.load(); }, std::chrono::seconds(60));
        const auto t2 = std::chrono::steady_clock::now();
        // The pump stops first, so its last pass still has a reader at the far end of the pty.
        pump.stop();
        drain.stop();
        whole = w, cut = c, dropped = d, queued = q;
        burst_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        // Counted from t0 like burst_ms, so it includes the burst itself.
        drain_ms = std::chrono::duration<double, std::milli>(t2 - t0).count();
        state.counters["delivered_bytes"] = static_cast<double>(drain.bytes());
    }
    state.counters["queued_bytes"] = static_cast<double>(queued);
    state.counters["whole_texts"] = static_cast<double>(whole);
    state.counters["cut_texts"] = static_cast<double>(cut);
    state.counters["dropped_texts"] = static_cast<double>(dropped);
    state.counters["burst_ms"] = burst_ms;
    state.counters["drained_ms"] = drain_ms;
}
BENCHMARK(BM_LogBurst)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PumpIdleCpu(benchmark::State& state) {
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        Console console;
        Drain drain(console.pty.master_fd());
        Pump pump;
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        pump.stop();
        // Taken after stop() so that the wall time covers the pump's last pass as its CPU time
        // does.
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu = pump.cpu_seconds();
    }
    state.counters["pump_cpu_ms"] = cpu * 1000;
    // For example, 50 ms of CPU over 10 s of wall time gives 0.5 percent.
    state.counters["pump_cpu_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
}
BENCHMARK(BM_PumpIdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

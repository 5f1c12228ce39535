// G.711 law conversion over one channel buffer (16,320 bytes), reported per byte: the
// project's buffer call, its one-word functions in a loop, and a plain 256-entry table loop
// as the reference.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "sys/g711.h"

namespace {

// Compares three ways of converting the same data in both law directions. Each benchmark template
// takes its conversion function as a template argument, fills a buffer of this size, converts it
// in place round after round, so each round works on the last one's output, and passes the totals
// to per_byte().
constexpr std::size_t kChannelBuffer = 16320;

std::vector<std::uint8_t> channel_buffer() {
    std::vector<std::uint8_t> buf(kChannelBuffer);
    // 37 is odd, so every run of 256 bytes holds each byte value once; index 7 gives 259, stored
    // as 3.
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 37);
    return buf;
}

void per_byte(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    // The rate is bytes per second and the inversion turns it into seconds per byte: 16,320 bytes
    // in 1.632 µs come to 0.1 ns.
    state.counters["ns_per_byte"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <void (*Convert)(const std::uint8_t*, std::uint8_t*, std::size_t)>
void buffer_call(benchmark::State& state) {
    auto buf = channel_buffer();
    for (auto _ : state) {
        // Source and destination are the same buffer, so Convert must work in place.
        Convert(buf.data(), buf.data(), buf.size());
        benchmark::DoNotOptimize(buf.data());
        // Makes the compiler treat the buffer as read, so the stores cannot be dropped.
        benchmark::ClobberMemory();
    }
    per_byte(state, buf.size());
}

template <int (*Convert)(int)>
void word_calls(benchmark::State& state) {
    auto buf = channel_buffer();
    for (auto _ : state) {
        for (auto& b : buf) b = static_cast<std::uint8_t>(Convert(b));
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    per_byte(state, buf.size());
}

// The reference: a 256-entry table filled once, indexed in a plain loop.
template <int (*Convert)(int)>
void reference_table(benchmark::State& state) {
    std::array<std::uint8_t, 256> table{};
    // Filled before the timed loop from the same function word_calls uses, so only the lookups are
    // measured.
    for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(Convert(c));
    auto buf = channel_buffer();
    for (auto _ : state) {
        for (auto& b : buf) b = table[b];
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    per_byte(state, buf.size());
}

BENCHMARK(buffer_call<sys::convert_alaw_to_ulaw>)->Name("AtoU/buffer_call/16320");
BENCHMARK(word_calls<ConvertAtoUlaw>)->Name("AtoU/ConvertAtoUlaw_per_byte/16320");
BENCHMARK(reference_table<ConvertAtoUlaw>)->Name("AtoU/reference_table/16320");
BENCHMARK(buffer_call<sys::convert_ulaw_to_alaw>)->Name("UtoA/buffer_call/16320");
BENCHMARK(word_calls<ConvertUtoAlaw>)->Name("UtoA/ConvertUtoAlaw_per_byte/16320");
BENCHMARK(reference_table<ConvertUtoAlaw>)->Name("UtoA/reference_table/16320");

}  // namespace

BENCHMARK_MAIN();

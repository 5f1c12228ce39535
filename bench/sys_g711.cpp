// G.711 law conversion over one channel buffer (16,320 bytes), reported per byte.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sys/g711.h"

namespace {

constexpr std::size_t kChannelBuffer = 16320;

template <int (*Convert)(int)>
void convert_buffer(benchmark::State& state) {
    std::vector<std::uint8_t> buf(kChannelBuffer);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 37);
    for (auto _ : state) {
        for (auto& b : buf) b = static_cast<std::uint8_t>(Convert(b));
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
    state.counters["ns_per_byte"] = benchmark::Counter(
        static_cast<double>(state.iterations() * buf.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(convert_buffer<ConvertAtoUlaw>)->Name("ConvertAtoUlaw/16320");
BENCHMARK(convert_buffer<ConvertUtoAlaw>)->Name("ConvertUtoAlaw/16320");

}  // namespace

BENCHMARK_MAIN();

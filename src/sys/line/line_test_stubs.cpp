#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sys/line/remote_lines.h"

namespace {

std::atomic<int> g_test_calls{0};
std::atomic<int> g_testA_calls{0};
std::atomic<int> g_testB_calls{0};

[[noreturn]] void fill_forever() {
    static constexpr std::uint8_t kPattern[3] = {0x11, 0x22, 0x33};
    // Volatile: the writes are the loop's side effect, so it is a real endless loop.
    volatile std::uint8_t area[48];
    for (;;)
        for (std::size_t i = 0; i < sizeof area; ++i) area[i] = kPattern[i % 3];
}

int count_call(std::atomic<int>& calls) {
    const int n = ++calls;
    if (n == kLineTestStubHangCall) fill_forever();
    return n;
}

}  // namespace

int lm_test() { return count_call(g_test_calls); }
int lm_testA() { return count_call(g_testA_calls); }
int lm_testB(int) { return count_call(g_testB_calls); }

// The console's 10 ms tick clock: time-outs of the line editor and of the remote line
// dialogues. It reads the board's monotonic clock (platform/mono_clock.h), so a setting of
// the wall clock never cuts a time-out short and tests step it by hand.
#pragma once

#include <cstdint>

// Ticks of 10 ms; wraps at 32 bits.
std::int32_t lm_gettimeby10ms();
// 1 when more than span ticks have passed since start, else 0. The difference is taken
// unsigned, so it holds across the wrap.
int lm_CheckTimeOut(std::int32_t start, std::uint32_t span);

namespace line {

// True once ms (in whole ticks, rounded up) have passed since start.
bool ms_passed(std::int32_t start, int ms);
// The pause after the given count of wrong words in a row (1 and up): base_ms, twice the last
// with each further one, at most max_ms.
int growing_pause_ms(int failures, int base_ms, int max_ms);

}  // namespace line

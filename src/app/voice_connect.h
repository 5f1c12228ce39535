// Voice connect and disconnect: the channel's DSP connection on its TDM time slot, the channel
// settings every connection gets, the release of everything a channel holds, and the
// time-slot attribute command. Main thread, apart from the console's channel dump.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

// The channel's DSP connection id: the channel number while connected, -1 while it has none.
extern std::atomic<std::int32_t> g_uiConId[8];

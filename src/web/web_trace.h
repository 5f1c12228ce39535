// The web trace switch and its gate. The console's "tr http" sets the switch.
#pragma once

#include <atomic>
#include <cstdint>

#include "sys/logger.h"

extern std::atomic<std::uint8_t> tr3_Flag;  // atomic: the console sets it, the web threads read it

// Prints through the logger only while the web trace is on.
#define web_trace(...)                       \
    do {                                     \
        if (tr3_Flag) mt_printf(__VA_ARGS__); \
    } while (0)

// The web trace switch and its gate. The console's "tr http" sets the switch.
#pragma once

#include <cstdint>

#include "sys/logger.h"

extern volatile std::uint8_t tr3_Flag;

// Prints through the logger only while the web trace is on.
#define web_trace(...)                       \
    do {                                     \
        if (tr3_Flag) mt_printf(__VA_ARGS__); \
    } while (0)

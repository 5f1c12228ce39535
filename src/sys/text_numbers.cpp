/*
 * Converts decimal strings and single hexadecimal digits to numbers, without locale or sign
 * handling.
 */
#include "sys/text_numbers.h"

#include "sys/logger.h"

namespace {
constexpr int kMaxDigits = 255;
}

std::uint32_t char2num(const char* text) {
    if (text == nullptr) return 0;
    std::uint32_t value = 0;
    for (int i = 0; i < kMaxDigits && text[i] != 0; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            mt_printf(" invalid message number\r\n\r\n");
            return 0;
        }
        // "80" goes 8, then 8 * 10 + 0 = 80. Unsigned arithmetic wraps silently: "4294967297"
        // gives 1.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

std::uint16_t deximalToHex(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint16_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<std::uint16_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<std::uint16_t>(c - 'a' + 10);
    return 65535;
}

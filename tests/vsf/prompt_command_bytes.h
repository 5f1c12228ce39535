// Command 160 as the call server sends it, from its code byte: the length field, the prompt
// number, the parameter bytes and the set byte last.
#pragma once

#include <cstdint>
#include <vector>

namespace vsf_test {

// declared: the length field when a test wants another than the bytes that follow it.
inline std::vector<std::uint8_t> prompt_command(std::uint16_t prompt, const std::vector<std::uint8_t>& params,
                                                std::uint8_t set, int declared = -1) {
    const int length = declared >= 0 ? declared : static_cast<int>(params.size()) + 3;
    std::vector<std::uint8_t> c = {160, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                                   static_cast<std::uint8_t>(prompt >> 8), static_cast<std::uint8_t>(prompt)};
    for (std::uint8_t b : params) c.push_back(b);  // not insert: GCC 12 warns on it here
    c.push_back(set);
    return c;
}

}  // namespace vsf_test

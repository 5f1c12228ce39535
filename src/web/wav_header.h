// The 58-byte WAV header in front of every voice file the board exports.
#pragma once

#include <cstdint>

// Writes the header for data_length audio bytes into out (58 bytes): G.711 mu-law when the
// nation code is 0x1FFF, else A-law.
void make_voice_wav_header(std::uint8_t* out, std::uint32_t data_length, std::uint16_t nation);

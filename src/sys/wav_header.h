// The 58-byte WAV header in front of every voice file the board exports: the web server's
// downloads, the mail attachment and the USB backup write it, the greeting import reads it,
// and the DSP emulator's playout files carry it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t kVoiceWavHeaderSize = 58;

// Writes the header for data_length audio bytes into out (at least 58 bytes): G.711 mu-law
// when the nation code is 0x1FFF, else A-law. The audio itself is not converted: the tag names
// the law the board records in for that nation.
void make_voice_wav_header(std::span<std::uint8_t> out, std::uint32_t data_length, std::uint16_t nation);
// The same header with the law named directly: G.711 mu-law (format 7) or A-law (6).
void make_g711_wav_header(std::span<std::uint8_t> out, std::uint32_t data_length, bool mu_law);

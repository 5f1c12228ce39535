// G.711 code conversion between A-law and mu-law by the code conversion tables (no linear
// intermediate): one code word at a time, or a buffer in one call. Pure: any thread, the
// playback feeders included.
#pragma once

#include <cstddef>
#include <cstdint>

// The argument's low 8 bits are an A-law code word; returns the mu-law code word (0..255).
int ConvertAtoUlaw(int code);
// The argument's low 8 bits are a mu-law code word; returns the A-law code word (0..255).
int ConvertUtoAlaw(int code);

namespace sys {

// Converts n code words from in to out; in and out may be the same buffer.
void convert_alaw_to_ulaw(const std::uint8_t* in, std::uint8_t* out, std::size_t n);
void convert_ulaw_to_alaw(const std::uint8_t* in, std::uint8_t* out, std::size_t n);

}  // namespace sys

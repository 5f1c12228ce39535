// Explicit byte-order helpers for every wire and file layout of the board.
// Layouts are written field by field through these; no struct is cast over a buffer.
#pragma once

#include <cstddef>
#include <bit>
#include <cstdint>
#include <span>

namespace bytes {

// These helpers index the span without a bounds check, so b must reach past the field's last byte;
// decode_dsp_record, for one, tests the record's length before it reads the count.
inline void put_u8(std::span<std::uint8_t> b, std::size_t at, std::uint8_t v) { b[at] = v; }
inline std::uint8_t get_u8(std::span<const std::uint8_t> b, std::size_t at) { return b[at]; }

// Shifts work on the value, not on its storage, so the result is the same on any host: 0x889B is
// stored as 88 9B here and as 9B 88 by put_le16.
inline void put_be16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t get_be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline void put_le16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline std::uint16_t get_le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline void put_be32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}
// Each byte is widened to an unsigned 32-bit value before the shift; shifted as an int, a top byte
// of 0x80 or more would run into the sign bit.
inline std::uint32_t get_be32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}
// A DSP record's count of 11 is stored as 0B 00 00 00.
inline void put_le32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    b[at + 2] = static_cast<std::uint8_t>(v >> 16);
    b[at + 3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint32_t get_le32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) |
           (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// Host byte order, for the records of the board's own drivers (integers "in host order").
inline void put_host32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    // The choice is made at compile time, and the bytes stored are those a memcpy of v would give.
    if constexpr (std::endian::native == std::endian::little) put_le32(b, at, v); else put_be32(b, at, v);
}
inline std::uint32_t get_host32(std::span<const std::uint8_t> b, std::size_t at) {
    if constexpr (std::endian::native == std::endian::little) return get_le32(b, at);
    else return get_be32(b, at);
}

}  // namespace bytes

/*
 * Converts G.711 code words by lookup in two 256-entry tables computed at compile time. Each is
 * built from a 128-entry magnitude table plus a rule that strips the sign and inversion bits of
 * one law and applies those of the other. The single-word and buffer functions read the same
 * constant tables, so their results agree and no locking is needed.
 */
#include "sys/g711.h"

#include <array>
#include <cstdint>

namespace {

// Magnitude index of one law -> magnitude index of the other (0 = smallest magnitude).
// A-law index: code ^ 0xD5 (positive) or code ^ 0x55 (negative);
// mu-law index: 0xFF - code (positive) or 0x7F - code (negative).
constexpr std::array<std::uint8_t, 128> _a2u = {
    1,   3,   5,   7,   9,   11,  13,  15,  16,  17,  18,  19,  20,  21,  22,  23,
    24,  25,  26,  27,  28,  29,  30,  31,  32,  32,  33,  33,  34,  34,  35,  35,
    36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  48,  49,  49,
    50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  64,
    65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  79,
    80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,
    96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127,
};

// Not an exact inverse of _a2u: mu-law indexes 0 and 1 both give 0, while A-law index 0 gives 1. A
// round trip can therefore change a code word.
constexpr std::array<std::uint8_t, 128> _u2a = {
    0,   0,   1,   1,   2,   2,   3,   3,   4,   4,   5,   5,   6,   6,   7,   7,
    8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,
    24,  26,  28,  30,  32,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,
    45,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,
    63,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,
    80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,
    96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127,
};

// The rule for one code word, applied once per word to build the full tables below.
constexpr std::uint8_t a_to_u(unsigned a) {
    // Bit 7 is set in both operands and cancels, so the index stays within 0..127. Code 0xD5 has
    // index 0, which maps to 1 and gives 0xFE; its negative twin 0x55 gives 0x7E.
    if (a & 0x80u) return static_cast<std::uint8_t>(~_a2u[a ^ 0xD5u] & 0xFFu);
    return static_cast<std::uint8_t>(_a2u[a ^ 0x55u] ^ 0x7Fu);
}

constexpr std::uint8_t u_to_a(unsigned u) {
    // ~u sets the upper bits of the unsigned value, hence the mask before indexing. 0xFF and 0xFE
    // both end as 0xD5.
    if (u & 0x80u) return static_cast<std::uint8_t>(_u2a[~u & 0xFFu] ^ 0xD5u);
    return static_cast<std::uint8_t>(_u2a[u ^ 0x7Fu] ^ 0x55u);
}

template <std::uint8_t (*Rule)(unsigned)>
constexpr std::array<std::uint8_t, 256> full_table() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned c = 0; c < 256; ++c) t[c] = Rule(c);
    return t;
}

constexpr std::array<std::uint8_t, 256> kAtoU = full_table<a_to_u>();
constexpr std::array<std::uint8_t, 256> kUtoA = full_table<u_to_a>();

void convert(const std::array<std::uint8_t, 256>& table, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    // Each byte is read before its place is written, which is what allows in and out to be equal.
    // An out that starts inside in, further on, would convert some bytes twice.
    for (std::size_t i = 0; i < n; ++i) out[i] = table[in[i]];
}

}  // namespace

// The mask also accepts a sign-extended char: -43 becomes 0xD5 and yields 0xFE.
int ConvertAtoUlaw(int code) { return kAtoU[static_cast<unsigned>(code) & 0xFFu]; }

int ConvertUtoAlaw(int code) { return kUtoA[static_cast<unsigned>(code) & 0xFFu]; }

namespace sys {

void convert_alaw_to_ulaw(const std::uint8_t* in, std::uint8_t* out, std::size_t n) { convert(kAtoU, in, out, n); }

void convert_ulaw_to_alaw(const std::uint8_t* in, std::uint8_t* out, std::size_t n) { convert(kUtoA, in, out, n); }

}  // namespace sys

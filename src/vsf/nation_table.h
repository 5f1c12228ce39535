// The nation table of the prompt sets: the two-letter country code at the start of a set's
// version text gives the set's nation id (1..89, the row's position plus one), which selects
// the grammar of the spoken phrases, and the country's dialling code, which the board reports
// to the call server. Also the language name of each nation id.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vsf {

inline constexpr int kNations = 89;
inline constexpr std::uint8_t kUnknownNation = 255;
inline constexpr std::uint16_t kUnknownDiallingCode = 0xFFFF;
inline constexpr std::size_t kLanguageNameSize = 15;  // at most 14 characters and a NUL

struct NationRow {
    char code[4];                 // two letters and a NUL
    std::uint16_t dialling_code;  // packed decimal digits, most significant first, filled with 0xF
    std::uint8_t id;
};

// The dialling code "973" as 0x973F, "1" as 0x1FFF: at most four digits.
constexpr std::uint16_t pack_dialling_code(std::string_view digits) {
    std::uint16_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const unsigned nibble = i < digits.size() ? static_cast<unsigned>(digits[i] - '0') : 0xFu;
        v = static_cast<std::uint16_t>(v << 4 | nibble);
    }
    return v;
}

extern const std::array<NationRow, kNations> nation_id;
extern const char tblLang[kNations + 1][kLanguageNameSize];

// The first row whose code equals the first two characters of text; null when none does.
const NationRow* find_nation(std::string_view text);
// The language name of a nation id; "N/A" for an id outside 1..89.
const char* language_name(std::uint8_t id);

}  // namespace vsf

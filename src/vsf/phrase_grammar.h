// Pieces the phrase builders share: the capped prompt list, parameter reads that never run past
// the command, the number prompts and the character rule of dial strings.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

#include "vsf/phrases.h"

namespace vsf::phrase {

// Number prompts of the default grammar.
inline constexpr std::uint16_t kZero = 84;       // 84 + n says n for 0..20
inline constexpr std::uint16_t kTensBase = 102;  // 102 + d says the tens d = 2..9
inline constexpr std::uint16_t kHundred = 112;
inline constexpr std::uint16_t kThousand = 113;
inline constexpr std::uint16_t kMonthBase = 113;  // 113 + month 1..12 (0 says 113)
inline constexpr std::uint16_t kInvalidInput = 3;      // also a value beyond a phrase's range
inline constexpr std::uint16_t kRussianHundredsBase = 243;  // 243 + h: Russian hundreds

constexpr std::uint16_t number_prompt(unsigned n) { return static_cast<std::uint16_t>(kZero + n); }
constexpr std::uint16_t tens_prompt(unsigned d) { return static_cast<std::uint16_t>(kTensBase + d); }

// Italian fused tens-and-units (21, 28, 31, 38, ... 98) for units 1 and 8.
constexpr bool has_italian_fused(unsigned d, unsigned u) { return d >= 2 && (u == 1 || u == 8); }
constexpr std::uint16_t italian_fused(unsigned d, unsigned u) {
    return static_cast<std::uint16_t>(u == 1 ? 173 + 2 * d : 174 + 2 * d);
}

// The prompt list of one phrase; entries past kMaxPhraseEntries are dropped.
class PhraseList {
public:
    void add(unsigned prompt) {
        if (out_.prompts.size() < kMaxPhraseEntries) out_.prompts.push_back(static_cast<std::uint16_t>(prompt));
    }
    void add(std::initializer_list<unsigned> prompts) {
        for (unsigned p : prompts) add(p);
    }
    bool empty() const { return out_.prompts.empty(); }

    PhraseOutcome play(std::uint16_t number) { return finish(PhraseOutcome::Kind::kPlay, number); }
    static PhraseOutcome reject(std::uint16_t number) {
        return PhraseOutcome{PhraseOutcome::Kind::kReject, {}, number};
    }
    static PhraseOutcome end_only(std::uint16_t number) {
        return PhraseOutcome{PhraseOutcome::Kind::kEndOnly, {}, number};
    }

private:
    PhraseOutcome finish(PhraseOutcome::Kind kind, std::uint16_t number) {
        out_.kind = kind;
        out_.number = number;
        return std::move(out_);
    }
    PhraseOutcome out_;
};

// Parameter byte k, or 0 where the command holds no such byte.
inline std::uint8_t param(const PhraseArgs& a, std::size_t k) { return k < a.params.size() ? a.params[k] : 0; }
inline std::uint16_t param_be16(const PhraseArgs& a, std::size_t k) {
    return static_cast<std::uint16_t>((param(a, k) << 8) | param(a, k + 1));
}

// The parameter bytes before the set byte, cut to what the command holds.
inline std::span<const std::uint8_t> param_bytes(const PhraseArgs& a) {
    std::size_t n = a.length == 0 ? 0 : a.length - 1u;
    return a.params.first(n < a.params.size() ? n : a.params.size());
}

// Packed dial strings: two characters a byte, high nibble first; 0 is no character,
// 1..9 the digits, 10 "0", 11 "*", 12 "#", 13..15 invalid.
inline constexpr unsigned kLastCharNibble = 12;
bool dial_string_valid(std::span<const std::uint8_t> s);
// Appends the character prompts of every nibble of s by the nation's digit rule; the
// default rule serves every nation but Korean (its own "0", "*", "#") and Russian (its "0").
void add_dial_characters(PhraseList& out, std::span<const std::uint8_t> s, int nation_id);

// The count phrase of v by the nation's grammar (lead-in 19 included where the nation has it).
void vsf_count_message(PhraseList& out, std::uint16_t v, int nation_id);
// The Russian count phrase with its own adjective and noun; kind 1 for the first count.
void vsf_cis_count_message(PhraseList& out, std::uint16_t v, int kind);

// Default-grammar time and date parts, shared with the vertical date sentence.
void add_default_hour(PhraseList& out, unsigned h);
void add_default_minutes(PhraseList& out, unsigned m);
void add_default_day(PhraseList& out, unsigned day);
void add_noon_marker(PhraseList& out, unsigned h);
unsigned limit_hour(unsigned h);
unsigned limit_minute(unsigned m);
unsigned limit_month(unsigned month);

}  // namespace vsf::phrase

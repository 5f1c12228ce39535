// Phrases spoken character by character: dial strings, IP and MAC addresses.
#include <array>
#include <cstdint>
#include <initializer_list>

#include "vsf/phrase_grammar.h"
#include "vsf/phrases.h"

namespace vsf {

using namespace phrase;

namespace {

// Prompts for the three characters that vary by nation; digits 1 to 9 use the same number prompts
// under all three rules.
struct DigitRule { std::uint16_t zero, star, hash; };
constexpr DigitRule kDefaultDigits{84, 53, 56};
constexpr DigitRule kKoreanDigits{83, 238, 239};
constexpr DigitRule kRussianDigits{83, 53, 56};

// The digit 0 is coded as 10 because a zero nibble means no character, for instance in the unused
// half of a last byte.
constexpr unsigned kZeroNibble = 10, kStarNibble = 11, kHashNibble = 12;

const DigitRule& digit_rule(int n) {
    return n == nation::kKorean ? kKoreanDigits : n == nation::kRussian ? kRussianDigits : kDefaultDigits;
}

void add_character(PhraseList& out, unsigned nibble, const DigitRule& rule) {
    // Byte 0x1A gives prompts 85 and 84 by the default rule, but 85 and 83 by the Korean one.
    if (nibble == 0 || nibble > kLastCharNibble) return;
    if (nibble == kZeroNibble) out.add(rule.zero);
    else if (nibble == kStarNibble) out.add(rule.star);
    else if (nibble == kHashNibble) out.add(rule.hash);
    else out.add(number_prompt(nibble));
}

// A few prompts around the characters of a phrase.
struct Prompts {
    std::array<std::uint16_t, 3> at{};
    std::size_t count = 0;
    constexpr Prompts() = default;
    constexpr Prompts(std::initializer_list<std::uint16_t> l) {
        // A fourth prompt would index past at, which the constexpr phrases below turn into a
        // compile error.
        for (auto p : l) at[count++] = p;
    }
    void add_to(PhraseList& out) const {
        for (std::size_t i = 0; i < count; ++i) out.add(at[i]);
    }
};

// For a Korean set the Korean lists replace the others entirely: an empty one means no prompt
// there, not a fallback to the general list.
struct DialPhrase {
    bool reject_empty;
    Prompts empty, empty_korean;  // played for an empty string when it is not rejected
    bool reject_invalid;          // else the invalid-input prompt is played
    Prompts before, after, before_korean, after_korean;
};

constexpr DialPhrase kExtensionIs{true, {}, {}, true, {128}, {}, {128}, {}};
// Korean has prompt 29 after the number: bytes 12 30 give 85, 86, 87, 29, where other nations get
// 29, 85, 86, 87.
constexpr DialPhrase kFwdStn{true, {}, {}, true, {29}, {}, {}, {29}};
constexpr DialPhrase kFwdSpeed{false, {30, 83}, {50, 83, 30}, false, {30}, {}, {50}, {29}};
constexpr DialPhrase kExtendFwd{true, {}, {}, true, {209}, {}, {224, 225}, {209}};

PhraseOutcome dial_phrase(const PhraseArgs& a, const DialPhrase& f) {
    const bool korean = a.nation_id == nation::kKorean;
    const auto s = param_bytes(a);
    PhraseList out;
    // Emptiness needs its own test, because dial_string_valid accepts an empty string. One bad
    // nibble spoils the whole string: none of its characters is spoken, whether the phrase is
    // rejected or plays the invalid-input prompt.
    if (s.empty()) {
        if (f.reject_empty) return PhraseList::reject(a.prompt);
        (korean ? f.empty_korean : f.empty).add_to(out);
    } else if (!dial_string_valid(s)) {
        if (f.reject_invalid) return PhraseList::reject(a.prompt);
        out.add(kInvalidInput);
    } else {
        (korean ? f.before_korean : f.before).add_to(out);
        add_dial_characters(out, s, a.nation_id);
        (korean ? f.after_korean : f.after).add_to(out);
    }
    return out.play(a.prompt);
}

// Who called or was called: Korean sets speak the number, Russian sets only the prompt,
// other sets have no such phrase.
PhraseOutcome call_party_phrase(const PhraseArgs& a, std::uint16_t prompt) {
    PhraseList out;
    // Returns before the parameters are looked at, so an empty or invalid string still plays the
    // prompt.
    if (a.nation_id == nation::kRussian) {
        out.add(prompt);
        return out.play(a.prompt);
    }
    const auto s = param_bytes(a);
    if (a.nation_id != nation::kKorean || s.empty() || !dial_string_valid(s)) return PhraseList::reject(a.prompt);
    add_dial_characters(out, s, a.nation_id);
    out.add(prompt);
    return out.play(a.prompt);
}

constexpr std::uint16_t kOctetSeparator = 138;
constexpr std::uint16_t kChineseAddressOne = 231;
constexpr std::uint16_t kRussianByteSeparator = 45;
constexpr std::size_t kIpOctets = 4, kMacBytes = 6;

// In Chinese addresses the digit 1 has a prompt of its own; the other digits use the common number
// prompts.
std::uint16_t address_digit(unsigned digit, int n) {
    return n == nation::kChinese && digit == 1 ? kChineseAddressOne : number_prompt(digit);
}

void add_octet(PhraseList& out, unsigned o, int n) {
    // Russian hears an octet as a number, other nations as digits: 192 is 244, 111, 86 in Russian
    // and 85, 93, 86 elsewhere, apart from the Chinese 1.
    const unsigned h = o / 100, r = o % 100, d = r / 10, u = o % 10;
    if (n == nation::kRussian) {
        if (h != 0) out.add(kRussianHundredsBase + h);
        if (o == 0) out.add(83);
        else if (r >= 1 && r <= 20) out.add(number_prompt(r));
        else {
            out.add(tens_prompt(r / 10));
            if (u != 0) out.add(number_prompt(u));
        }
        return;
    }
    if (o == 0) {
        out.add(number_prompt(0));
        return;
    }
    if (h != 0) out.add(address_digit(h, n));
    // A middle zero is spoken only after a hundreds digit: 105 gives 85, 84, 89, while 5 gives
    // just 89.
    if (d != 0 || h != 0) out.add(address_digit(d, n));
    out.add(address_digit(u, n));
}

void add_mac_nibble(PhraseList& out, unsigned v, int n) {
    // The hex letters have consecutive prompts, from 139 for 10 to 144 for 15.
    if (v >= 10) out.add(129 + v);
    else if (n == nation::kRussian && v == 0) out.add(83);
    else out.add(address_digit(v, n));
}

}  // namespace

namespace phrase {

// Both halves of a byte must be at most 12, so 0x1D fails by its low nibble.
bool dial_string_valid(std::span<const std::uint8_t> s) {
    for (std::uint8_t b : s)
        if ((b >> 4) > kLastCharNibble || (b & 0x0F) > kLastCharNibble) return false;
    return true;
}

// Callers check the string with dial_string_valid first; here a nibble above 12 would be dropped
// without a sign.
void add_dial_characters(PhraseList& out, std::span<const std::uint8_t> s, int nation_id) {
    const DigitRule& rule = digit_rule(nation_id);
    for (std::uint8_t b : s) {
        add_character(out, b >> 4, rule);
        add_character(out, b & 0x0F, rule);
    }
}

}  // namespace phrase

PhraseOutcome ppt_EXTENSION_IS(const PhraseArgs& a) { return dial_phrase(a, kExtensionIs); }
PhraseOutcome ppt_FWD_STN(const PhraseArgs& a) { return dial_phrase(a, kFwdStn); }
PhraseOutcome ppt_FWD_SPEED(const PhraseArgs& a) { return dial_phrase(a, kFwdSpeed); }
PhraseOutcome ppt_EXTEND_FWD(const PhraseArgs& a) { return dial_phrase(a, kExtendFwd); }
PhraseOutcome ppt_CALL_FROM_XXXX(const PhraseArgs& a) { return call_party_phrase(a, 241); }
PhraseOutcome ppt_CALL_TO_XXXX(const PhraseArgs& a) { return call_party_phrase(a, 242); }

PhraseOutcome ppt_IP_ADDRESS(const PhraseArgs& a) {
    PhraseList out;
    out.add(62);
    // param reads 0 where the command is too short, so four octets are spoken in any case.
    for (std::size_t i = 0; i < kIpOctets; ++i) {
        add_octet(out, param(a, i), a.nation_id);
        if (i + 1 < kIpOctets) out.add(kOctetSeparator);
    }
    return out.play(a.prompt);
}

PhraseOutcome ppt_MAC_ADDRESS(const PhraseArgs& a) {
    PhraseList out;
    out.add(63);
    for (std::size_t i = 0; i < kMacBytes; ++i) {
        const unsigned b = param(a, i);
        add_mac_nibble(out, b >> 4, a.nation_id);
        add_mac_nibble(out, b & 0x0F, a.nation_id);
        // Russian gets a separator after the first five bytes, which makes 18 entries in all
        // against 13 for other nations.
        if (a.nation_id == nation::kRussian && i + 1 < kMacBytes) out.add(kRussianByteSeparator);
    }
    return out.play(a.prompt);
}

}  // namespace vsf

// Counts of messages, positions in a queue, queue counts and classes of service.
#include <cstdint>

#include "vsf/phrase_grammar.h"
#include "vsf/phrases.h"

namespace vsf {

using namespace phrase;

namespace {

// Played before the count in the default grammar; Korean and Turkish put it after the count
// instead.
constexpr std::uint16_t kCountLead = 19;
constexpr std::uint16_t kJoinOrZero = 83;  // joins thousands to tens over hundreds 0; also a zero
constexpr std::uint16_t kKoreanUnitsBase = 94;     // 94 + u: Korean units 1..9
constexpr std::uint16_t kKoreanTensBase = 159;     // 159 + d: Korean tens 10..90
constexpr std::uint16_t kDanishOne = 126;
constexpr std::uint16_t kDanishUnitsBase = 186;    // 186 + u: Danish units before the tens
constexpr std::uint16_t kItalianOne = 225;
constexpr std::uint16_t kChineseThousand = 229;
constexpr std::uint16_t kChineseHundred = 230;
constexpr std::uint16_t kOrdinalBase = 147;          // 147 + n: ordinals 1..20

// The default grammar takes the singular for a count of exactly 1; Turkish and Chinese use it for
// first and second counts of any size.
constexpr std::uint16_t kNounSingular = 129;
constexpr std::uint16_t kNounPlural = 130;
constexpr std::uint16_t kFirstCountWord = 136;
constexpr std::uint16_t kSecondCountWord = 137;
constexpr std::uint16_t kThirdCountWord = 277;
constexpr std::uint16_t kNoMessages = 135;

// Korean also uses this prompt to say position one, and gets no opening of its own.
constexpr std::uint16_t kPositionOpening = 196;
constexpr std::uint16_t kPositionClosing = 197;
constexpr std::uint16_t kRussianPositionZero = 134;

constexpr unsigned kMaxQueueCount = 200;
constexpr unsigned kMaxClassOfService = 64;

// Thousands or hundreds x (not 0) with their word.
void add_scale(PhraseList& out, unsigned x, std::uint16_t word, std::uint16_t chinese_word, int n) {
    // Korean leaves out a leading one: 1000 is just 113, while 3000 is 87, 113.
    if (n == nation::kKorean) {
        if (x != 1) out.add(number_prompt(x));
        out.add(word);
    } else if (n == nation::kChinese) {
        // In Chinese the general word takes the place of the digit one: 1000 is 113, 229 and 3000
        // is 87, 229.
        out.add(x == 1 ? word : number_prompt(x));
        out.add(chinese_word);
    } else {
        out.add({number_prompt(x), word});
    }
}

void add_korean_tens_units(PhraseList& out, unsigned d, unsigned u) {
    // Zero parts add nothing: 21 is 161, 95 and 20 is 161 alone.
    if (d != 0) out.add(kKoreanTensBase + d);
    if (u != 0) out.add(kKoreanUnitsBase + u);
}

// Tens d (not 0) and units of a non-Korean number; d = 1 is said by the teens.
void add_tens_units(PhraseList& out, unsigned d, unsigned u, int n) {
    // Round tens and teens must be settled first, because they are single prompts in all these
    // grammars and the tens prompts start at 20: 10 is 94, 30 is 105, 15 is 99.
    if (u == 0) {
        out.add(d == 1 ? number_prompt(10) : tens_prompt(d));
    } else if (d == 1) {
        out.add(number_prompt(10 + u));
    } else if (n == nation::kItalian && has_italian_fused(d, u)) {
        // One prompt covers both digits: 21 is 177 and 28 is 178.
        out.add(italian_fused(d, u));
    } else if (n == nation::kDanish) {
        // Units come before tens: 25 is 191, 104, where the default order gives 104, 89.
        out.add({kDanishUnitsBase + u, tens_prompt(d)});
    } else {
        out.add({tens_prompt(d), number_prompt(u)});
    }
}

// 0xFFFF counts as zero too, so it is never spoken as 65535.
bool is_zero_count(std::uint16_t v) { return v == 0 || v == 0xFFFF; }

// The word of a count (first or second) and its noun, after the count phrase.
void add_count_word(PhraseList& out, int n, std::uint16_t count, std::uint16_t word, bool first) {
    const bool one = count == 1;
    switch (n) {
    case nation::kKorean: out.add(word); break;
    case nation::kItalian:
        // Italian puts the word before the noun for a first count and after it for a second one.
        // The plurals of the words are prompts 223 and 224, so the word passed in serves only a
        // count of 1.
        if (first && one) out.add({word, kNounSingular});
        else if (first) out.add({223, kNounPlural});
        else if (one) out.add({kNounSingular, word});
        else out.add({kNounPlural, 224});
        break;
    // The lead closes the Turkish phrase here because vsf_count_message left it out.
    case nation::kTurkish: out.add({word, kNounSingular, kCountLead}); break;
    case nation::kChinese: out.add({232, word, kNounSingular}); break;
    default: out.add({word, one ? kNounSingular : kNounPlural}); break;
    }
}

}  // namespace

namespace phrase {

void vsf_count_message(PhraseList& out, std::uint16_t v, int n) {
    // In the default grammar 1234 splits into 1, 2, 3 and 4 and gives 19, 85, 113, 86, 112, 105,
    // 88.
    const unsigned t = v / 1000, h = (v % 1000) / 100, r = v % 100, d = r / 10, u = v % 10;
    if (n != nation::kSwedish && n != nation::kKorean && n != nation::kTurkish) out.add(kCountLead);
    if (t != 0) add_scale(out, t, kThousand, kChineseThousand, n);
    // Without hundreds, thousands are joined to the tens: 2045 gives 19, 86, 113, 83, 106, 89 by
    // default. With no tens either, as in 2005, the default grammar has no joining prompt.
    if (h != 0) add_scale(out, h, kHundred, kChineseHundred, n);
    else if (t != 0 && d != 0) out.add(kJoinOrZero);
    if (n == nation::kKorean) {
        add_korean_tens_units(out, d, u);
    } else if (d == 0 && u != 0) {
        // The special Danish and Italian ones apply when the whole count is 1; 101 ends in the
        // ordinary 85. Chinese fills the gap before a lone unit with 83, so 2005 ends in 83, 89.
        if (n == nation::kDanish && v == 1) out.add(kDanishOne);
        else if (n == nation::kItalian && v == 1) out.add(kItalianOne);
        else if (n == nation::kChinese && (t != 0 || h != 0)) out.add({kJoinOrZero, number_prompt(u)});
        else out.add(number_prompt(u));
    } else if (d != 0) {
        add_tens_units(out, d, u, n);
    }
    // The Korean lead follows the number, so it can't be added until all digits are in the list.
    if (n == nation::kKorean) out.add(kCountLead);
}

void vsf_cis_count_message(PhraseList& out, std::uint16_t v, int kind) {
    // The adjective values 1 and 2 are prompt numbers themselves, not an index into something
    // else.
    const unsigned adjective = kind == 1 ? 1 : 2;
    const unsigned word = kind == 1 ? kFirstCountWord : kSecondCountWord;
    const unsigned t = v / 1000, h = (v % 1000) / 100, r = v % 100;
    if (t != 0) out.add({number_prompt(t), kThousand});
    if (h != 0) out.add(kRussianHundredsBase + h);
    // The last spoken number picks the ending: 1 takes the singular noun, 2 to 4 take prompt 130,
    // and 0 or 5 and above take 254.
    auto tail = [&](unsigned x) {
        if (x == 0) out.add({adjective, 254});
        else if (x == 1) out.add({253, word, kNounSingular});
        else if (x <= 4) out.add({number_prompt(x), adjective, kNounPlural});
        else out.add({number_prompt(x), adjective, 254});
    };
    // Teens go to tail whole, so 12 ends in 254 like other numbers above 4. From 20 on only the
    // units decide: 22 is 104, 86, then the adjective and 130.
    if (r < 20) {
        tail(r);
    } else {
        out.add(tens_prompt(r / 10));
        tail(r % 10);
    }
}

}  // namespace phrase

namespace {

// The first or the second count with its word; a Russian second count after a first one is
// joined to it.
void add_first_or_second_count(PhraseList& out, int n, std::uint16_t count, bool first, bool after_first) {
    const std::uint16_t word = first ? kFirstCountWord : kSecondCountWord;
    if (n == nation::kRussian) {
        // vsf_cis_count_message adds neither lead nor joint, so one is put here: 45 after a first
        // count, otherwise 19. It does add the noun, which is why add_count_word isn't called for
        // Russian.
        out.add(after_first ? 45 : kCountLead);
        vsf_cis_count_message(out, count, first ? 1 : 0);
    } else if (n == nation::kSwedish) {
        // Swedish names the kind of count before the number and has no noun after it.
        out.add(word);
        vsf_count_message(out, count, n);
    } else {
        vsf_count_message(out, count, n);
        add_count_word(out, n, count, word, first);
    }
}

}  // namespace

PhraseOutcome ppt_YOU_HAVE(const PhraseArgs& a) {
    const int n = a.nation_id;
    std::uint16_t n1 = param_be16(a, 0), n2 = param_be16(a, 2);
    // Three 16-bit counts and the set byte make length 7; with another length there is no third
    // count, whatever bytes are present.
    std::uint16_t n3 = a.length == 7 ? param_be16(a, 4) : 0;
    // Once 0xFFFF is turned into 0, the tests below need to compare with 0 only.
    if (is_zero_count(n1)) n1 = 0;
    if (is_zero_count(n2)) n2 = 0;
    if (is_zero_count(n3)) n3 = 0;
    PhraseList out;
    if (n1 == 0 && n2 == 0 && n3 == 0) {
        // These four nations have no lead before the no-messages prompt.
        const bool bare = n == nation::kChinese || n == nation::kItalian || n == nation::kKorean ||
                          n == nation::kTurkish;
        if (!bare) out.add(kCountLead);
        out.add(kNoMessages);
        return out.play(a.prompt);
    }
    // Counts of 0 are left out, not spoken as zero. With n1 = 2 and n2 = 1 the default grammar
    // gives 19, 86, 136, 130 and then 19, 85, 137, 129.
    if (n1 != 0) add_first_or_second_count(out, n, n1, true, false);
    if (n2 != 0) add_first_or_second_count(out, n, n2, false, n1 != 0);
    if (n3 != 0) {
        // The third count has no order of its own per nation: the number, prompt 277 and the noun
        // follow in that order for all of them.
        vsf_count_message(out, n3, n);
        out.add({kThirdCountWord, n3 == 1 ? kNounSingular : kNounPlural});
    }
    return out.play(a.prompt);
}

bool has_position_phrase(int n) {
    // For nations outside this list ppt_YOUR_CALL_IS_NUMBER returns end_only, so a new nation
    // needs an entry here before its position grammar is reached.
    switch (n) {
    case nation::kEnglishUs: case nation::kAustralian: case nation::kChinese: case nation::kDanish:
    case nation::kHebrew: case nation::kItalian: case nation::kKorean: case nation::kNewZealand:
    case nation::kNorwegian: case nation::kSpanish: case nation::kSwedish: case nation::kTurkish:
    case nation::kEnglishUk: case nation::kRussian:
        return true;
    default:
        return false;
    }
}

namespace {

void add_russian_position(PhraseList& out, unsigned h, unsigned r) {
    // Position 125 gives 244, 104, 152: hundreds and tens as plain numbers, the units as an
    // ordinal. Position 100 is 244 alone, and 134 stands for 0 only when there are no hundreds.
    if (h != 0) out.add(kRussianHundredsBase + h);
    if (r == 0) {
        if (h == 0) out.add(kRussianPositionZero);
    } else if (r <= 20) {
        out.add(kOrdinalBase + r);
    } else {
        // The ordinal prompts end at 20: the tens are said as a number and the units as
        // their ordinal, rather than running on into prompts that say something else.
        out.add(tens_prompt(r / 10));
        if (r % 10 != 0) out.add(kOrdinalBase + r % 10);
    }
}

// Turkish round tens as ordinals: 10 and 20 among the ordinals 1..20, 30..90 of their own.
unsigned turkish_ordinal_tens(unsigned d) {
    // 10 gives 157 and 20 gives 167, while 30 to 90 give 168 to 174.
    return d == 1 ? kOrdinalBase + 10 : d == 2 ? kOrdinalBase + 20 : 165 + d;
}

void add_position_tens_units(PhraseList& out, unsigned pos, unsigned h, unsigned d, unsigned u, int n) {
    const unsigned r = 10 * d + u;
    if (n == nation::kKorean) {
        // The special first place is tested against the whole position, so 101 still ends in the
        // plain Korean unit 95.
        if (d == 0 && u != 0) out.add(pos == 1 ? kPositionOpening : kKoreanUnitsBase + u);
        else add_korean_tens_units(out, d, u);
    } else if (n == nation::kTurkish) {
        // Within the tens and units only the last spoken part is an ordinal: 5 is 152, 15 is 162,
        // and 35 is 105 followed by 152.
        if (d == 0 && u != 0) out.add(kOrdinalBase + u);
        else if (u == 0 && d != 0) out.add(turkish_ordinal_tens(d));
        else if (d == 1) out.add(kOrdinalBase + r);
        else if (d != 0) out.add({tens_prompt(d), kOrdinalBase + u});
    } else if (d == 0 && u != 0) {
        // As in the counts, Danish has its own word for exactly 1 and Chinese bridges empty tens:
        // 105 is spoken as 112, 230, 83, 89.
        if (n == nation::kDanish && pos == 1) out.add(kDanishOne);
        else if (n == nation::kChinese && h != 0) out.add({kJoinOrZero, number_prompt(u)});
        else out.add(number_prompt(u));
    } else if (d != 0) {
        add_tens_units(out, d, u, n);
    }
}

}  // namespace

PhraseOutcome ppt_YOUR_CALL_IS_NUMBER(const PhraseArgs& a) {
    const int n = a.nation_id;
    if (!has_position_phrase(n)) return PhraseList::end_only(a.prompt);
    // The position is a single byte, so h is at most 2 and no thousands are needed. In the default
    // grammar 42 gives 196, 106, 86, 197.
    const unsigned pos = param(a, 0), h = pos / 100, r = pos % 100, d = r / 10, u = pos % 10;
    PhraseList out;
    if (n != nation::kKorean) out.add(kPositionOpening);
    if (n == nation::kRussian) {
        add_russian_position(out, h, r);
    } else {
        if (h != 0) add_scale(out, h, kHundred, kChineseHundred, n);
        add_position_tens_units(out, pos, h, d, u, n);
    }
    out.add(kPositionClosing);
    return out.play(a.prompt);
}

PhraseOutcome ppt_QUEUED_CO(const PhraseArgs& a) {
    const int n = a.nation_id;
    // The count is the second parameter byte, not the first.
    const unsigned q = param(a, 1), h = q / 100, r = q % 100, d = r / 10, u = q % 10;
    PhraseList out;
    out.add(31);
    // Prompt 3 replaces the number above 200; the opening 31 and the Korean ending are played all
    // the same.
    if (q > kMaxQueueCount) {
        out.add(kInvalidInput);
    } else if (n == nation::kRussian) {
        if (h != 0) out.add(kRussianHundredsBase + h);
        if (r == 0) {
            if (h == 0) out.add(kJoinOrZero);
        } else if (r <= 20) {
            out.add(number_prompt(r));
        } else {
            out.add({tens_prompt(d), number_prompt(u)});
        }
    } else if (n == nation::kKorean) {
        if (h != 0) add_scale(out, h, kHundred, kChineseHundred, n);
        // Korean queue counts use the common tens and number prompts here, not the Korean ones of
        // the message counts: 25 is 104, 89.
        if (d != 0) out.add(d == 1 ? number_prompt(10) : tens_prompt(d));
        if (u != 0) out.add(number_prompt(u));
    } else {
        // Digit by digit, inner zeros said.
        if (h != 0) out.add(number_prompt(h));
        // A digit is spoken once a higher one has been: 105 gives 85, 84, 89 and 40 gives 88, 84.
        if (d != 0 || h != 0) out.add(number_prompt(d));
        if (u != 0 || h != 0 || d != 0) out.add(number_prompt(u));
    }
    if (n == nation::kKorean) out.add({51, 173});
    return out.play(a.prompt);
}

PhraseOutcome ppt_CLASS_OF_SERVICE(const PhraseArgs& a) {
    const int n = a.nation_id;
    const unsigned c = param(a, 0), t = c / 10, u = c % 10;
    PhraseList out;
    out.add(33);
    if (c > kMaxClassOfService) {
        out.add(kInvalidInput);
    } else if (n == nation::kRussian) {
        // Classes 1 to 20 have a single ordinal, so 15 is 162. Above that the tens are a plain
        // number and the units an ordinal: 34 is 105, 151.
        if (c == 0 || c > 20) out.add({tens_prompt(t), kOrdinalBase + u});
        else out.add(kOrdinalBase + c);
    } else if (t == 0) {
        // Korean says class 0 with prompt 83, where the other nations on this path use 84.
        out.add(n == nation::kKorean && u == 0 ? kJoinOrZero : number_prompt(u));
    } else if (n == nation::kKorean && t == 1 && u != 0) {
        // Korean teens are ten plus the unit, so 15 is 94, 89 and not the single prompt 99 that
        // add_tens_units would choose.
        out.add({number_prompt(10), number_prompt(u)});
    } else {
        add_tens_units(out, t, u, n);
    }
    if (n == nation::kKorean) out.add(173);
    return out.play(a.prompt);
}

}  // namespace vsf

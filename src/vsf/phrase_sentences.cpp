// Whole sentences of the Korean and Chinese sets, the press-key phrase and the vertical group.
#include <cstdint>
#include <initializer_list>

#include "vsf/phrase_grammar.h"
#include "vsf/phrases.h"

namespace vsf {

using namespace phrase;

namespace {

constexpr std::uint16_t kChineseOpening = 36;
constexpr std::uint16_t kValueSeparator = 314;
constexpr unsigned kMaxListValue = 18;
constexpr unsigned kMaxDigit = 9;

// Plays a fixed sentence: the prompts are heard in the order given, while number goes into the
// outcome as the requested prompt, so the two need not match.
PhraseOutcome play(std::uint16_t number, std::initializer_list<unsigned> prompts) {
    PhraseList out;
    out.add(prompts);
    return out.play(number);
}

}  // namespace

PhraseOutcome ppt_CHINA_PRESELECTED_9_233(const PhraseArgs& a) { return play(a.prompt, {9, 233}); }
PhraseOutcome ppt_CHINA_SORRY_ADDED(const PhraseArgs& a) { return play(a.prompt, {kChineseOpening, a.prompt}); }
PhraseOutcome ppt_FWD_TO_ICR(const PhraseArgs& a) { return play(a.prompt, {224, 225, 210}); }
PhraseOutcome ppt_USER_ISNOT_AVAILABLE(const PhraseArgs& a) { return play(a.prompt, {223, 226, 227, 212}); }

// Prompt 217 has a sentence of its own that closes with 230. For another number the requested
// prompt is itself the last word: 221 gives 223, 225, 221.
PhraseOutcome ppt_USER_OOF_AT_HOME_BRANCH(const PhraseArgs& a) {
    if (a.prompt == 217) return play(a.prompt, {223, 227, 217, 230});
    return play(a.prompt, {223, 225, a.prompt});
}

PhraseOutcome ppt_PPT_PRESELECTED_07_08_211(const PhraseArgs& a) {
    const auto s = param_bytes(a);
    PhraseList out;
    if (s.empty() || !dial_string_valid(s)) {
        out.add(kInvalidInput);
    } else if (a.nation_id == nation::kKorean) {
        // Korean puts the string in the middle, so these prompts open the sentence and the
        // requested one closes it. 219 opens with 223, 226, 231, 128 and closes with 218, not with
        // itself. The other nations say the prompt first and the string after it.
        if (a.prompt == 211) out.add({224, 228});
        else if (a.prompt == 218) out.add({223, 226, 231});
        else if (a.prompt == 219) out.add({223, 226, 231, 128});
        add_dial_characters(out, s, a.nation_id);
        out.add(a.prompt == 219 ? 218 : a.prompt);
    } else {
        out.add(a.prompt);
        add_dial_characters(out, s, a.nation_id);
    }
    return out.play(a.prompt);
}

PhraseOutcome ppt_PRESS_X(const PhraseArgs& a) {
    const unsigned x = param(a, 0);
    // A value above 9 still plays 264, followed by the invalid-input prompt.
    return play(a.prompt, {264, x <= kMaxDigit ? number_prompt(x) : kInvalidInput});
}

PhraseOutcome ppt_VERTICAL_NEW_269(const PhraseArgs& a) {
    const auto s = param_bytes(a);
    PhraseList out;
    if (!dial_string_valid(s)) {
        out.add(kInvalidInput);
    } else {
        out.add(a.prompt);
        add_dial_characters(out, s, nation::kEnglishUs);
    }
    return out.play(a.prompt);
}

PhraseOutcome ppt_VERTICAL_NEW_297(const PhraseArgs& a) {
    // Hour, minute and month are brought into range here. The day is not, because add_default_day
    // says nothing for a day above 31.
    const unsigned h = limit_hour(param(a, 0)), m = limit_minute(param(a, 1));
    const unsigned month = limit_month(param(a, 2)), day = param(a, 3);
    PhraseList out;
    out.add(297);
    add_default_hour(out, h);
    add_default_minutes(out, m);
    add_noon_marker(out, h);
    out.add(kMonthBase + month);
    add_default_day(out, day);
    return out.play(a.prompt);
}

PhraseOutcome ppt_VERTICAL_NEW_309(const PhraseArgs& a) {
    PhraseList out;
    out.add(309);
    // Each value takes two digits and a separator, the last one included: 7 gives the prompts for
    // 0 and 7, then 314. Values above 18 are left out, and an empty list plays 309 alone.
    for (unsigned v : param_bytes(a))
        if (v <= kMaxListValue) out.add({number_prompt(v / 10), number_prompt(v % 10), kValueSeparator});
    return out.play(a.prompt);
}

PhraseOutcome ppt_VERTICAL_NEW_263(const PhraseArgs& a) {
    PhraseList out;
    out.add(a.prompt);
    // No check of the string: nibbles that are no character are passed over.
    add_dial_characters(out, param_bytes(a), nation::kEnglishUs);
    return out.play(a.prompt);
}

}  // namespace vsf

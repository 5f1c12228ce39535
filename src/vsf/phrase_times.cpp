// Times of day and dates: the time family (131, 27, 213/215/220), the date family
// (132, 214/216) and the Korean received time (236).
#include <cstdint>

#include "vsf/phrase_grammar.h"
#include "vsf/phrases.h"

namespace vsf {

using namespace phrase;

namespace {

constexpr std::uint16_t kBeforeNoon = 126;
constexpr std::uint16_t kFromNoon = 127;
constexpr std::uint16_t kKoreanHourBase = 147;  // 147 + x: Korean hour 1..12
constexpr std::uint16_t kKoreanMinuteWord = 170;
constexpr std::uint16_t kKoreanClosing = 173;
constexpr std::uint16_t kKoreanDateWord = 172;
constexpr std::uint16_t kKoreanPresetOpening = 223;
constexpr std::uint16_t kChineseHourWord = 225;
constexpr std::uint16_t kChineseMinuteWord = 226;
constexpr std::uint16_t kChineseDayWord = 224;
constexpr std::uint16_t kChineseOpening = 36;
constexpr std::uint16_t kItalianTwentyOne = 177;
constexpr std::uint16_t kTimeIs = 131;
constexpr std::uint16_t kWakeupTime = 27;
constexpr std::uint16_t kDateIs = 132;
constexpr std::uint16_t kReceivedTimeIs = 236;

constexpr unsigned kMaxHour = 24;
constexpr unsigned kMaxMinute = 60;
constexpr unsigned kMaxRussianMinute = 59;
constexpr unsigned kMaxMonth = 12;
constexpr unsigned kMaxDay = 31;

// Nations whose clock and number forms have rules of their own; the rest speak the 12-hour
// clock with a morning or afternoon marker.
bool default_clock(int n) {
    // These seven nations are also the rows of kMidnight, and add_hour and add_minutes have a case
    // for each. A nation added here needs all three, or it gets the default forms without a noon
    // marker.
    switch (n) {
    case nation::kChinese: case nation::kDanish: case nation::kItalian: case nation::kKorean:
    case nation::kSwedish: case nation::kTurkish: case nation::kRussian:
        return false;
    default:
        return true;
    }
}

// "twenty-one" to "twenty-four" said as twenty and the unit.
void add_twenty_and(PhraseList& out, unsigned x) { out.add({tens_prompt(2), 64 + x}); }

// Picks the form of the noun that agrees with the number, as Russian grammar requires: 201 after 1
// and 21, 202 after 2 to 4 and 22 to 24, 200 after 0 and 5 to 20. The last test has no upper end,
// so h must already have passed limit_hour.
void add_russian_hour_noun(PhraseList& out, unsigned h) {
    if (h == 1 || h == 21) out.add(201);
    else if ((h >= 2 && h <= 4) || h >= 22) out.add(202);
    else out.add(200);
}

// Hour part; `minute_given` is whether the phrase says minutes after it.
void add_hour(PhraseList& out, unsigned h, int n, bool minute_given) {
    switch (n) {
    case nation::kChinese:
        // 24 is spoken as hour 0, so add_twenty_and is reached here only for 21 to 23.
        if (h == kMaxHour) h = 0;
        if (h <= 20) out.add(number_prompt(h)); else add_twenty_and(out, h);
        out.add(kChineseHourWord);
        break;
    case nation::kDanish:
        // Danish says the unit before the tens: 23 gives 189, then 104.
        if (h <= 20) out.add(number_prompt(h)); else out.add({186 + (h - 20), tens_prompt(2)});
        break;
    case nation::kItalian:
        if (h <= 20) out.add(number_prompt(h));
        else if (h == 21) out.add(kItalianTwentyOne);
        else add_twenty_and(out, h);
        // In the Italian phrase 126 stands between the hour and the minutes. It is no noon marker
        // there, since default_clock is false for Italian.
        if (minute_given) out.add(kBeforeNoon);
        break;
    case nation::kKorean:
        out.add(h < 12 ? kBeforeNoon : kFromNoon);
        // 0 and 12 both give 159, and 13 gives 148 just as 1 does; the marker added before it
        // tells the two halves of the day apart.
        out.add(kKoreanHourBase + (h == 0 ? 12 : h <= 12 ? h : h - 12));
        break;
    case nation::kSwedish:
    case nation::kTurkish:
        if (h <= 20) out.add(number_prompt(h)); else add_twenty_and(out, h);
        break;
    case nation::kRussian:
        if (h == 0) out.add(83);
        else if (h <= 20) out.add(number_prompt(h));
        else add_twenty_and(out, h);
        add_russian_hour_noun(out, h);
        break;
    default:
        add_default_hour(out, h);
        break;
    }
}

// Russian minute 1..9 (or the units after the tens) with its noun.
void add_russian_minute_unit(PhraseList& out, unsigned u) {
    // With no units only the noun is left to say, as the tens are already in the list: minute 40
    // gives 106, 203. The Russian numerals 1 and 2 change with the gender of the noun, so they use
    // 198 and 199 instead of number_prompt: minute 42 gives 106, 199, 205.
    if (u == 0) out.add(203);
    else if (u == 1) out.add({198, 204});
    else if (u == 2) out.add({199, 205});
    else if (u <= 4) out.add({number_prompt(u), 205});
    else out.add({number_prompt(u), 203});
}

void add_minutes(PhraseList& out, unsigned m, int n) {
    // On the full hour nothing is added for any nation, so the Chinese and Korean minute words are
    // left out too.
    if (m == 0) return;
    const unsigned d = m / 10, u = m % 10;
    switch (n) {
    case nation::kChinese:
        // Below 10 prompt 83 goes first: minute 5 gives 83, the prompt for 5, then 226.
        if (m < 10) out.add(83);
        if (m < 20) out.add(number_prompt(m));
        else add_tens_and_units(out, m);
        out.add(kChineseMinuteWord);
        break;
    case nation::kDanish:
        // From 21 on the unit comes before the tens, as in the Danish hours: 45 gives 191, 106.
        if (m < 20) out.add(number_prompt(m));
        else if (u == 0) out.add(tens_prompt(d));
        else out.add({186 + u, tens_prompt(d)});
        break;
    case nation::kItalian:
        // has_italian_fused decides which pairs of tens and unit are a single prompt; the other
        // pairs are said as two.
        if (m < 20) out.add(number_prompt(m));
        else if (u == 0) out.add(tens_prompt(d));
        else if (has_italian_fused(d, u)) out.add(italian_fused(d, u));
        else out.add({tens_prompt(d), number_prompt(u)});
        break;
    case nation::kKorean:
        // 11 to 19 are built from ten and the unit: 15 gives the prompts for 10 and 5, then 170.
        if (m <= 10) out.add(number_prompt(m));
        else if (m < 20) out.add({number_prompt(10), number_prompt(u)});
        else add_tens_and_units(out, m);
        out.add(kKoreanMinuteWord);
        break;
    case nation::kSwedish:
        if (m < 20) out.add(number_prompt(m));
        else add_tens_and_units(out, m);
        break;
    case nation::kTurkish:
        if (m < 10) out.add(83);
        if (m < 20) out.add(number_prompt(m));
        else add_tens_and_units(out, m);
        break;
    case nation::kRussian:
        // 10 to 19 take the noun 203 whatever their last digit, so they must be caught before the
        // split into tens and unit. Otherwise 11 would get 204, the noun that goes with 1.
        if (m < 10) add_russian_minute_unit(out, m);
        else if (m < 20) out.add({number_prompt(m), 203});
        else { out.add(tens_prompt(d)); add_russian_minute_unit(out, u); }
        break;
    default:
        add_default_minutes(out, m);
        break;
    }
}

// What a time phrase without a time (no hour byte) says, by nation.
struct TwoPrompts { int nation; unsigned first, second; };
// The Danish, Italian, Swedish and Turkish rows equal what add_hour says for 24, the Korean and
// Russian rows what it says for 0. Keep them in step when those forms change.
constexpr TwoPrompts kMidnight[] = {
    {nation::kChinese, 83, kChineseHourWord}, {nation::kDanish, 190, 104},
    {nation::kItalian, 104, 88},              {nation::kSwedish, 104, 88},
    {nation::kTurkish, 104, 88},              {nation::kKorean, kBeforeNoon, 159},
    {nation::kRussian, 83, 200},
};
constexpr TwoPrompts kDefaultMidnight{0, 96, kBeforeNoon};

void add_midnight(PhraseList& out, int n) {
    TwoPrompts m = kDefaultMidnight;
    // A nation without a row keeps the default pair, 96 and 126.
    for (const auto& row : kMidnight) if (row.nation == n) m = row;
    out.add({m.first, m.second});
}

// The members of the time family differ in their opening and closing and in whether the
// Italian hour 24 is midnight only when minutes follow.
struct TimeMember {
    void (*opening)(PhraseList&, int nation, std::uint16_t p);
    void (*closing)(PhraseList&, int nation, std::uint16_t p);
    bool italian_24_always_midnight;
};

void korean_time_closing(PhraseList& out, int n, std::uint16_t) {
    if (n == nation::kKorean) out.add(kKoreanClosing);
}

// Korean holds the requested prompt back: only 223 opens the phrase, and the closing of the member
// adds the prompt at the end.
void preset_opening(PhraseList& out, int n, std::uint16_t p) {
    if (n == nation::kChinese) out.add({kChineseOpening, p});
    else if (n == nation::kKorean) out.add(kKoreanPresetOpening);
    else out.add(p);
}

// Russian gets no opening here, so its phrase starts with the hour.
constexpr TimeMember kTimeIsMember{
    [](PhraseList& out, int n, std::uint16_t) { if (n != nation::kRussian) out.add(kTimeIs); },
    korean_time_closing, false};
constexpr TimeMember kWakeupMember{
    [](PhraseList& out, int, std::uint16_t) { out.add(kWakeupTime); }, korean_time_closing, true};
constexpr TimeMember kPresetTimeMember{
    preset_opening,
    [](PhraseList& out, int n, std::uint16_t p) {
        if (n != nation::kKorean) return;
        // 215 takes 227 before it; 213 and 220 follow 229 directly.
        if (p == 215) out.add({229, 227, 215});
        else out.add({229, p});
    },
    false};

// The one path of the three time phrases: opening, hour, minutes, noon marker, closing. For nation
// 1 and prompt 131 with hour 13 and minute 5 it plays 131, 85, the prompts for 0 and 5, then 127.
PhraseOutcome time_phrase(const PhraseArgs& a, const TimeMember& member) {
    const int n = a.nation_id;
    // The length counts the set byte: 1 is the set alone, 2 adds the hour, 3 adds the minute.
    const bool hour_given = a.length >= 2, minute_given = a.length >= 3;
    PhraseList out;
    member.opening(out, n, a.prompt);
    if (!hour_given) {
        // A command without even the set byte is taken as one without a time.
        add_midnight(out, n);
    } else {
        unsigned h = limit_hour(param(a, 0));
        // With minutes an Italian 24 becomes 0. Without them only the wakeup phrase does this; the
        // other two say 104, 88.
        if (n == nation::kItalian && h == kMaxHour && (minute_given || member.italian_24_always_midnight)) h = 0;
        add_hour(out, h, n, minute_given);
        if (minute_given) {
            unsigned m = limit_minute(param(a, 1));
            // limit_minute lets 60 through. For Russian it becomes 0, which leaves the minutes
            // out, while the other nations go on to speak it.
            if (n == nation::kRussian && m > kMaxRussianMinute) m = 0;
            add_minutes(out, m, n);
        }
        if (default_clock(n)) add_noon_marker(out, h);
    }
    member.closing(out, n, a.prompt);
    return out.play(a.prompt);
}

// Chooses between two rows of Russian day forms: for days 1 to 20 kDate uses 223 to 242, and
// kPreset uses 206, 207 and then 177 to 194.
enum class RussianDays { kDate, kPreset };

void add_day(PhraseList& out, unsigned day, int n, RussianDays russian) {
    // A day out of range is left out, while the rest of the phrase still plays.
    if (day > kMaxDay) return;
    switch (n) {
    case nation::kChinese:
        if (day <= 20) out.add(number_prompt(day));
        else if (day < 30) add_twenty_and(out, day);
        else if (day == 30) out.add(tens_prompt(3));
        else out.add({tens_prompt(3), number_prompt(1)});
        out.add(kChineseDayWord);
        break;
    case nation::kDanish:
        // Each day is a single prompt: 148 to 167 for 1 to 20, 177 to 185 for 21 to 29, then 168
        // and 186.
        if (day <= 20) out.add(147 + day);
        else if (day < 30) out.add(156 + day);
        else out.add(day == 30 ? 168 : 186);
        break;
    case nation::kItalian:
        // 1, 21, 28 and 31 have prompts of their own. The others are plain numbers, such as 23 as
        // 104, 87.
        if (day == 1) out.add(148);
        else if (day <= 20) out.add(number_prompt(day));
        else if (day == 21) out.add(kItalianTwentyOne);
        else if (day == 28) out.add(178);
        else if (day < 30) add_twenty_and(out, day);
        else out.add(day == 30 ? tens_prompt(3) : 179);
        break;
    case nation::kKorean:
        // No day word is added here, because the Korean phrases add 172 themselves after the day.
        // 74 + day is the unit after ten: 85 for 11, up to 93 for 19.
        if (day <= 10) out.add(number_prompt(day));
        else if (day < 20) out.add({number_prompt(10), 74 + day});
        else if (day == 20) out.add(tens_prompt(2));
        else if (day < 30) add_twenty_and(out, day);
        else if (day == 30) out.add(tens_prompt(3));
        else out.add({tens_prompt(3), number_prompt(1)});
        break;
    case nation::kSpanish:
    case nation::kTurkish:
        if (day <= 20) out.add(number_prompt(day));
        else if (day < 30) add_twenty_and(out, day);
        else if (day == 30) out.add(tens_prompt(3));
        else out.add({tens_prompt(3), number_prompt(1)});
        break;
    case nation::kRussian:
        if (russian == RussianDays::kDate) {
            // Above 20 the tens are followed by the day form of the unit: 21 gives 104, 223 and 31
            // gives 105, 223.
            if (day <= 20) out.add(222 + day);
            else if (day < 30) out.add({tens_prompt(2), 202 + day});
            else if (day == 30) out.add(243);
            else out.add({tens_prompt(3), 223});
        } else {
            // The prompts of this row are not consecutive, hence the different bases: 2 gives 207
            // but 3 gives 177, 22 gives 104, 207 but 23 gives 104, 177.
            if (day == 1 || day == 2) out.add(205 + day);
            else if (day >= 3 && day <= 20) out.add(174 + day);
            else if (day == 21 || day == 22) out.add({tens_prompt(2), 185 + day});
            else if (day > 22 && day < 30) out.add({tens_prompt(2), 154 + day});
            else if (day == 30) out.add(195);
            else if (day == 31) out.add({195, 206});
        }
        break;
    default:
        add_default_day(out, day);
        break;
    }
}

bool month_after_day(int n) {
    // For Norwegian and Swedish dates this order is the only difference from the default, as
    // add_day has no case for them.
    switch (n) {
    case nation::kDanish: case nation::kItalian: case nation::kNorwegian: case nation::kSwedish:
    case nation::kTurkish: case nation::kRussian:
        return true;
    default:
        return false;
    }
}

struct DateMember {
    void (*opening)(PhraseList&, int nation, std::uint16_t p);
    void (*closing)(PhraseList&, int nation, std::uint16_t p);
    RussianDays russian_days;
};

constexpr DateMember kDateIsMember{
    [](PhraseList& out, int n, std::uint16_t) { if (n != nation::kRussian) out.add(kDateIs); },
    [](PhraseList& out, int n, std::uint16_t) { if (n == nation::kKorean) out.add({kKoreanDateWord, kKoreanClosing}); },
    RussianDays::kDate};
constexpr DateMember kPresetDateMember{
    preset_opening,
    [](PhraseList& out, int n, std::uint16_t p) {
        // 216 ends in 215, giving 172, 229, 227, 215; 214 ends in itself.
        if (n == nation::kKorean) out.add({kKoreanDateWord, 229, 227, p == 216 ? 215u : p});
    },
    RussianDays::kPreset};

PhraseOutcome date_phrase(const PhraseArgs& a, const DateMember& member) {
    const int n = a.nation_id;
    // Unlike time_phrase, this does not look at the length: a missing byte reads as 0. The month
    // is limited here, the day only in add_day.
    const unsigned month = limit_month(param(a, 0)), day = param(a, 1);
    PhraseList out;
    member.opening(out, n, a.prompt);
    if (month_after_day(n)) {
        add_day(out, day, n, member.russian_days);
        out.add(kMonthBase + month);
    } else {
        out.add(kMonthBase + month);
        add_day(out, day, n, member.russian_days);
    }
    member.closing(out, n, a.prompt);
    return out.play(a.prompt);
}

}  // namespace

namespace phrase {

// These limits replace a value that is too large by a fixed one instead of cutting it to the
// maximum: hour 25 and minute 61 give 0, month 13 gives 1. Hour 24 and minute 60 pass, so the code
// after them must have a form for both.
unsigned limit_hour(unsigned h) { return h > kMaxHour ? 0 : h; }
unsigned limit_minute(unsigned m) { return m > kMaxMinute ? 0 : m; }
unsigned limit_month(unsigned month) { return month > kMaxMonth ? 1 : month; }

// 13 to 24 return to the prompts of the 12-hour clock: 13 gives 85 and 24 gives 96. The caller
// must have limited h.
void add_default_hour(PhraseList& out, unsigned h) { out.add(h <= 12 ? number_prompt(h) : 72 + h); }

void add_default_minutes(PhraseList& out, unsigned m) {
    if (m == 0) return;
    // A zero is said before a single digit, so 5 gives the prompts for 0 and 5.
    if (m < 10) out.add({number_prompt(0), number_prompt(m)});
    else if (m < 20) out.add(number_prompt(m));
    else add_tens_and_units(out, m);
}

void add_noon_marker(PhraseList& out, unsigned h) { out.add(h < 12 ? kBeforeNoon : kFromNoon); }

void add_default_day(PhraseList& out, unsigned day) {
    // 21 to 29 reuse the day forms of 1 to 9 after 104: 21 gives 104, 148. A day above 31 matches
    // no branch, which phrase 297 relies on for its unlimited day.
    if (day <= 20) out.add(147 + day);
    else if (day < 30) out.add({tens_prompt(2), 127 + day});
    else if (day == 30) out.add(168);
    else if (day == 31) out.add({tens_prompt(3), 148});
}

}  // namespace phrase

PhraseOutcome ppt_TIME_IS(const PhraseArgs& a) { return time_phrase(a, kTimeIsMember); }
PhraseOutcome ppt_WAKEUP_TIME(const PhraseArgs& a) { return time_phrase(a, kWakeupMember); }
PhraseOutcome ppt_PPT_PRESELECTED_02_04_09(const PhraseArgs& a) { return time_phrase(a, kPresetTimeMember); }
PhraseOutcome ppt_DATE_IS(const PhraseArgs& a) { return date_phrase(a, kDateIsMember); }
PhraseOutcome ppt_PPT_PRESELECTED_03_05(const PhraseArgs& a) { return date_phrase(a, kPresetDateMember); }

bool speaks_received_time(int nation_id) { return nation_id == nation::kKorean; }

PhraseOutcome ppt_RECEIVED_TIME_IS(const PhraseArgs& a) {
    PhraseList out;
    // Russian plays 236 alone and reads none of the bytes, so it is accepted here although
    // speaks_received_time is false for it.
    if (a.nation_id == nation::kRussian) {
        out.add(kReceivedTimeIs);
        return out.play(a.prompt);
    }
    if (!speaks_received_time(a.nation_id)) return PhraseList::reject(a.prompt);
    // No limits here: the values are spoken as they come.
    const unsigned month = param(a, 0), day = param(a, 1), hour = param(a, 2), m = param(a, 3);
    out.add({kReceivedTimeIs, kMonthBase + month});
    // The day is the exception to the missing limits, as add_day drops one above 31.
    add_day(out, day, nation::kKorean, RussianDays::kDate);
    out.add({kKoreanDateWord, hour < 12 ? kBeforeNoon : kFromNoon});
    // 0 and 12 share 159. From 13 on, 135 + hour comes back to the morning row: 14 gives 149, as 2
    // does.
    if (hour == 0 || hour == 12) out.add(159);
    else if (hour < 12) out.add(kKoreanHourBase + hour);
    else out.add(135 + hour);
    add_minutes(out, m, nation::kKorean);  // unlimited: from 20 on any tens prompt 102 + m / 10
    out.add(kKoreanClosing);
    return out.play(a.prompt);
}

}  // namespace vsf

/*
 * Checks the phrase builders, which turn a nation, a phrase number, command bytes and a length L'
 * into an outcome kind, a list of prompt numbers and the phrase number itself. One table drives
 * most of the checks: run() appends the set byte to a row's parameter bytes, works out L' and
 * calls the row's builder, and the resulting list is compared as text. Two further tests cover the
 * limits. One feeds input whose prompts would exceed the longest list; the other passes short
 * commands straight to the builders, because run() would lengthen them.
 */
#include "vsf/phrases.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace vsf;
using Bytes = std::vector<std::uint8_t>;
using Prompts = std::vector<std::uint16_t>;
using Kind = PhraseOutcome::Kind;

// The nation selects both the prompts and their order, so one value can need a row for several
// nations. Position 21 is spoken as 104 85 (20, 1) for US, as the single prompt 177 for IT, as 187
// 104 with the unit first for DK, and as 104 148 for TR and RU. The Spanish date row passes its
// code 76 directly instead of through a constant.
constexpr int US = 1, CN = 13, DK = 19, IT = 43, KR = 47, NO = 60, SE = 79, TR = 83, RU = 89;
// These two show what happens without a nation's own grammar. For message counts UNKNOWN gives the
// same list as US, {19, 135} when all counts are 0. For the queue position neither has a phrase,
// and the outcome is kEndOnly with an empty list.
constexpr int FR = 26, UNKNOWN = 255;
// The set byte is the last byte of the command and counts in L'. A builder that reads a string of
// bytes therefore takes L' - 1 of them as data: {0x12, 0x34} with L' 2 speaks only the digits of
// 0x12.
constexpr std::uint8_t kSetByte = 1;
// A negative value cannot be mistaken for a length given in a row, since those are 0 or more.
// Length 0 has to stay usable as itself, because the rows "no time, L' 0" and "extension L' 0"
// test it.
constexpr int kWithSetByte = -1;  // L' = the parameter bytes plus the set byte

// One row is one builder call with its complete expected result. The name is shown when a check
// fails, so it should tell the row apart from its neighbours.
struct Case {
    const char* name;
    // Several builders serve more than one phrase number, and some numbers go through different
    // builders for different nations: 212 uses ppt_USER_ISNOT_AVAILABLE in the Korean row and
    // ppt_CHINA_SORRY_ADDED in the Chinese one. Builder, nation and number must therefore be
    // chosen together.
    PhraseBuilder build;
    int nation;
    // Often this is also the first prompt played, but a row must not assume it. Extension 133
    // opens with 128, Russian times leave 131 out, and ppt_PRESS_X opens with 264 even when asked
    // for 245. The number also comes back in the outcome, whatever the list starts with.
    std::uint16_t p;
    // The layout depends on the builder. Times are {hour, minute}, dates {month, day}; received
    // time 236 is {month, day, hour, minute}, but 297 is {hour, minute, month, day}. Dial strings
    // pack two digits to a byte, high nibble first: 1 to 9 are themselves, 0xA is the digit 0, 0xB
    // is *, 0xC is #, and 0 is skipped. So {0x12, 0x3A, 0xBC} is 1230*#.
    Bytes params;  // the parameter part; the set byte follows it in the command
    // An explicit length tests what a builder does when L' and the bytes disagree. {13, 45} with
    // L' 2 speaks the hour alone, 85 127, because a minute needs L' 3. The third message count is
    // spoken with L' 7 but ignored with 5 and with 8. Others do not depend on it: 297 reads its
    // four bytes even with L' 1.
    int length;    // L', or kWithSetByte
    // A value that cannot be spoken is not always a reject. Extension 133 rejects a nibble from
    // 0xD up, while ppt_FWD_SPEED still plays and its list is just {3}. Builder 263 does not check
    // at all: it drops such nibbles and speaks the rest.
    Kind kind;
    // For kReject and kEndOnly this must be empty, since the list is compared for every kind. In
    // the default grammar a number n from 0 to 20 is prompt 84 + n, 30 to 60 are 105 to 108, 100
    // is 112 after its digit and 1000 is 113. Month m is 113 + m. Days 1 to 20 are 147 + d, and
    // day 30 is 168, so 3/21 becomes 116, 104, 148.
    Prompts want;
};

// Builds the command the way the table describes it: parameter bytes, then the set byte. For {13,
// 45} that is {13, 45, 1}, and L' is 3 unless the row gives its own. The command always has at
// least one byte here, so tests of an empty command have to call the builder themselves.
PhraseOutcome run(PhraseBuilder build, int nation, std::uint16_t p, const Bytes& params, int length) {
    Bytes command = params;
    // This must come before the length is taken, so that command.size() includes the set byte.
    command.push_back(kSetByte);
    // A length given in a row is passed on unchanged, even when it does not match the command.
    // That is how the rows reach lengths that are too short or too long.
    const auto l = static_cast<std::uint16_t>(length == kWithSetByte ? command.size() : length);
    return build(PhraseArgs{nation, p, command, l});
}

// Message counts travel as 16-bit values, high byte first: 1010 is 0x03F2 and becomes 0x03, 0xF2.
// Two counts make four bytes and L' 5 with the set byte; three make six bytes and L' 7. The value
// 0xFFFF is allowed in a row and is expected to act as 0, while 65534 is spoken in full.
Bytes be16s(std::initializer_list<std::uint16_t> counts) {
    Bytes b;
    for (auto c : counts) { b.push_back(static_cast<std::uint8_t>(c >> 8)); b.push_back(static_cast<std::uint8_t>(c)); }
    return b;
}

// Returns head followed by n copies of unit, for expected lists too long to write out. Both lists
// are taken by value, so a call can be nested to add a shorter last piece, and head can grow
// without touching the caller's list.
Prompts repeated(Prompts head, std::size_t n, Prompts unit) {
    for (std::size_t i = 0; i < n; ++i) head.insert(head.end(), unit.begin(), unit.end());
    return head;
}

// kPlay covers more than good input: a value out of range may play prompt 3, as queue count 201
// does with {31, 3}. kReject belongs to rows with a missing or bad dial string and to English
// requests for 236, 241 and 242. kEndOnly appears where the nation has no position phrase.
constexpr Kind P = Kind::kPlay, REJ = Kind::kReject, END = Kind::kEndOnly;
// A short name keeps the rows narrow. Any row without a reason to choose its own L' should use it,
// so that L' follows the parameter bytes when they change.
constexpr int L = kWithSetByte;

// Limits are tested in pairs, the last value spoken and the first one not: queue 200 and 201,
// class 64 and 65, minute 60 and 61, day 31 and 32. Counts show the grammar: {1, 2} gives 19 85
// 136 129, then 19 86 137 130, where 136 and 137 name the kind of message and 129 or 130 follows
// as singular or plural. A count of 0 is left out unless all are 0, which ends in 135. Russian
// also uses 254, for instance after 5.
const Case kCases[] = {
    // Demonstration commands, set 1 (English US).
    {"demo counts 5 4 3", ppt_YOU_HAVE, US, 19, {0, 5, 0, 4, 0, 3}, 7, P,
     {19, 89, 136, 130, 19, 88, 137, 130, 19, 87, 277, 130}},
    {"demo press 9 with L' 1", ppt_PRESS_X, US, 264, {9}, 1, P, {264, 93}},
    {"demo 269 0x49", ppt_VERTICAL_NEW_269, US, 269, {0x49}, 2, P, {269, 88, 93}},
    {"demo 292 12345678", ppt_VERTICAL_NEW_269, US, 292, {0x12, 0x34, 0x56, 0x78}, 5, P,
     {292, 85, 86, 87, 88, 89, 90, 91, 92}},
    {"demo 297", ppt_VERTICAL_NEW_297, US, 297, {23, 59, 1, 31}, 5, P, {297, 95, 107, 93, 127, 114, 105, 148}},
    {"demo 309", ppt_VERTICAL_NEW_309, US, 309, {0, 9, 12, 18}, 5, P,
     {309, 84, 84, 314, 84, 93, 314, 85, 86, 314, 85, 92, 314}},
    {"9 Chinese", ppt_CHINA_PRESELECTED_9_233, CN, 9, {}, L, P, {9, 233}},
    {"212 Korean", ppt_USER_ISNOT_AVAILABLE, KR, 212, {}, L, P, {223, 226, 227, 212}},
    {"212 Chinese", ppt_CHINA_SORRY_ADDED, CN, 212, {}, L, P, {36, 212}},
    {"14 Chinese", ppt_CHINA_SORRY_ADDED, CN, 14, {}, L, P, {36, 14}},
    {"210 Korean", ppt_FWD_TO_ICR, KR, 210, {}, L, P, {224, 225, 210}},

    // Message counts.
    {"count 1", ppt_YOU_HAVE, US, 19, be16s({1, 0}), L, P, {19, 85, 136, 129}},
    {"counts 3 and 5", ppt_YOU_HAVE, US, 19, be16s({3, 5}), L, P, {19, 87, 136, 130, 19, 89, 137, 130}},
    {"second count 1 alone", ppt_YOU_HAVE, US, 19, be16s({0, 1}), L, P, {19, 85, 137, 129}},
    {"count 21", ppt_YOU_HAVE, US, 19, be16s({21, 0}), L, P, {19, 104, 85, 136, 130}},
    {"Korean count 1", ppt_YOU_HAVE, KR, 19, be16s({1, 0}), L, P, {95, 19, 136}},
    {"Swedish count 2", ppt_YOU_HAVE, SE, 19, be16s({2, 0}), L, P, {136, 86}},
    {"Russian counts 1 and 1", ppt_YOU_HAVE, RU, 19, be16s({1, 1}), L, P, {19, 253, 136, 129, 45, 253, 137, 129}},
    {"all counts 0 Chinese", ppt_YOU_HAVE, CN, 19, be16s({0, 0}), L, P, {135}},
    {"all counts 0 Korean", ppt_YOU_HAVE, KR, 19, be16s({0, 0, 0}), L, P, {135}},
    {"all counts 0 English", ppt_YOU_HAVE, US, 19, be16s({0, 0}), L, P, {19, 135}},
    {"all counts 0 unknown nation", ppt_YOU_HAVE, UNKNOWN, 19, be16s({0, 0}), L, P, {19, 135}},
    {"counts 0xFFFF are 0", ppt_YOU_HAVE, US, 19, be16s({0xFFFF, 0xFFFF, 0xFFFF}), L, P, {19, 135}},
    {"L' 5 ignores a third count", ppt_YOU_HAVE, US, 19, be16s({0, 0, 3}), 5, P, {19, 135}},
    {"L' 8 ignores a third count", ppt_YOU_HAVE, US, 19, be16s({0, 0, 3}), 8, P, {19, 135}},
    {"counts 1 and 2", ppt_YOU_HAVE, US, 19, be16s({1, 2}), L, P, {19, 85, 136, 129, 19, 86, 137, 130}},
    {"third count 1 alone", ppt_YOU_HAVE, US, 19, be16s({0, 0, 1}), L, P, {19, 85, 277, 129}},
    {"Russian third count 1", ppt_YOU_HAVE, RU, 19, be16s({0, 0, 1}), L, P, {19, 85, 277, 129}},
    {"count 1010", ppt_YOU_HAVE, US, 19, be16s({1010, 0}), L, P, {19, 85, 113, 83, 94, 136, 130}},
    {"Chinese count 1010", ppt_YOU_HAVE, CN, 19, be16s({1010, 0}), L, P, {19, 113, 229, 83, 94, 232, 136, 129}},
    {"Korean count 1010", ppt_YOU_HAVE, KR, 19, be16s({1010, 0}), L, P, {113, 83, 160, 19, 136}},
    {"Chinese count 101", ppt_YOU_HAVE, CN, 19, be16s({101, 0}), L, P, {19, 112, 230, 83, 85, 232, 136, 129}},
    {"Chinese count 1001", ppt_YOU_HAVE, CN, 19, be16s({1001, 0}), L, P, {19, 113, 229, 83, 85, 232, 136, 129}},
    {"Chinese count 2300", ppt_YOU_HAVE, CN, 19, be16s({2300, 0}), L, P, {19, 86, 229, 87, 230, 232, 136, 129}},
    {"Korean count 2115", ppt_YOU_HAVE, KR, 19, be16s({2115, 0}), L, P, {86, 113, 112, 160, 99, 19, 136}},
    {"Russian second count 3", ppt_YOU_HAVE, RU, 19, be16s({1, 3}), L, P, {19, 253, 136, 129, 45, 87, 2, 130}},
    {"Russian second count 5 alone", ppt_YOU_HAVE, RU, 19, be16s({0, 5}), L, P, {19, 89, 2, 254}},
    {"Russian count 21", ppt_YOU_HAVE, RU, 19, be16s({21, 0}), L, P, {19, 104, 253, 136, 129}},
    {"Russian count 105", ppt_YOU_HAVE, RU, 19, be16s({105, 0}), L, P, {19, 244, 89, 1, 254}},
    {"Russian count 1000", ppt_YOU_HAVE, RU, 19, be16s({1000, 0}), L, P, {19, 85, 113, 1, 254}},
    {"Russian count 2024", ppt_YOU_HAVE, RU, 19, be16s({2024, 0}), L, P, {19, 86, 113, 104, 88, 1, 130}},
    {"count 12345", ppt_YOU_HAVE, US, 19, be16s({12345, 0}), L, P, {19, 96, 113, 87, 112, 106, 89, 136, 130}},
    {"count 20", ppt_YOU_HAVE, US, 19, be16s({20, 0}), L, P, {19, 104, 136, 130}},
    {"count 100", ppt_YOU_HAVE, US, 19, be16s({100, 0}), L, P, {19, 85, 112, 136, 130}},
    {"count 1000", ppt_YOU_HAVE, US, 19, be16s({1000, 0}), L, P, {19, 85, 113, 136, 130}},
    {"count 65535 is 0", ppt_YOU_HAVE, US, 19, be16s({65535, 0}), L, P, {19, 135}},
    {"count 65534", ppt_YOU_HAVE, US, 19, be16s({65534, 0}), L, P, {19, 149, 113, 89, 112, 105, 88, 136, 130}},
    {"count 15", ppt_YOU_HAVE, US, 19, be16s({15, 0}), L, P, {19, 99, 136, 130}},
    {"Italian count 1", ppt_YOU_HAVE, IT, 19, be16s({1, 0}), L, P, {19, 225, 136, 129}},
    {"Italian count 2", ppt_YOU_HAVE, IT, 19, be16s({2, 0}), L, P, {19, 86, 223, 130}},
    {"Italian second count 1", ppt_YOU_HAVE, IT, 19, be16s({0, 1}), L, P, {19, 225, 129, 137}},
    {"Italian second count 38", ppt_YOU_HAVE, IT, 19, be16s({0, 38}), L, P, {19, 180, 130, 224}},
    {"Italian count 11", ppt_YOU_HAVE, IT, 19, be16s({11, 0}), L, P, {19, 95, 223, 130}},
    {"Turkish count 1", ppt_YOU_HAVE, TR, 19, be16s({1, 0}), L, P, {85, 136, 129, 19}},
    {"Danish count 1", ppt_YOU_HAVE, DK, 19, be16s({1, 0}), L, P, {19, 126, 136, 129}},
    {"Danish count 21", ppt_YOU_HAVE, DK, 19, be16s({21, 0}), L, P, {19, 187, 104, 136, 130}},
    {"Danish count 101", ppt_YOU_HAVE, DK, 19, be16s({101, 0}), L, P, {19, 85, 112, 85, 136, 130}},

    // Position in a queue.
    {"position 21", ppt_YOUR_CALL_IS_NUMBER, US, 177, {21}, L, P, {196, 104, 85, 197}},
    {"Italian position 21", ppt_YOUR_CALL_IS_NUMBER, IT, 177, {21}, L, P, {196, 177, 197}},
    {"Danish position 21", ppt_YOUR_CALL_IS_NUMBER, DK, 177, {21}, L, P, {196, 187, 104, 197}},
    {"Turkish position 21", ppt_YOUR_CALL_IS_NUMBER, TR, 177, {21}, L, P, {196, 104, 148, 197}},
    {"Korean position 21", ppt_YOUR_CALL_IS_NUMBER, KR, 177, {21}, L, P, {161, 95, 197}},
    {"Korean position 1", ppt_YOUR_CALL_IS_NUMBER, KR, 177, {1}, L, P, {196, 197}},
    {"Korean position 101", ppt_YOUR_CALL_IS_NUMBER, KR, 177, {101}, L, P, {112, 95, 197}},
    {"Korean position 200", ppt_YOUR_CALL_IS_NUMBER, KR, 177, {200}, L, P, {86, 112, 197}},
    {"position 0", ppt_YOUR_CALL_IS_NUMBER, US, 177, {0}, L, P, {196, 197}},
    {"Russian position 0", ppt_YOUR_CALL_IS_NUMBER, RU, 177, {0}, L, P, {196, 134, 197}},
    {"Russian position 100", ppt_YOUR_CALL_IS_NUMBER, RU, 177, {100}, L, P, {196, 244, 197}},
    {"Russian position 120", ppt_YOUR_CALL_IS_NUMBER, RU, 177, {120}, L, P, {196, 244, 167, 197}},
    {"Russian position 21", ppt_YOUR_CALL_IS_NUMBER, RU, 177, {21}, L, P, {196, 104, 148, 197}},
    {"Russian position 30", ppt_YOUR_CALL_IS_NUMBER, RU, 177, {30}, L, P, {196, 105, 197}},
    {"Russian position 255", ppt_YOUR_CALL_IS_NUMBER, RU, 177, {255}, L, P, {196, 245, 107, 152, 197}},
    {"Chinese position 5", ppt_YOUR_CALL_IS_NUMBER, CN, 177, {5}, L, P, {196, 89, 197}},
    {"Chinese position 105", ppt_YOUR_CALL_IS_NUMBER, CN, 177, {105}, L, P, {196, 112, 230, 83, 89, 197}},
    {"Chinese position 200", ppt_YOUR_CALL_IS_NUMBER, CN, 177, {200}, L, P, {196, 86, 230, 197}},
    {"Turkish position 10", ppt_YOUR_CALL_IS_NUMBER, TR, 177, {10}, L, P, {196, 157, 197}},
    {"Turkish position 15", ppt_YOUR_CALL_IS_NUMBER, TR, 177, {15}, L, P, {196, 162, 197}},
    {"Turkish position 20", ppt_YOUR_CALL_IS_NUMBER, TR, 177, {20}, L, P, {196, 167, 197}},
    {"Turkish position 90", ppt_YOUR_CALL_IS_NUMBER, TR, 177, {90}, L, P, {196, 174, 197}},
    {"Turkish position 3", ppt_YOUR_CALL_IS_NUMBER, TR, 177, {3}, L, P, {196, 150, 197}},
    {"Danish position 1", ppt_YOUR_CALL_IS_NUMBER, DK, 177, {1}, L, P, {196, 126, 197}},
    {"position 255", ppt_YOUR_CALL_IS_NUMBER, US, 177, {255}, L, P, {196, 86, 112, 107, 89, 197}},
    {"position 110", ppt_YOUR_CALL_IS_NUMBER, US, 177, {110}, L, P, {196, 85, 112, 94, 197}},
    {"French set has no position phrase", ppt_YOUR_CALL_IS_NUMBER, FR, 177, {3}, L, END, {}},
    {"unknown nation has no position phrase", ppt_YOUR_CALL_IS_NUMBER, UNKNOWN, 177, {3}, L, END, {}},

    // Queue counts (the second parameter byte).
    {"queue 100", ppt_QUEUED_CO, US, 31, {0, 100}, L, P, {31, 85, 84, 84}},
    {"queue 0", ppt_QUEUED_CO, US, 31, {0, 0}, L, P, {31}},
    {"queue 201", ppt_QUEUED_CO, US, 31, {0, 201}, L, P, {31, 3}},
    {"queue 200", ppt_QUEUED_CO, US, 31, {0, 200}, L, P, {31, 86, 84, 84}},
    {"queue 5", ppt_QUEUED_CO, US, 31, {9, 5}, L, P, {31, 89}},
    {"queue 10", ppt_QUEUED_CO, US, 31, {0, 10}, L, P, {31, 85, 84}},
    {"queue 105", ppt_QUEUED_CO, US, 31, {0, 105}, L, P, {31, 85, 84, 89}},
    {"Russian queue 0", ppt_QUEUED_CO, RU, 31, {0, 0}, L, P, {31, 83}},
    {"Russian queue 21", ppt_QUEUED_CO, RU, 31, {0, 21}, L, P, {31, 104, 85}},
    {"Russian queue 30", ppt_QUEUED_CO, RU, 31, {0, 30}, L, P, {31, 105, 84}},
    {"Russian queue 120", ppt_QUEUED_CO, RU, 31, {0, 120}, L, P, {31, 244, 104}},
    {"Russian queue 100", ppt_QUEUED_CO, RU, 31, {0, 100}, L, P, {31, 244}},
    {"Korean queue 115", ppt_QUEUED_CO, KR, 31, {0, 115}, L, P, {31, 112, 94, 89, 51, 173}},
    {"Korean queue 0", ppt_QUEUED_CO, KR, 31, {0, 0}, L, P, {31, 51, 173}},
    {"Korean queue 201", ppt_QUEUED_CO, KR, 31, {0, 201}, L, P, {31, 3, 51, 173}},

    // Class of service.
    {"Russian class 0", ppt_CLASS_OF_SERVICE, RU, 33, {0}, L, P, {33, 102, 147}},
    {"Russian class 5", ppt_CLASS_OF_SERVICE, RU, 33, {5}, L, P, {33, 152}},
    {"Russian class 20", ppt_CLASS_OF_SERVICE, RU, 33, {20}, L, P, {33, 167}},
    {"Russian class 21", ppt_CLASS_OF_SERVICE, RU, 33, {21}, L, P, {33, 104, 148}},
    {"Danish class 64", ppt_CLASS_OF_SERVICE, DK, 33, {64}, L, P, {33, 190, 108}},
    {"class 64", ppt_CLASS_OF_SERVICE, US, 33, {64}, L, P, {33, 108, 88}},
    {"class 65", ppt_CLASS_OF_SERVICE, US, 33, {65}, L, P, {33, 3}},
    {"class 0", ppt_CLASS_OF_SERVICE, US, 33, {0}, L, P, {33, 84}},
    {"Korean class 0", ppt_CLASS_OF_SERVICE, KR, 33, {0}, L, P, {33, 83, 173}},
    {"class 10", ppt_CLASS_OF_SERVICE, US, 33, {10}, L, P, {33, 94}},
    {"class 15", ppt_CLASS_OF_SERVICE, US, 33, {15}, L, P, {33, 99}},
    {"Korean class 15", ppt_CLASS_OF_SERVICE, KR, 33, {15}, L, P, {33, 94, 89, 173}},
    {"Korean class 40", ppt_CLASS_OF_SERVICE, KR, 33, {40}, L, P, {33, 106, 173}},
    {"Italian class 21", ppt_CLASS_OF_SERVICE, IT, 33, {21}, L, P, {33, 177}},
    {"Italian class 22", ppt_CLASS_OF_SERVICE, IT, 33, {22}, L, P, {33, 104, 86}},

    // Times.
    {"13:45", ppt_TIME_IS, US, 131, {13, 45}, L, P, {131, 85, 106, 89, 127}},
    {"09:05", ppt_TIME_IS, US, 131, {9, 5}, L, P, {131, 93, 84, 89, 126}},
    {"Italian 21:31", ppt_TIME_IS, IT, 131, {21, 31}, L, P, {131, 177, 126, 179}},
    {"Korean 00:05", ppt_TIME_IS, KR, 131, {0, 5}, L, P, {131, 126, 159, 89, 170, 173}},
    {"Russian 22:22", ppt_TIME_IS, RU, 131, {22, 22}, L, P, {104, 86, 202, 104, 199, 205}},
    {"Chinese 14:00", ppt_TIME_IS, CN, 131, {14, 0}, L, P, {131, 98, 225}},
    {"Chinese 24:05", ppt_TIME_IS, CN, 131, {24, 5}, L, P, {131, 84, 225, 83, 89, 226}},
    {"Chinese 23:45", ppt_TIME_IS, CN, 131, {23, 45}, L, P, {131, 104, 87, 225, 106, 89, 226}},
    {"Danish 21:25", ppt_TIME_IS, DK, 131, {21, 25}, L, P, {131, 187, 104, 191, 104}},
    {"Danish 10:30", ppt_TIME_IS, DK, 131, {10, 30}, L, P, {131, 94, 105}},
    {"Italian 22:28", ppt_TIME_IS, IT, 131, {22, 28}, L, P, {131, 104, 86, 126, 178}},
    {"Korean 11:15", ppt_TIME_IS, KR, 131, {11, 15}, L, P, {131, 126, 158, 94, 89, 170, 173}},
    {"Korean 12:10", ppt_TIME_IS, KR, 131, {12, 10}, L, P, {131, 127, 159, 94, 170, 173}},
    {"Turkish 08:07", ppt_TIME_IS, TR, 131, {8, 7}, L, P, {131, 92, 83, 91}},
    {"Russian 01:01", ppt_TIME_IS, RU, 131, {1, 1}, L, P, {85, 201, 198, 204}},
    {"Russian 21:43", ppt_TIME_IS, RU, 131, {21, 43}, L, P, {104, 85, 201, 106, 87, 205}},
    {"Russian 05:15", ppt_TIME_IS, RU, 131, {5, 15}, L, P, {89, 200, 99, 203}},
    {"Russian 02:30", ppt_TIME_IS, RU, 131, {2, 30}, L, P, {86, 202, 105, 203}},
    {"no time", ppt_TIME_IS, US, 131, {}, L, P, {131, 96, 126}},
    {"no time, L' 0", ppt_TIME_IS, US, 131, {}, 0, P, {131, 96, 126}},
    {"Chinese no time", ppt_TIME_IS, CN, 131, {}, L, P, {131, 83, 225}},
    {"Danish no time", ppt_TIME_IS, DK, 131, {}, L, P, {131, 190, 104}},
    {"Turkish no time", ppt_TIME_IS, TR, 131, {}, L, P, {131, 104, 88}},
    {"Korean no time", ppt_TIME_IS, KR, 131, {}, L, P, {131, 126, 159, 173}},
    {"Russian no time", ppt_TIME_IS, RU, 131, {}, L, P, {83, 200}},
    {"hour 0 alone", ppt_TIME_IS, US, 131, {0}, L, P, {131, 84, 126}},
    {"Korean hour 0 alone", ppt_TIME_IS, KR, 131, {0}, L, P, {131, 126, 159, 173}},
    {"Russian hour 0 alone", ppt_TIME_IS, RU, 131, {0}, L, P, {83, 200}},
    {"hour 12 alone", ppt_TIME_IS, US, 131, {12}, L, P, {131, 96, 127}},
    {"24:05", ppt_TIME_IS, US, 131, {24, 5}, L, P, {131, 96, 84, 89, 127}},
    {"Italian 24:05", ppt_TIME_IS, IT, 131, {24, 5}, L, P, {131, 84, 126, 89}},
    {"Italian hour 24 alone", ppt_TIME_IS, IT, 131, {24}, L, P, {131, 104, 88}},
    {"Swedish 24:05", ppt_TIME_IS, SE, 131, {24, 5}, L, P, {131, 104, 88, 89}},
    {"Russian 24:05", ppt_TIME_IS, RU, 131, {24, 5}, L, P, {104, 88, 202, 89, 203}},
    {"hour 25 alone", ppt_TIME_IS, US, 131, {25}, L, P, {131, 84, 126}},
    {"hour 255 with minute", ppt_TIME_IS, US, 131, {255, 30}, L, P, {131, 84, 105, 126}},
    {"minute 60", ppt_TIME_IS, US, 131, {12, 60}, L, P, {131, 96, 108, 127}},
    {"Russian minute 60", ppt_TIME_IS, RU, 131, {12, 60}, L, P, {96, 200}},
    {"minute 61", ppt_TIME_IS, US, 131, {12, 61}, L, P, {131, 96, 127}},
    {"minute byte ignored at L' 2", ppt_TIME_IS, US, 131, {13, 45}, 2, P, {131, 85, 127}},
    {"Korean wake-up 07:30", ppt_WAKEUP_TIME, KR, 27, {7, 30}, L, P, {27, 126, 154, 105, 170, 173}},
    {"Italian wake-up hour 24 alone", ppt_WAKEUP_TIME, IT, 27, {24}, L, P, {27, 84}},
    {"Russian wake-up 22:00", ppt_WAKEUP_TIME, RU, 27, {22, 0}, L, P, {27, 104, 86, 202}},
    {"wake-up no time", ppt_WAKEUP_TIME, US, 27, {}, L, P, {27, 96, 126}},
    {"Korean 215 at 13:05", ppt_PPT_PRESELECTED_02_04_09, KR, 215, {13, 5}, L, P,
     {223, 127, 148, 89, 170, 229, 227, 215}},
    {"Korean 213 at 10:00", ppt_PPT_PRESELECTED_02_04_09, KR, 213, {10, 0}, L, P, {223, 126, 157, 229, 213}},
    {"Chinese 220 at 10:00", ppt_PPT_PRESELECTED_02_04_09, CN, 220, {10, 0}, L, P, {36, 220, 94, 225}},
    {"220 at 18:20", ppt_PPT_PRESELECTED_02_04_09, US, 220, {18, 20}, L, P, {220, 90, 104, 127}},
    {"Italian 213 hour 24 alone", ppt_PPT_PRESELECTED_02_04_09, IT, 213, {24}, L, P, {213, 104, 88}},

    // Dates.
    {"3/21", ppt_DATE_IS, US, 132, {3, 21}, L, P, {132, 116, 104, 148}},
    {"Norwegian 3/21", ppt_DATE_IS, NO, 132, {3, 21}, L, P, {132, 104, 148, 116}},
    {"Danish 3/21", ppt_DATE_IS, DK, 132, {3, 21}, L, P, {132, 177, 116}},
    {"Russian 3/21", ppt_DATE_IS, RU, 132, {3, 21}, L, P, {104, 223, 116}},
    {"Korean 3/21", ppt_DATE_IS, KR, 132, {3, 21}, L, P, {132, 116, 104, 85, 172, 173}},
    {"Chinese 3/21", ppt_DATE_IS, CN, 132, {3, 21}, L, P, {132, 116, 104, 85, 224}},
    {"Italian 3/21", ppt_DATE_IS, IT, 132, {3, 21}, L, P, {132, 177, 116}},
    {"Swedish 3/21", ppt_DATE_IS, SE, 132, {3, 21}, L, P, {132, 104, 148, 116}},
    {"Turkish 3/21", ppt_DATE_IS, TR, 132, {3, 21}, L, P, {132, 104, 85, 116}},
    {"Spanish 3/21", ppt_DATE_IS, 76, 132, {3, 21}, L, P, {132, 116, 104, 85}},
    {"12/30", ppt_DATE_IS, US, 132, {12, 30}, L, P, {132, 125, 168}},
    {"12/31", ppt_DATE_IS, US, 132, {12, 31}, L, P, {132, 125, 105, 148}},
    {"Chinese 1/31", ppt_DATE_IS, CN, 132, {1, 31}, L, P, {132, 114, 105, 85, 224}},
    {"Danish 1/31", ppt_DATE_IS, DK, 132, {1, 31}, L, P, {132, 186, 114}},
    {"Italian 1/1", ppt_DATE_IS, IT, 132, {1, 1}, L, P, {132, 148, 114}},
    {"Italian 1/28", ppt_DATE_IS, IT, 132, {1, 28}, L, P, {132, 178, 114}},
    {"Italian 1/31", ppt_DATE_IS, IT, 132, {1, 31}, L, P, {132, 179, 114}},
    {"Korean 1/15", ppt_DATE_IS, KR, 132, {1, 15}, L, P, {132, 114, 94, 89, 172, 173}},
    {"Korean 1/20", ppt_DATE_IS, KR, 132, {1, 20}, L, P, {132, 114, 104, 172, 173}},
    {"Russian 1/30", ppt_DATE_IS, RU, 132, {1, 30}, L, P, {243, 114}},
    {"Russian 1/31", ppt_DATE_IS, RU, 132, {1, 31}, L, P, {105, 223, 114}},
    {"month 13 is January", ppt_DATE_IS, US, 132, {13, 1}, L, P, {132, 114, 148}},
    {"month 0", ppt_DATE_IS, US, 132, {0, 1}, L, P, {132, 113, 148}},
    {"day 32 not spoken", ppt_DATE_IS, US, 132, {3, 32}, L, P, {132, 116}},
    {"day 0", ppt_DATE_IS, US, 132, {3, 0}, L, P, {132, 116, 147}},
    {"Korean 216 on 1/5", ppt_PPT_PRESELECTED_03_05, KR, 216, {1, 5}, L, P, {223, 114, 89, 172, 229, 227, 215}},
    {"Korean 214 on 1/5", ppt_PPT_PRESELECTED_03_05, KR, 214, {1, 5}, L, P, {223, 114, 89, 172, 229, 227, 214}},
    {"Chinese 214 on 1/5", ppt_PPT_PRESELECTED_03_05, CN, 214, {1, 5}, L, P, {36, 214, 114, 89, 224}},
    {"Russian 214 on 3/1", ppt_PPT_PRESELECTED_03_05, RU, 214, {3, 1}, L, P, {214, 206, 116}},
    {"Russian 214 on 3/3", ppt_PPT_PRESELECTED_03_05, RU, 214, {3, 3}, L, P, {214, 177, 116}},
    {"Russian 214 on 3/22", ppt_PPT_PRESELECTED_03_05, RU, 214, {3, 22}, L, P, {214, 104, 207, 116}},
    {"Russian 214 on 3/25", ppt_PPT_PRESELECTED_03_05, RU, 214, {3, 25}, L, P, {214, 104, 179, 116}},
    {"Russian 214 on 3/31", ppt_PPT_PRESELECTED_03_05, RU, 214, {3, 31}, L, P, {214, 195, 206, 116}},
    {"Russian 214 on 3/0", ppt_PPT_PRESELECTED_03_05, RU, 214, {3, 0}, L, P, {214, 116}},
    {"216 on 2/29", ppt_PPT_PRESELECTED_03_05, US, 216, {2, 29}, L, P, {216, 115, 104, 156}},

    // Received time.
    {"received time English", ppt_RECEIVED_TIME_IS, US, 236, {3, 21, 13, 5}, L, REJ, {}},
    {"received time Russian", ppt_RECEIVED_TIME_IS, RU, 236, {3, 21, 13, 5}, L, P, {236}},
    {"Korean received 3/21 13:05", ppt_RECEIVED_TIME_IS, KR, 236, {3, 21, 13, 5}, L, P,
     {236, 116, 104, 85, 172, 127, 148, 89, 170, 173}},
    {"Korean received 1/1 00:15", ppt_RECEIVED_TIME_IS, KR, 236, {1, 1, 0, 15}, L, P,
     {236, 114, 85, 172, 126, 159, 94, 89, 170, 173}},
    {"Korean received 1/1 12:40", ppt_RECEIVED_TIME_IS, KR, 236, {1, 1, 12, 40}, L, P,
     {236, 114, 85, 172, 127, 159, 106, 170, 173}},
    {"Korean received 1/1 11:10", ppt_RECEIVED_TIME_IS, KR, 236, {1, 1, 11, 10}, L, P,
     {236, 114, 85, 172, 126, 158, 94, 170, 173}},
    {"Korean received unlimited", ppt_RECEIVED_TIME_IS, KR, 236, {13, 1, 25, 0}, L, P,
     {236, 126, 85, 172, 127, 160, 173}},

    // Dial strings.
    {"extension 1230*#", ppt_EXTENSION_IS, US, 133, {0x12, 0x3A, 0xBC}, L, P, {128, 85, 86, 87, 84, 53, 56}},
    {"Korean extension 1230*#", ppt_EXTENSION_IS, KR, 133, {0x12, 0x3A, 0xBC}, L, P, {128, 85, 86, 87, 83, 238, 239}},
    {"Russian extension 1230*#", ppt_EXTENSION_IS, RU, 133, {0x12, 0x3A, 0xBC}, L, P, {128, 85, 86, 87, 83, 53, 56}},
    {"extension byte 0xD0", ppt_EXTENSION_IS, US, 133, {0xD0}, L, REJ, {}},
    {"extension low nibble 13", ppt_EXTENSION_IS, US, 133, {0x1D}, L, REJ, {}},
    {"extension invalid late in the string", ppt_EXTENSION_IS, US, 133, {0x12, 0x34, 0xF0}, L, REJ, {}},
    {"extension empty", ppt_EXTENSION_IS, US, 133, {}, L, REJ, {}},
    {"extension L' 0", ppt_EXTENSION_IS, US, 133, {}, 0, REJ, {}},
    {"extension nibbles 0 skipped", ppt_EXTENSION_IS, US, 133, {0x10, 0x01, 0x00}, L, P, {128, 85, 85}},
    {"extension of set byte length only", ppt_EXTENSION_IS, US, 133, {0x12, 0x34}, 2, P, {128, 85, 86}},
    {"forward 0x10", ppt_FWD_STN, US, 29, {0x10}, L, P, {29, 85}},
    {"Korean forward 0x10", ppt_FWD_STN, KR, 29, {0x10}, L, P, {85, 29}},
    {"forward empty", ppt_FWD_STN, US, 29, {}, L, REJ, {}},
    {"forward invalid", ppt_FWD_STN, KR, 29, {0xE0}, L, REJ, {}},
    {"speed forward empty", ppt_FWD_SPEED, US, 30, {}, L, P, {30, 83}},
    {"Korean speed forward empty", ppt_FWD_SPEED, KR, 30, {}, L, P, {50, 83, 30}},
    {"speed forward invalid", ppt_FWD_SPEED, US, 30, {0x45, 0x6F}, L, P, {3}},
    {"speed forward 12", ppt_FWD_SPEED, US, 30, {0x12}, L, P, {30, 85, 86}},
    {"Korean speed forward 12", ppt_FWD_SPEED, KR, 30, {0x12}, L, P, {50, 85, 86, 29}},
    {"extend forward 12", ppt_EXTEND_FWD, US, 209, {0x12}, L, P, {209, 85, 86}},
    {"Korean extend forward 12", ppt_EXTEND_FWD, KR, 209, {0x12}, L, P, {224, 225, 85, 86, 209}},
    {"extend forward invalid", ppt_EXTEND_FWD, US, 209, {0xFF}, L, REJ, {}},
    {"extend forward empty", ppt_EXTEND_FWD, KR, 209, {}, L, REJ, {}},
    {"Korean call from 12", ppt_CALL_FROM_XXXX, KR, 241, {0x01, 0x20}, L, P, {85, 86, 241}},
    {"English call from", ppt_CALL_FROM_XXXX, US, 241, {0x01, 0x20}, L, REJ, {}},
    {"Russian call from", ppt_CALL_FROM_XXXX, RU, 241, {0x01, 0x20}, L, P, {241}},
    {"Russian call from invalid", ppt_CALL_FROM_XXXX, RU, 241, {0xFF}, L, P, {241}},
    {"Russian call from empty", ppt_CALL_FROM_XXXX, RU, 241, {}, L, P, {241}},
    {"Korean call from empty", ppt_CALL_FROM_XXXX, KR, 241, {}, L, REJ, {}},
    {"Korean call from invalid", ppt_CALL_FROM_XXXX, KR, 241, {0x1E}, L, REJ, {}},
    {"Korean call to 12", ppt_CALL_TO_XXXX, KR, 242, {0x01, 0x20}, L, P, {85, 86, 242}},
    {"Korean call to *0", ppt_CALL_TO_XXXX, KR, 242, {0xBA}, L, P, {238, 83, 242}},
    {"English call to", ppt_CALL_TO_XXXX, US, 242, {0x12}, L, REJ, {}},
    {"Russian call to", ppt_CALL_TO_XXXX, RU, 242, {0x12}, L, P, {242}},

    // Addresses.
    {"IP 10.0.100.255", ppt_IP_ADDRESS, US, 62, {10, 0, 100, 255}, L, P,
     {62, 85, 84, 138, 84, 138, 85, 84, 84, 138, 86, 89, 89}},
    {"Chinese IP 10.1.1.1", ppt_IP_ADDRESS, CN, 62, {10, 1, 1, 1}, L, P, {62, 231, 84, 138, 231, 138, 231, 138, 231}},
    {"Russian IP 0.100.121.5", ppt_IP_ADDRESS, RU, 62, {0, 100, 121, 5}, L, P,
     {62, 83, 138, 244, 102, 138, 244, 104, 85, 138, 89}},
    {"Russian IP 20.119.230.35", ppt_IP_ADDRESS, RU, 62, {20, 119, 230, 35}, L, P,
     {62, 104, 138, 244, 103, 138, 245, 105, 138, 105, 89}},
    {"IP 192.168.1.7", ppt_IP_ADDRESS, US, 62, {192, 168, 1, 7}, L, P,
     {62, 85, 93, 86, 138, 85, 90, 92, 138, 85, 138, 91}},
    {"MAC 02:AB:3E:00:00:01", ppt_MAC_ADDRESS, US, 63, {0x02, 0xAB, 0x3E, 0x00, 0x00, 0x01}, L, P,
     {63, 84, 86, 139, 140, 87, 143, 84, 84, 84, 84, 84, 85}},
    {"Russian MAC 02:AB:3E:00:00:01", ppt_MAC_ADDRESS, RU, 63, {0x02, 0xAB, 0x3E, 0x00, 0x00, 0x01}, L, P,
     {63, 83, 86, 45, 139, 140, 45, 87, 143, 45, 83, 83, 45, 83, 83, 45, 83, 85}},
    {"Chinese MAC 11:DF:00:00:00:10", ppt_MAC_ADDRESS, CN, 63, {0x11, 0xDF, 0x00, 0x00, 0x00, 0x10}, L, P,
     {63, 231, 231, 142, 144, 84, 84, 84, 84, 84, 84, 231, 84}},

    // Nation sentences and the vertical group.
    {"Korean 217", ppt_USER_OOF_AT_HOME_BRANCH, KR, 217, {}, L, P, {223, 227, 217, 230}},
    {"Korean 221", ppt_USER_OOF_AT_HOME_BRANCH, KR, 221, {}, L, P, {223, 225, 221}},
    {"Korean 222", ppt_USER_OOF_AT_HOME_BRANCH, KR, 222, {}, L, P, {223, 225, 222}},
    {"Korean 219 with 0x10", ppt_PPT_PRESELECTED_07_08_211, KR, 219, {0x10}, L, P, {223, 226, 231, 128, 85, 218}},
    {"English 219 with 0x10", ppt_PPT_PRESELECTED_07_08_211, US, 219, {0x10}, L, P, {219, 85}},
    {"Korean 211 with 0x10", ppt_PPT_PRESELECTED_07_08_211, KR, 211, {0x10}, L, P, {224, 228, 85, 211}},
    {"Korean 218 with #*", ppt_PPT_PRESELECTED_07_08_211, KR, 218, {0xCB}, L, P, {223, 226, 231, 239, 238, 218}},
    {"Russian 211 with 0", ppt_PPT_PRESELECTED_07_08_211, RU, 211, {0xA0}, L, P, {211, 83}},
    {"211 with no string", ppt_PPT_PRESELECTED_07_08_211, US, 211, {}, L, P, {3}},
    {"Korean 211 invalid", ppt_PPT_PRESELECTED_07_08_211, KR, 211, {0xF1}, L, P, {3}},
    {"press 12", ppt_PRESS_X, US, 264, {12}, L, P, {264, 3}},
    {"press 0", ppt_PRESS_X, US, 264, {0}, L, P, {264, 84}},
    {"press opening is 264 for 245", ppt_PRESS_X, US, 245, {7}, L, P, {264, 91}},
    {"292 with 0x12 0x34", ppt_VERTICAL_NEW_269, US, 292, {0x12, 0x34}, L, P, {292, 85, 86, 87, 88}},
    {"292 with 0xE1", ppt_VERTICAL_NEW_269, US, 292, {0xE1}, L, P, {3}},
    {"271 with no string", ppt_VERTICAL_NEW_269, US, 271, {}, L, P, {271}},
    {"Korean 269 keeps the default digits", ppt_VERTICAL_NEW_269, KR, 269, {0xAB, 0xC0}, L, P, {269, 84, 53, 56}},
    {"297 with 23 59 1 31", ppt_VERTICAL_NEW_297, US, 297, {23, 59, 1, 31}, L, P, {297, 95, 107, 93, 127, 114, 105, 148}},
    {"Korean 297 keeps the default grammar", ppt_VERTICAL_NEW_297, KR, 297, {9, 5, 3, 21}, L, P,
     {297, 93, 84, 89, 126, 116, 104, 148}},
    {"297 out of range", ppt_VERTICAL_NEW_297, US, 297, {25, 61, 13, 32}, L, P, {297, 84, 126, 114}},
    {"297 reads four bytes whatever L'", ppt_VERTICAL_NEW_297, US, 297, {13, 0, 12, 30}, 1, P, {297, 85, 127, 125, 168}},
    {"309 with 0 9 12 18 25", ppt_VERTICAL_NEW_309, US, 309, {0, 9, 12, 18, 25}, L, P,
     {309, 84, 84, 314, 84, 93, 314, 85, 86, 314, 85, 92, 314}},
    {"309 with no values", ppt_VERTICAL_NEW_309, US, 309, {}, L, P, {309}},
    {"309 with 19", ppt_VERTICAL_NEW_309, US, 309, {19}, L, P, {309}},
    {"263 unchecked", ppt_VERTICAL_NEW_263, US, 263, {0x1D, 0xA0, 0xFB}, L, P, {263, 85, 84, 53}},
    {"263 with no string", ppt_VERTICAL_NEW_263, US, 263, {}, L, P, {263}},
};

// Turns a list into text so that a failed comparison prints both lists whole. An empty list
// becomes an empty string, which is what reject and end-only rows expect.
std::string describe(const Prompts& p) {
    std::string s;
    // The space after each number keeps the entries apart: {8, 5} gives "8 5 " and {85} gives "85
    // ", so different lists cannot produce the same text.
    for (auto v : p) s += std::to_string(v) + " ";
    return s;
}

TEST(Phrases, EveryCaseOfTheTable) {
    for (const auto& c : kCases) {
        // Every row runs even if an earlier one failed, since the checks below are EXPECT and not
        // ASSERT. One run thus shows all rows that a change to a shared number or grammar routine
        // has affected.
        SCOPED_TRACE(c.name);
        const PhraseOutcome got = run(c.build, c.nation, c.p, c.params, c.length);
        // The kind is checked apart from the list because kReject and kEndOnly both come with no
        // prompts and would otherwise look the same.
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(describe(got.prompts), describe(c.want));
        // This differs from the prompts in some rows: Korean 216 on 1/5 closes with prompt 215 but
        // must still report 216.
        EXPECT_EQ(got.number, c.p);  // the requested number, for `num` and the event payloads
    }
}

// Lists are cut at the 255th entry, also in the middle of a value's prompts.
TEST(Phrases, LongInputStopsAtTheLastEntry) {
    // Each byte 0x12 is spoken as 85 86, so the position of the cut can be read from the last
    // entry. With the set byte the command has 151 bytes, and the 300 digits alone are more than a
    // list can hold.
    const Bytes digits(150, 0x12);  // a 300-digit dial string
    const Prompts ext = run(ppt_EXTENSION_IS, US, 133, digits, L).prompts;
    // ASSERT stops the test if the size is wrong, as the comparison that follows would then only
    // repeat the failure at great length.
    ASSERT_EQ(ext.size(), kMaxPhraseEntries);
    // The opening 128 and 127 pairs make 1 + 254 = 255 entries, so the list ends on a complete
    // pair, with the 254th digit. The other 46 digits are dropped and the outcome is still a list
    // to play, not an error.
    EXPECT_EQ(describe(ext), describe(repeated({128}, 127, {85, 86})));

    // Korean 219 opens with four prompts, 223 226 231 128, and normally closes with 218 after the
    // digits.
    const Prompts korean = run(ppt_PPT_PRESELECTED_07_08_211, KR, 219, digits, L).prompts;
    // This has to be an ASSERT: back() on an empty list would be undefined behaviour.
    ASSERT_EQ(korean.size(), kMaxPhraseEntries);
    // After the four opening prompts 251 places are left. That is an odd number, so the last digit
    // placed is the first of a pair, the 1 spoken as 85. A list ending in 218 would mean that room
    // had been kept for the closing prompt.
    EXPECT_EQ(korean.back(), 85);  // the closing prompt no longer fits

    // Each value 0 takes three entries, 84 84 314, so 100 values would need 301 with the opening
    // 309.
    const Prompts values = run(ppt_VERTICAL_NEW_309, US, 309, Bytes(100, 0), L).prompts;
    ASSERT_EQ(values.size(), kMaxPhraseEntries);
    // The inner call gives 309 and 84 complete values, 1 + 252 = 253 entries. The outer call adds
    // the 84 84 of the next value, which reaches 255. Its closing 314 is cut off, so the limit
    // applies to single prompts and not to whole values.
    EXPECT_EQ(describe(values), describe(repeated(repeated({309}, 84, {84, 84, 314}), 1, {84, 84})));
}

// A command shorter than the bytes a builder reads at fixed positions: what it lacks is 0,
// nothing is read past the command.
TEST(Phrases, ShortCommandsReadMissingBytesAsZero) {
    // Unlike a table row, command holds the whole command here and no set byte is added to it. The
    // length is a plain 16-bit value with no special meaning, so even 0xFFFF is passed on as it
    // is. There is no kind, because all these cases are expected to play.
    struct Short { const char* name; PhraseBuilder build; int nation; std::uint16_t p; Bytes command; std::uint16_t length; Prompts want; };
    // In the date case the only byte, 2, is read as the month and the missing day as 0, which
    // gives 115 and 147. The dial string claims 8 data bytes but has one; the missing ones are
    // zero nibbles, which are skipped, so nothing follows 85 86. ppt_VERTICAL_NEW_309 differs: a
    // missing value is not spoken as 0, which would add 84 84 314 for each, so its list ends after
    // the 5. ppt_TIME_IS with L' 0xFFFF and no bytes speaks hour 0, 84 126, not the 96 126 it
    // gives for L' 0.
    const Short cases[] = {
        {"IP from nothing", ppt_IP_ADDRESS, US, 62, {}, 0, {62, 84, 138, 84, 138, 84, 138, 84}},
        {"MAC from one byte", ppt_MAC_ADDRESS, US, 63, {0xAB}, 1, {63, 139, 140, 84, 84, 84, 84, 84, 84, 84, 84, 84, 84}},
        {"third count cut short", ppt_YOU_HAVE, US, 19, {0, 0, 0, 0, 0}, 7, {19, 135}},
        {"first count cut short", ppt_YOU_HAVE, US, 19, {0}, 7, {19, 135}},
        {"date from the set byte alone", ppt_DATE_IS, US, 132, {2}, 1, {132, 115, 147}},
        {"queue count from nothing", ppt_QUEUED_CO, US, 31, {}, 0, {31}},
        {"press from nothing", ppt_PRESS_X, US, 264, {}, 1, {264, 84}},
        {"dial string longer than the command", ppt_EXTENSION_IS, US, 133, {0x12}, 9, {128, 85, 86}},
        {"received time cut short", ppt_RECEIVED_TIME_IS, KR, 236, {3}, 1, {236, 116, 84, 172, 126, 159, 173}},
        {"values longer than the command", ppt_VERTICAL_NEW_309, US, 309, {5}, 40, {309, 84, 89, 314}},
        {"length below 2 with no bytes", ppt_TIME_IS, US, 131, {}, 0xFFFF, {131, 84, 126}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The builder is called directly. run() would append the set byte, and a command meant to
        // be empty would then supply a 1 where the case expects a missing byte to read as 0.
        const PhraseOutcome got = c.build(PhraseArgs{c.nation, c.p, c.command, c.length});
        // Missing bytes alone must not turn a phrase into a reject: once they are read as 0, these
        // commands are handled like complete ones.
        EXPECT_EQ(got.kind, Kind::kPlay);
        EXPECT_EQ(describe(got.prompts), describe(c.want));
    }
}

}  // namespace

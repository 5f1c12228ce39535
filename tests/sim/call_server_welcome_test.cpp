// What the call-server emulator tells a board that registers: the slot in its answer, and the
// nation and the date and time in the board attributes, laid out as the board reads them.
#include <gtest/gtest.h>

#include <ctime>

#include "callserver/call_server.h"

namespace {

using sim::Bytes;

// A registration's element 01 (the board's MAC) as the answer echoes it.
const Bytes kRegistration = {0x01, 6, 2, 0, 10, 1, 1, 7};

TEST(CallServerWelcome, AnswerNamesTheSlotOnlyWhenGivenOne) {
    const Bytes bare = sim::registration_answer(kRegistration, 0x10000000, 0x0A010101);
    const Bytes slotted = sim::registration_answer(kRegistration, 0x10000000, 0x0A010101, 0x0102);
    ASSERT_EQ(slotted.size(), bare.size() + 4);
    // Only the slot element is added, after everything the bare answer holds; the length grows.
    EXPECT_EQ(Bytes(slotted.begin() + 9, slotted.end() - 4), Bytes(bare.begin() + 9, bare.end()));
    EXPECT_EQ(Bytes(slotted.end() - 4, slotted.end()), (Bytes{0x48, 2, 0x01, 0x02}));
    EXPECT_EQ(slotted[7] << 8 | slotted[8], (bare[7] << 8 | bare[8]) + 4);
}

TEST(CallServerWelcome, AttributesCarryTheNationAndTheBoardsDateFields) {
    struct Case {
        const char* name;
        int year, month, day, wday, hour, min, sec;
        Bytes date;  // day, month, two-digit year, weekday from Monday, hour, minute, second
    };
    const Case cases[] = {
        {"a Sunday is the last weekday", 2026, 12, 27, 0, 8, 5, 59, {27, 12, 26, 6, 8, 5, 59}},
        {"a Monday is the first", 2027, 1, 4, 1, 0, 0, 0, {4, 1, 27, 0, 0, 0, 0}},
        {"a year of the last century", 1999, 2, 28, 0, 23, 59, 58, {28, 2, 99, 6, 23, 59, 58}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::tm t{};
        t.tm_year = c.year - 1900;
        t.tm_mon = c.month - 1;
        t.tm_mday = c.day;
        t.tm_wday = c.wday;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        t.tm_sec = c.sec;
        const Bytes m = sim::board_attributes(0xAABBCCDD, 0x1FFF, t);
        Bytes want = {0xAA, 0xBB, 0xCC, 0xDD, 0, 2, 7, 0, 13, 0x12, 2, 0x1F, 0xFF, 0x1D, 7};
        want.insert(want.end(), c.date.begin(), c.date.end());
        EXPECT_EQ(m, want);
    }
}

}  // namespace

/*
 * Checks how DSP commands are laid out in memory: writing a header into a buffer, stepping through
 * a list of commands, and reading class, type and words back. The tests use local buffers alone,
 * so no board or emulator takes part. The walk changes the message it is given, which is why the
 * list test hands it a copy.
 */
#include "vapi/gtl_message.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

TEST(CommandLayout, SetupRoundsTheHeaderLengthsOnly) {
    struct Case { std::uint16_t len; std::uint16_t header; std::uint8_t byte0; };
    // Both lengths are rounded up to a multiple of 4, while byte 0 keeps the given one: 14 gives
    // 16 and 14. Of 0x10A only the low byte, 10, counts, which gives 12.
    for (const Case c : {Case{10, 12, 10}, Case{12, 12, 12}, Case{14, 16, 14}, Case{0x10A, 12, 10}}) {
        std::array<std::uint8_t, 16> data{};
        GtlMsg m{};
        m.fifo = data.data();
        VCORE_SetupCmdMsg(&m, 5, vapi::kClassChannel, vapi::kTypeCommand, 0x8001, c.len);
        EXPECT_EQ(m.length, c.header) << c.len;
        EXPECT_EQ(m.data_length, c.header);
        EXPECT_EQ(m.flags, 3);
        EXPECT_EQ(m.channel_id, 5);
        EXPECT_EQ(data[0], c.byte0);
        EXPECT_EQ(data[1], 0);
        EXPECT_EQ(data[2], vapi::kTypeCommand);
        EXPECT_EQ(data[3], vapi::kClassChannel);
        EXPECT_EQ(data[4], 0x01);
        EXPECT_EQ(data[5], 0x80);
    }
}

TEST(CommandLayout, ListWalkStopsAtTheEnd) {
    // A 10-byte and a 12-byte command, sent: 12 + 12 + the 4-byte end.
    std::vector<std::uint8_t> data(28, 0);
    data[0] = 10;
    data[12] = 12;
    GtlMsg m{vapi::kFlagList | vapi::kFlagValid, 28, 1, 0, 28, data.data()};
    GtlMsg copy = m;
    ASSERT_EQ(VCORE_GetNextMsg(&copy), &copy);
    EXPECT_EQ(copy.fifo, data.data() + 12);
    EXPECT_EQ(data[13], 0);  // only the first command carries the index
    EXPECT_EQ(VCORE_GetNextMsg(&copy), nullptr);
    EXPECT_EQ(copy.data_length, 4u);
    EXPECT_EQ(VCORE_GetNextMsg(nullptr), nullptr);
    std::vector<std::uint8_t> zero(8, 0);
    GtlMsg z{3, 8, 1, 0, 8, zero.data()};
    EXPECT_EQ(VCORE_GetNextMsg(&z), nullptr);  // a zero length byte ends the list
}

TEST(CommandLayout, ClassAndTypeFollowTheForm) {
    std::vector<std::uint8_t> d = {10, 7, 0x02, 0x06, 0x10, 0x00, 0, 0, 5, 0};
    GtlMsg list{3, 12, 0xFFFF, 0, 10, d.data()};
    EXPECT_EQ(vapi::msg_class(list), 6);
    EXPECT_EQ(vapi::msg_type(list), 2);
    EXPECT_EQ(vapi::msg_function_code(list), 0x0010);
    EXPECT_EQ(vapi::msg_word(list, vapi::kCmdStatusOffset), 5);
    EXPECT_EQ(vapi::msg_word(list, 10), 0);  // past the data
    GtlMsg single = list;
    // With flags 3, byte 3 is the class and byte 2 the type; with flags 2 the two swap.
    single.flags = 2;
    EXPECT_EQ(vapi::msg_class(single), 2);
    EXPECT_EQ(vapi::msg_type(single), 6);
    GtlMsg empty{};
    EXPECT_EQ(vapi::msg_class(empty), 0);
}

}  // namespace

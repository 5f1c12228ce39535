// The message store: file names, the number texts, the header the channel record writes and
// rewrites, and the delete command.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "vsf/channel_record.h"
#include "vsf/free_space.h"
#include "vsf/message_store.h"
#include "vsf/vsf_fixture.h"

namespace {

using vsf_test::Bytes;
using vsf_test::command;
using vsf_test::pattern;

TEST(StorePaths, BoardPathsOfEachKind) {
    char p[vsf::kStorePath];
    vsf::prompt_path(p, 2, 117);
    EXPECT_STREQ(p, "/mnt/nand1/msg/2/117.ppt");
    vsf::greeting_path(p, 3, 72);
    // Greetings of all sets share one directory, so the set goes into the file name: set 3, number
    // 72 gives 3_72.sys. Prompts have a directory for each set instead.
    EXPECT_STREQ(p, "/mnt/nand1/stg/3_72.sys");
    vsf::message_path(p, 31, 65535);
    EXPECT_STREQ(p, "/mnt/nand31/65535.usr");
    vsf::preamble_path(p, 22, 7);
    EXPECT_STREQ(p, "/mnt/nand22/7.pre");
}

// The importers name files by what was uploaded; the older greeting store keeps the names.
TEST(StorePaths, FilePathsOfUploadedNames) {
    EXPECT_EQ(vsf::prompt_file_path(3, "prompt.ver"), "/mnt/nand1/msg/3/prompt.ver");
    EXPECT_EQ(vsf::greeting_file_path(1, "15.sys"), "/mnt/nand1/stg/1_15.sys");
    EXPECT_EQ(vsf::greeting_file_path(2, "5.sys", vsf::kOldGreetingDir), "/mnt/nand2/2_5.sys");
}

TEST(NumberTexts, LogicalNumbersUnpackDigitByDigit) {
    struct Case {
        std::uint32_t packed;
        const char* text;
    };
    // Nibbles are read from the most significant end: 1 to 9 are themselves, 0xA is the digit 0,
    // 0xB is * and 0xC is #. Nibbles of 0 and from 0xD up are skipped and do not end the number.
    // So 0xC0000001 gives "#1", and 0xFEDCBA98 drops F, E and D and gives "#*098".
    const Case kCases[] = {
        {0x1A2B0000, "102*"},
        {0xC0000001, "#1"},
        {0xFEDCBA98, "#*098"},
        {0x00000000, ""},
        {0x99999999, "99999999"},
    };
    for (const auto& c : kCases) {
        char text[16];
        // Filling with 'x' makes a missing terminator show up, above all for the packed value 0,
        // whose text must be empty.
        std::memset(text, 'x', sizeof text);
        change_logical_to_string(c.packed, text);
        EXPECT_STREQ(text, c.text) << std::hex << c.packed;
    }
}

TEST(NumberTexts, PhysicalNumbersInDecimal) {
    struct Case {
        std::uint32_t n;
        const char* text;
    };
    // 65535 is the largest number converted. For 65536 the buffer must keep what it held before
    // the call.
    const Case kCases[] = {{0, "0"}, {7, "7"}, {65535, "65535"}, {65536, "untouched"}};
    for (const auto& c : kCases) {
        char text[16] = "untouched";
        change_physical_to_string(c.n, text);
        EXPECT_STREQ(text, c.text) << c.n;
    }
}

class MessageStore : public vsf_test::VsfTest {
protected:
    // A type-1 record command's payload: type, number, then elements.
    static Bytes record_payload(std::uint16_t number, const Bytes& elements) {
        // The number goes high byte first: 300 is sent as 0x01, 0x2C.
        Bytes p = {1, static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)};
        p.insert(p.end(), elements.begin(), elements.end());
        return p;
    }
    static Bytes all_elements() {
        // An element is its id, the length of its value, then the value. Elements 1 and 2 carry a
        // 16-bit physical number followed by the packed logical number: 0x00C9 is stored as the
        // text "201" and 0x1A2B0000 as callee.
        return {1, 6, 0x00, 0xC9, 0x1A, 0x2B, 0x00, 0x00,  // callee 201, 102*
                2, 6, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04,  // caller 65535
                3, 4, 'A', 'C', 'M', 'E',
                11, 4, 27, 12, 26, 6,
                12, 3, 23, 59, 58,
                16, 1, 0x81};
    }
};

TEST_F(MessageStore, RecordInfoStoresEachElement) {
    // The index 2 chooses the channel record to fill; the number 9 inside the payload is the
    // message's.
    set_channel_record_info(2, command(161, record_payload(9, all_elements())));
    const VsfChan& c = vsf_chan[2];
    EXPECT_STREQ(c.callee_str, "201");
    EXPECT_EQ(c.callee, 0x1A2B0000u);
    EXPECT_STREQ(c.caller_str, "65535");
    EXPECT_EQ(c.caller, 0x01020304u);
    EXPECT_STREQ(c.cli_info, "ACME");
    EXPECT_EQ(c.day, 27);
    EXPECT_EQ(c.week, 6);
    EXPECT_EQ(c.sec, 58);
    EXPECT_EQ(c.flag, 0x81);
}

TEST_F(MessageStore, NameIsCutAt23CharactersOrItsFirstNul) {
    struct Case {
        const char* name;
        Bytes value;
        const char* want;
    };
    // 30 letters end up as 23, which leaves one byte of a 24-byte name field for the NUL.
    const Case kCases[] = {
        {"long", Bytes(30, 'n'), "nnnnnnnnnnnnnnnnnnnnnnn"},
        {"nul inside", {'a', 'b', 0, 'c'}, "ab"},
        {"empty", {}, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Old text shows that a new name replaces it completely; an element of length 0 must clear
        // it.
        std::strcpy(vsf_chan[1].cli_info, "previous");
        Bytes e = {3, static_cast<std::uint8_t>(c.value.size())};
        e.insert(e.end(), c.value.begin(), c.value.end());
        set_channel_record_info(1, command(161, record_payload(9, e)));
        EXPECT_STREQ(vsf_chan[1].cli_info, c.want);
    }
}

TEST_F(MessageStore, ElementsTooShortForTheirValueAreLeftAlone) {
    // Element 1 has just the two bytes of the physical number and lacks the packed one, and
    // element 11 has a day but no month, year or week. Neither may be stored in part: the 5 must
    // not appear in callee_str, nor the 3 in day.
    set_channel_record_info(4, command(161, record_payload(9, {1, 2, 0x00, 0x05, 11, 1, 3})));
    EXPECT_STREQ(vsf_chan[4].callee_str, "");
    EXPECT_EQ(vsf_chan[4].day, 0);
}

TEST_F(MessageStore, MessageFileGetsTheRecordsHeaderOnTheRoomiestDrive) {
    set_free_kb("/mnt/nand31", 2000000);
    // The file is named from num, so it has to be set before write_usr_file_info is called.
    vsf_chan[0].num = 42;
    set_channel_record_info(0, command(161, record_payload(42, all_elements())));
    ASSERT_EQ(write_usr_file_info(0), 1);
    EXPECT_STREQ(vsf_chan[0].fname, "/mnt/nand31/42.usr");
    EXPECT_EQ(vsf_chan[0].drive, 31);
    const Bytes b = file("/mnt/nand31/42.usr");
    ASSERT_EQ(b.size(), 132u);
    // The expected header is built from the channel after the write, so it reflects the record as
    // it stands then.
    const auto want = vsf::encode_msg_header(vsf::header_from_channel(0));
    EXPECT_EQ(Bytes(want.begin(), want.end()), b);
    // No preamble: "empty", then zeros to byte 83, then 0xFF to byte 123.
    EXPECT_EQ(std::string(b.begin() + 44, b.begin() + 49), "empty");
    for (int i = 49; i < 84; ++i) EXPECT_EQ(b[i], 0) << i;
    for (int i = 84; i < 124; ++i) EXPECT_EQ(b[i], 0xFF) << i;
}

// The backup and upload threads ask whether a file is being recorded while the main thread
// names new message files (the thread sanitizer shows an unlocked side).
TEST_F(MessageStore, FileNamesAreSeenWhileTheMainThreadWritesThem) {
    set_free_kb("/mnt/nand31", 2000000);
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    // The reader asks in a loop for the name that is written last, so its queries overlap the main
    // thread's changes to the file name.
    std::thread reader([&] {
        while (!stop.load()) seen += vsf::file_in_use("/mnt/nand31/40.usr") ? 1 : 0;
    });
    for (std::uint16_t n = 1; n <= 40; ++n) {
        vsf_chan[2].num = n;
        ASSERT_EQ(write_usr_file_info(2), 1);
    }
    // The flag must be set before join, because the reader's loop ends on nothing else.
    stop = true;
    reader.join();
    EXPECT_TRUE(vsf::file_in_use("/mnt/nand31/40.usr"));
    // A channel holds one file name at a time, so number 40 has replaced number 39.
    EXPECT_FALSE(vsf::file_in_use("/mnt/nand31/39.usr"));
}

TEST_F(MessageStore, NoMessageFileWhenTheDrivesAreFull) {
    // All four message drives are set low; one with enough room would be chosen and the file
    // written.
    for (const char* d : {"/mnt/nand21", "/mnt/nand22", "/mnt/nand31", "/mnt/nand32"}) set_free_kb(d, 200000);
    vsf_chan[0].num = 42;
    EXPECT_EQ(write_usr_file_info(0), 0);
    for (const char* p : {"/mnt/nand21/42.usr", "/mnt/nand22/42.usr", "/mnt/nand31/42.usr", "/mnt/nand32/42.usr"})
        EXPECT_FALSE(exists(p)) << p;
}

TEST_F(MessageStore, PreamblePathGoesIntoTheMessagesHeader) {
    Bytes msg = pattern(132 + 300);
    // Only num is set on the channel, so the message file has to be found by its number among the
    // drives.
    put_file("/mnt/nand32/5.usr", msg);
    vsf_chan[6].num = 5;
    // strcpy clears nothing behind the text, and the whole 40-byte field is compared in the file.
    std::memset(vsf_chan[6].preamble, 0, sizeof vsf_chan[6].preamble);
    std::strcpy(vsf_chan[6].preamble, "/mnt/nand21/5.pre");
    write_pream_file_name(6);
    const Bytes b = file("/mnt/nand32/5.usr");
    ASSERT_EQ(b.size(), msg.size());
    Bytes want = msg;
    std::memset(&want[44], 0, 40);
    std::memcpy(&want[44], "/mnt/nand21/5.pre", 17);
    EXPECT_EQ(b, want);
}

TEST_F(MessageStore, ChangeWithOnlyADateRewritesNamesFromTheRecord) {
    Bytes msg = pattern(132 + 64);
    put_file("/mnt/nand22/300.usr", msg);
    std::strcpy(vsf_chan[3].callee_str, "88");
    vsf_chan[3].callee = 0x11;
    // Type 1, message number 0x012C = 300, then element 11 alone with day 1, month 2, year 3 and
    // week 4. There is no time, name or number element.
    Bytes p = {1, 0x01, 0x2C, 11, 4, 1, 2, 3, 4};
    kolb_change_msg_info(3, command(172, p));
    const Bytes b = file("/mnt/nand22/300.usr");
    ASSERT_EQ(b.size(), msg.size());
    const auto h = vsf::encode_msg_header(vsf::header_from_channel(3));
    Bytes want = msg;
    // Offsets 0 to 43 cover both number texts, both packed numbers and the name; the preamble path
    // starts at 44.
    std::memcpy(&want[0], h.data(), 44);             // numbers and name from the record
    const std::uint8_t date[7] = {1, 2, 3, 4, 0, 0, 0};  // date from the command, time as reset
    // Seven bytes end at offset 130, so the flag at 131 stays the file's own.
    std::memcpy(&want[124], date, 7);
    EXPECT_EQ(b, want);  // preamble, reserved, flag and audio as they were
}

TEST_F(MessageStore, ChangeOfAMissingMessageWritesAndSendsNothing) {
    // Message 9 has no file on any drive, so there is no header to rewrite.
    kolb_change_msg_info(3, command(172, {1, 0, 9, 11, 4, 1, 2, 3, 4}));
    EXPECT_EQ(write_changed_msg_info(3), 0);
    EXPECT_TRUE(events().empty());
}

TEST_F(MessageStore, DeleteRemovesPreambleAndMessageFromTheirOwnDrives) {
    // The two files lie on different drives, so finding one does not tell where the other is.
    put_file("/mnt/nand22/7.pre", Bytes(10));
    put_file("/mnt/nand31/7.usr", Bytes(200));
    vsf_chan[1].num = 7;
    delete_msg(1, command(165, {1, 0, 7}));
    EXPECT_FALSE(exists("/mnt/nand22/7.pre"));
    EXPECT_FALSE(exists("/mnt/nand31/7.usr"));
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    // The first event repeats the command's three payload bytes; event 40 with a single 0 follows
    // it.
    EXPECT_EQ(ev[0], (std::pair<int, Bytes>{165, {1, 0, 7}}));
    EXPECT_EQ(ev[1], (std::pair<int, Bytes>{40, {0}}));
    EXPECT_EQ(vsf_chan[1].num, 0);  // the channel is reset
}

TEST_F(MessageStore, DeleteOfWhatIsNotThereReportsCannotPlay) {
    struct Case {
        const char* name;
        std::uint8_t board_type;
        const char* file;
        Bytes payload;
    };
    // Type 0 is a greeting and carries its set as a fourth byte; type 1 is a message. In the
    // second row 9.usr exists, but board type 0 refuses the delete anyway. In the third row 8.pre
    // exists without 8.usr, and the preamble alone does not count as a message.
    const Case kCases[] = {
        {"greeting 5 of set 2", 1, nullptr, {0, 0, 5, 2}},
        {"message on the auto-attendant board", 0, "/mnt/nand21/9.usr", {1, 0, 9}},
        {"preamble alone is no message", 1, "/mnt/nand21/8.pre", {1, 0, 8}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        g_oboard_type = c.board_type;
        if (c.file) put_file(c.file, Bytes(5));
        delete_msg(0, command(165, c.payload));
        const auto ev = events();
        // Exactly one event in each pass also means that events of earlier rows are not returned
        // again.
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].first, 166);
        // The reply holds type and number only; the set byte of the greeting row is left out.
        EXPECT_EQ(ev[0].second, Bytes(c.payload.begin(), c.payload.begin() + 3));
    }
}

TEST_F(MessageStore, DeleteOfAGreeting) {
    put_file("/mnt/nand1/stg/2_5.sys", Bytes(10));
    // Number 5 comes before set 2 in the payload, while the file name puts the set first.
    delete_msg(0, command(165, {0, 0, 5, 2}));
    EXPECT_FALSE(exists("/mnt/nand1/stg/2_5.sys"));
    const auto ev = events();
    // Further events may follow; only the first one is fixed here.
    ASSERT_GE(ev.size(), 1u);
    EXPECT_EQ(ev[0], (std::pair<int, Bytes>{165, {0, 0, 5}}));
}

}  // namespace

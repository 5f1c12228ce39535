/*
 * Runs the greeting and message commands on files laid out under a test board root, then checks
 * which files are left, which events went out and what was logged. Greetings are set_number.sys
 * files in the stg directory, and messages are number.usr files whose header names the callee and
 * a preamble file. Most cases put files down, run a command and read events_sent, which also
 * empties the record of sent frames, so a bare call drops earlier events. Board type, flags and
 * LED state are globals that the cases set directly.
 */
#include "vsf/greeting_commands.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sys/boot_env.h"
#include "vsf/free_space.h"
#include "vsf/message_header.h"
#include "vsf_fixture.h"

namespace {

using vsf_test::Bytes;
using vsf_test::command;

class GreetingCommandsTest : public vsf_test::VsfTest {
protected:
    void SetUp() override {
        vsf_test::VsfTest::SetUp();
        // Each channel's call id names the channel, so a test sees which one an event took.
        std::lock_guard l(g_link_state_lock);
        for (int ch = 0; ch < 9; ++ch) {
            const std::uint8_t id[4] = {0xC0, 0, 0, static_cast<std::uint8_t>(ch)};
            std::memcpy(g_call_id[ch], id, 4);
        }
    }

    struct Event {
        int channel;
        int code;
        Bytes payload;
    };
    std::vector<Event> events_sent() {
        std::vector<Event> out;
        // Byte 3 is the last call id byte, which SetUp made the channel number; byte 6 is the
        // event code and the payload starts at byte 9. The size check keeps begin() + 9 inside the
        // frame.
        for (const auto& m : sent())
            if (m.size() >= 9) out.push_back({m[3], m[6], Bytes(m.begin() + 9, m.end())});
        return out;
    }

    // A message file whose header names the callee station and the preamble path.
    void put_message(const std::string& path, const char* callee, const char* preamble = vsf::kNoPreamble) {
        // Fields not set here keep the header's defaults. snprintf cuts a long text to its field
        // and always terminates it.
        vsf::UsrMsgHeader h;
        std::snprintf(h.callee_str, sizeof h.callee_str, "%s", callee);
        std::snprintf(h.preamble, sizeof h.preamble, "%s", preamble);
        const auto head = vsf::encode_msg_header(h);
        Bytes b(head.begin(), head.end());
        // Adds 64 bytes of body, so the file does not end with its header.
        b.resize(b.size() + 64, 0xD5);
        put_file(path, b);
    }

    // Byte 0 of the payload is the set number and 16 words follow, high byte first, 33 bytes in
    // all. Greeting n is bit n % 16 of word n / 16: greeting 100 is bit 4 of word 6, 0x0010.
    static std::uint16_t word(const Bytes& presence, int i) {
        return static_cast<std::uint16_t>(presence[1 + 2 * i] << 8 | presence[2 + 2 * i]);
    }
};

TEST_F(GreetingCommandsTest, PresenceBitmapHasOneBitPerGreeting) {
    // Covers both ends of a word (1, 15, 16) and both sides of the valid range, which is 1 to 100.
    for (int n : {0, 1, 15, 16, 100, 101}) put_file("/mnt/nand1/stg/2_" + std::to_string(n) + ".sys", {1});
    put_file("/mnt/nand1/stg/1_7.sys", {1});
    check_system_greeting(5);
    const auto ev = events_sent();
    ASSERT_EQ(ev.size(), 3u);
    for (int set = 1; set <= 3; ++set) {
        SCOPED_TRACE(set);
        const Event& e = ev[static_cast<std::size_t>(set - 1)];
        EXPECT_EQ(e.channel, 0);  // whatever channel the command came on
        EXPECT_EQ(e.code, 33);
        ASSERT_EQ(e.payload.size(), 33u);
        EXPECT_EQ(e.payload[0], set);
    }
    const Bytes& two = ev[1].payload;
    EXPECT_EQ(word(two, 0), 0x8002);  // 1 and 15; 0 has no bit
    EXPECT_EQ(word(two, 1), 0x0001);
    EXPECT_EQ(word(two, 6), 0x0010);  // 100; 101 has no bit
    for (int i : {2, 3, 4, 5, 7, 8, 15}) EXPECT_EQ(word(two, i), 0) << i;
    EXPECT_EQ(word(ev[0].payload, 0), 0x0080);
    // A set without greetings is still reported, with its number and all bits clear.
    Bytes empty_set3(33, 0);
    empty_set3[0] = 3;
    EXPECT_EQ(ev[2].payload, empty_set3);

    // The web request reports just the set it names, with the same payload as the full check.
    web_check_system_greeting(2);
    const auto one = events_sent();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].payload, two);
}

TEST_F(GreetingCommandsTest, Renumbering22And72MovesOnlyWhereTheNewNumberIsFree) {
    // Each file holds its own number as content, so the checks can tell a moved file from an
    // overwritten one.
    put_file("/mnt/nand1/stg/1_21.sys", {0x21});
    put_file("/mnt/nand1/stg/2_22.sys", {0x22});
    put_file("/mnt/nand1/stg/2_72.sys", {0x72});  // already there: 22 stays
    // Only the exact pair 22, 72 starts the renumbering; a wrong second number, zeros, the pair
    // reversed and a short command all leave the files alone.
    check_2277_compatibility(command(33, {22, 73}));
    EXPECT_TRUE(exists("/mnt/nand1/stg/1_21.sys"));
    for (const Bytes& p : {Bytes{0, 0}, Bytes{72, 22}, Bytes{22}}) {
        check_2277_compatibility(command(33, p));
        EXPECT_TRUE(exists("/mnt/nand1/stg/1_21.sys"));
    }
    logs_.take();

    check_2277_compatibility(command(33, {22, 72}));
    // Each greeting is decided by itself: 21 moves to 71 because 71 is free, while 22 stays so
    // that the existing 72 is not overwritten.
    EXPECT_FALSE(exists("/mnt/nand1/stg/1_21.sys"));
    EXPECT_EQ(file("/mnt/nand1/stg/1_71.sys"), Bytes{0x21});
    EXPECT_EQ(file("/mnt/nand1/stg/2_22.sys"), Bytes{0x22});
    EXPECT_EQ(file("/mnt/nand1/stg/2_72.sys"), Bytes{0x72});
    EXPECT_TRUE(logged(" \r\n === receive command from New PELX s/w\r\n"));
    EXPECT_TRUE(logged(" change name [/mnt/nand1/stg/1_21.sys] -> [/mnt/nand1/stg/1_71.sys]\r\n"));
    check_system_greeting(0);
    const auto ev = events_sent();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(word(ev[0].payload, 1), 0);                 // 21 is gone
    // 71 = 4 * 16 + 7, so it is bit 7 of word 4.
    EXPECT_EQ(word(ev[0].payload, 4), 1u << (71 % 16));   // 71 is there

    // The way back follows the same rule: 71 returns to 21, and 72 stays because 22 exists.
    check_7172_and_rename_2122();
    EXPECT_EQ(file("/mnt/nand1/stg/1_21.sys"), Bytes{0x21});
    EXPECT_TRUE(logged(" \r\n === receive command from Old PELX s/w\r\n"));
    EXPECT_EQ(file("/mnt/nand1/stg/2_72.sys"), Bytes{0x72});  // 22 is there
}

TEST_F(GreetingCommandsTest, ExistenceAnswerCarriesTheTypeAndAFoundBit) {
    put_file("/mnt/nand1/msg/1/10.ppt", {1});
    put_file("/mnt/nand1/stg/2_5.sys", {1});
    put_file("/mnt/nand32/700.usr", {1});
    struct Case {
        const char* name;
        Bytes payload;
        std::uint8_t board_type;
        std::uint8_t want;
    };
    // The answer holds the low four bits of the type in its upper half and the found bit in bit 0.
    // The number is in payload bytes 1 and 2, high byte first, so 0x02, 0xBC is 700, and byte 3 is
    // the set. A command too short to hold a number still gets its type back, as not found.
    const Case cases[] = {
        {"prompt found: 17 << 4 keeps 0x10", {17, 0, 10, 1}, 1, 0x11},
        {"prompt of another set", {17, 0, 10, 2}, 1, 0x10},
        {"greeting found", {0, 0, 5, 2}, 1, 0x01},
        {"greeting missing", {0, 0, 6, 2}, 1, 0x00},
        {"message only on drive 32", {1, 0x02, 0xBC}, 1, 0x11},
        {"message missing", {1, 0x02, 0xBD}, 1, 0x10},
        {"message on the auto-attendant board", {1, 0x02, 0xBC}, 0, 0x10},
        {"other type", {5, 0, 10, 1}, 1, 0x50},
        {"short command", {17}, 1, 0x10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_oboard_type = c.board_type;
        check_message_exist(4, command(34, c.payload));
        const auto ev = events_sent();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].channel, 4);
        EXPECT_EQ(ev[0].code, 34);
        EXPECT_EQ(ev[0].payload, Bytes{c.want});
    }
}

TEST_F(GreetingCommandsTest, DeleteAllRemovesEverythingButGreetingStyleFiles) {
    // The names show that the delete does not ask for a number or a known ending: full.usr and
    // notes.txt go too, and only the set_number.sys name is spared.
    for (const char* p : {"/mnt/nand21/12.usr", "/mnt/nand21/12.pre", "/mnt/nand22/full.usr", "/mnt/nand31/1_5.sys",
                          "/mnt/nand32/9.usr", "/mnt/nand32/notes.txt"})
        put_file(p, {1});
    // The delete does not go down into directories, so this file stays.
    put_file("/mnt/nand32/keep/3.usr", {1});
    g_mem_full = 1;
    delete_all_usr_msg();
    for (const char* p : {"/mnt/nand21/12.usr", "/mnt/nand21/12.pre", "/mnt/nand22/full.usr", "/mnt/nand32/9.usr",
                          "/mnt/nand32/notes.txt"})
        EXPECT_FALSE(exists(p)) << p;
    EXPECT_TRUE(exists("/mnt/nand31/1_5.sys"));
    EXPECT_TRUE(exists("/mnt/nand32/keep/3.usr"));
    EXPECT_EQ(g_mem_full, 0);
    EXPECT_TRUE(logged("all user messages : deleted\r\n"));
}

TEST_F(GreetingCommandsTest, DeleteAllAfterConfigurationOnlyAsksForAFormat) {
    init_identity();
    put_file("/mnt/nand21/12.usr", {1});
    // With this flag set, command 176 removes no file itself; it only leaves format=start in the
    // boot environment.
    g_bset_cadence = 1;
    // Drops earlier log text, so the empty log checked below shows that the command itself logged
    // nothing.
    logs_.take();
    kolb_delete_all_usr(0, command(176, {}));
    EXPECT_TRUE(exists("/mnt/nand21/12.usr"));
    EXPECT_TRUE(logs_.take().empty());
    char name[kBootEnvText] = "format";
    char value[kBootEnvText] = {};
    ASSERT_EQ(getbootenv(name, value, -1), 0);
    EXPECT_STREQ(value, "start");
}

TEST_F(GreetingCommandsTest, DeleteByCalleeRangeComparesStationsAsNumbers) {
    put_message("/mnt/nand21/1.usr", "200");
    put_message("/mnt/nand21/2.usr", "201", "/mnt/nand22/2.pre");
    put_file("/mnt/nand22/2.pre", {1});
    // Compared as a number, 0202 is station 202. The text 20x further down is not a number and
    // matches no range.
    put_message("/mnt/nand31/3.usr", "0202");
    // 2000 is the last message number the scan reaches, so of two messages for station 203 only
    // this one can go.
    put_message("/mnt/nand32/2000.usr", "203");
    put_message("/mnt/nand32/2001.usr", "203");  // past the scan
    put_message("/mnt/nand22/5.usr", "204");
    put_message("/mnt/nand22/6.usr", "20x");
    // A header that names a file outside the preamble stores does not get it removed.
    put_message("/mnt/nand22/7.usr", "202", "/home/config1");
    put_file("/home/config1", {1});
    put_file("/mnt/nand21/8.usr", {1, 2, 3});  // no header: skipped

    // Elements are an id, a length and a value, high byte first: 21 carries the first station and
    // 22 the last, so 201 is sent as 0, 201.
    auto stations = [](int first, int last) {
        return command(177, {21, 2, static_cast<std::uint8_t>(first >> 8), static_cast<std::uint8_t>(first), 22, 2,
                             static_cast<std::uint8_t>(last >> 8), static_cast<std::uint8_t>(last)});
    };
    del_msg_of_station(3, stations(203, 201));  // last below first: nothing
    EXPECT_TRUE(exists("/mnt/nand21/2.usr"));
    auto ev = events_sent();
    ASSERT_EQ(ev.size(), 1u);
    // Event 40 goes out even when the range deletes nothing, and on channel 0 although the command
    // came on 3.
    EXPECT_EQ(ev[0].code, 40);
    EXPECT_EQ(ev[0].channel, 0);

    del_msg_of_station(3, stations(201, 201));
    // The preamble goes with its message although it lies on another drive.
    EXPECT_FALSE(exists("/mnt/nand21/2.usr"));
    EXPECT_FALSE(exists("/mnt/nand22/2.pre"));
    EXPECT_TRUE(exists("/mnt/nand31/3.usr"));
    events_sent();

    // Raised for this one call, whose callee and preamble lines are checked below, and lowered at
    // once because the flag is global.
    tr1_Flag = 1;
    del_msg_of_station(3, stations(201, 203));
    tr1_Flag = 0;
    // 7.usr is deleted like any other match; only the file its header names, /home/config1, is
    // left in place.
    for (const char* gone : {"/mnt/nand31/3.usr", "/mnt/nand32/2000.usr", "/mnt/nand22/7.usr"}) EXPECT_FALSE(exists(gone)) << gone;
    for (const char* kept : {"/mnt/nand21/1.usr", "/mnt/nand32/2001.usr", "/mnt/nand22/5.usr", "/mnt/nand22/6.usr",
                             "/home/config1", "/mnt/nand21/8.usr"})
        EXPECT_TRUE(exists(kept)) << kept;
    EXPECT_TRUE(logged("callee 0202, array[1] = 202\r\n"));
    EXPECT_TRUE(logged("preamble[1] = /home/config1\r\n"));

    // No elements: stations 0 to 0.
    del_msg_of_station(0, command(177, {}));
    EXPECT_TRUE(exists("/mnt/nand21/1.usr"));
    // The auto-attendant board has no message drives: nothing, not even event 40.
    events_sent();
    // From here a matching station no longer helps: 1.usr belongs to 200 and still stays.
    g_oboard_type = 0;
    del_msg_of_station(0, stations(200, 200));
    EXPECT_TRUE(exists("/mnt/nand21/1.usr"));
    EXPECT_TRUE(events_sent().empty());
}

TEST_F(GreetingCommandsTest, StationDeleteInTheOlderStoresKeepsTheNamedMessage) {
    put_message("/mnt/nand1/msg/10.usr", "201", "/mnt/nand2/10.pre");
    put_file("/mnt/nand2/10.pre", {1});
    put_message("/mnt/nand1/msg/11.usr", "201");
    put_message("/mnt/nand2/12.usr", "201");
    put_message("/mnt/nand2/13.usr", "202");
    put_message("/mnt/nand21/14.usr", "201");  // not an older store
    // Element 1 is the station, 201, and element 25 is the number of the message to keep, 11. So
    // 10.usr and 12.usr go, while 11.usr stays although it has the same callee.
    const Bytes elements = {1, 2, 0, 201, 25, 2, 0, 11};
    kolb_delete_vp_msg(6, command(171, elements), static_cast<int>(elements.size()));
    EXPECT_FALSE(exists("/mnt/nand1/msg/10.usr"));
    EXPECT_FALSE(exists("/mnt/nand2/10.pre"));
    EXPECT_TRUE(exists("/mnt/nand1/msg/11.usr"));
    EXPECT_FALSE(exists("/mnt/nand2/12.usr"));
    EXPECT_TRUE(exists("/mnt/nand2/13.usr"));
    EXPECT_TRUE(exists("/mnt/nand21/14.usr"));
    EXPECT_TRUE(logged("jy fname from pelxe: 11.usr\r\n"));
    EXPECT_TRUE(logged("jy: 11.usr, msg: 11.usr\r\n"));
    const auto ev = events_sent();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, 40);
    // Unlike del_msg_of_station, this command answers on the channel it came on.
    EXPECT_EQ(ev[0].channel, 6);

    // Without element 25 the kept name is 65535.usr, so every message of the station goes.
    kolb_delete_vp_msg(6, command(171, {1, 2, 0, 201}), 4);
    EXPECT_FALSE(exists("/mnt/nand1/msg/11.usr"));
    EXPECT_TRUE(logged("jy fname from pelxe: 65535.usr\r\n"));
}

TEST_F(GreetingCommandsTest, DeleteAllGreetingsReportsEmptySets) {
    put_file("/mnt/nand1/stg/1_1.sys", {1});
    put_file("/mnt/nand1/stg/3_100.sys", {1});
    // 101 is outside the 1 to 100 that the delete covers, so the file stays, yet set 2 is reported
    // empty because 101 has no bit.
    put_file("/mnt/nand1/stg/2_101.sys", {1});
    kolb_delete_all_sg(2);
    EXPECT_FALSE(exists("/mnt/nand1/stg/1_1.sys"));
    EXPECT_FALSE(exists("/mnt/nand1/stg/3_100.sys"));
    EXPECT_TRUE(exists("/mnt/nand1/stg/2_101.sys"));
    EXPECT_TRUE(logged("remove -> /mnt/nand1/stg/1_1.sys\r\n"));
    const auto ev = events_sent();
    ASSERT_EQ(ev.size(), 3u);
    for (const auto& e : ev) {
        EXPECT_EQ(e.code, 33);
        // Skips byte 0, the set number, and compares the 32 bitmap bytes.
        EXPECT_EQ(Bytes(e.payload.begin() + 1, e.payload.end()), Bytes(32, 0));
    }
}

TEST_F(GreetingCommandsTest, WebGreetingDeleteTakesOnlyANumber) {
    put_file("/mnt/nand1/stg/2_5.sys", {1});
    put_file("/mnt/nand1/x.sys", {1});
    // Text that is not a number, empty text and null all give 0, the same as a greeting that does
    // not exist; 1 means a file was removed.
    EXPECT_EQ(web_delete_sg(2, "../../x"), 0);
    EXPECT_EQ(web_delete_sg(2, ""), 0);
    EXPECT_EQ(web_delete_sg(2, nullptr), 0);
    EXPECT_EQ(web_delete_sg(2, "6"), 0);
    EXPECT_EQ(web_delete_sg(2, "5"), 1);
    EXPECT_FALSE(exists("/mnt/nand1/stg/2_5.sys"));
    EXPECT_TRUE(exists("/mnt/nand1/x.sys"));
    // The file is already gone, so a second removal reports 0.
    EXPECT_EQ(remove_file("/mnt/nand1/stg/2_5.sys"), 0);
}

TEST(PreambleStorePath, OnlyANumberedPreambleOfAStoreIsOne) {
    struct Case {
        const char* path;
        bool want;
    };
    // The whole path has to fit: a store directory, one or more digits, then .pre and nothing
    // after. nand211 fails although it begins like nand21, and so does a further directory level.
    // /mnt/nand2 counts as a store beside the user drives.
    const Case cases[] = {
        {"/mnt/nand21/7.pre", true},      {"/mnt/nand32/65535.pre", true}, {"/mnt/nand2/7.pre", true},
        {"/mnt/nand21/7.usr", false},     {"/mnt/nand21/.pre", false},     {"/mnt/nand21/x7.pre", false},
        {"/mnt/nand21/../7.pre", false},  {"/mnt/nand211/7.pre", false},   {"/home/config1", false},
        {"/mnt/nand21/7.pre.old", false}, {"/mnt/nand21/a/7.pre", false},  {"empty", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(vsf::is_preamble_store_path(c.path), c.want) << c.path;
}

}  // namespace

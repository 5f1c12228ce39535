// Messages, the dispatcher table, system commands, network identity and board control.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <ctime>
#include <set>

#include "app/dispatcher.h"
#include "app/dsp_bringup.h"
#include "app/dsp_glue.h"
#include "app/pass_through.h"
#include "app/record_writer.h"
#include "app/rtp_relay.h"
#include "app/registration.h"
#include "app/system_commands.h"
#include "app/voice_channel.h"
#include "app/voice_connect.h"
#include "app/zolan_msg.h"
#include "app_fixture.h"
#include "dsp/dsp_emulator.h"
#include "platform/dsp_socket.h"
#include "platform/board_clock.h"
#include "platform/torbmisc.h"
#include "platform/watchdog.h"
#include "sys/boot_env.h"
#include "vapi/vapi.h"

namespace {

using namespace app_test;

// Base of the tests that need a board which already knows its addresses. Tests that must set
// parameters before init_identity() reads them use Identity instead.
class Core : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        init_identity();
        // The result is thrown away on purpose: this takes off whatever the identity set-up
        // queued, so the exact message counts in the tests start from zero.
        sent();
    }
};

std::atomic<int> g_calls[app::kCommandCodes];
// The first command byte is the message code and the index, so one handler can serve every
// installable code. The counters outlive a test, so a test zeroes the one it is about to check.
void count_call(const app::Command& c) { ++g_calls[c.command[0]]; }

// An element is either a single byte, like 0x90 here, or a tag, a length and that many value
// bytes. In {0x90, 0x12, 1, 5} the walk must step one byte over 0x90; reading 0x12 as its length
// would run past the end and miss the element at offset 1.
TEST(SearchIe, WalksOneAndTwoByteElements) {
    struct Case {
        const char* name;
        Bytes in;
        std::uint8_t tag;
        int at;  // -1: null
    };
    const Case cases[] = {
        {"empty payload", {}, 0x12, -1},
        {"first element", {0x12, 2, 1, 2}, 0x12, 0},
        {"a one-byte element is skipped as one byte", {0x90, 0x12, 1, 5}, 0x12, 1},
        {"a one-byte element is found", {0x01, 1, 0, 0x90}, 0x90, 3},
        {"a truncated element is not returned", {0x01, 1, 0, 0x12, 5, 1}, 0x12, -1},
        {"a length byte past the end", {0x01, 1, 0, 0x12}, 0x12, -1},
        {"absent", {0x01, 1, 0}, 0x12, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint8_t* p = search_ie(c.in.data(), c.tag, static_cast<int>(c.in.size()));
        // The result points at the tag byte, not at the value, so the offset checks position as
        // well as presence. In the truncated case 0x12 sits at offset 3 and claims five value
        // bytes where one is left, so the answer is null and not 3.
        EXPECT_EQ(p ? static_cast<int>(p - c.in.data()) : -1, c.at);
    }
}

TEST_F(Core, EventWithSlotAndCallIdElementsHasExactBytes) {
    {
        // The link state is written under its lock, and the braces release it before the send
        // below, which is then free to take it.
        std::lock_guard l(g_link_state_lock);
        g_wslot = 0x1234;
        g_callid_send = 1;
        const std::uint8_t id[4] = {1, 2, 3, 4};
        std::memcpy(g_call_id[2], id, 4);
    }
    const std::uint8_t p[3] = {7, 8, 9};
    send_event_to_pelx(2, 162, 3, p);
    auto m = sent();
    ASSERT_EQ(m.size(), 1u);
    // The length field counts the added elements too: 4 bytes for 0x48 with the slot, 3 of payload
    // and 6 for 0x60 with the call id give 13, or 0x000D. The slot element goes before the payload
    // and the call id element after it. With the 9 header bytes the message is 22 bytes long.
    EXPECT_EQ(m[0], (Bytes{1, 2, 3, 4, 0, 2, 162, 0x00, 0x0D, 0x48, 2, 0x12, 0x34, 7, 8, 9, 0x60, 4, 1, 2, 3, 4}));
}

// The traces of one message each way: the header split as call id and slot, code, length,
// payload; a line break every 80 bytes received and every 40 sent.
TEST_F(Core, ReceiveAndSendTracesLayTheHeaderOutAndBreakTheirLines) {
    const auto hex_run = [](int from, int to) {
        std::string s;
        char t[4];
        for (int i = from; i < to; ++i) {
            std::snprintf(t, sizeof t, "%02x", i);
            s += t;
        }
        return s;
    };
    const auto run = [](int from, int to) {
        Bytes b;
        for (int i = from; i < to; ++i) b.push_back(static_cast<std::uint8_t>(i));
        return b;
    };
    // An installable code without a handler is logged as ignored, as code 2 is in
    // UnhandledCodesAreIgnored. The empty handler keeps that line out of the log.
    app::install_command_handler(34, [](const app::Command&) {});
    tr_bt_Flag = 1;
    vm_timer_ticks = 41;  // the pass counts its tick before it dispatches
    logs_.take();
    // 9 header bytes and 80 payload bytes: the break comes before payload byte 71.
    inject(zolan(kBoardCall, 34, run(0, 80)));
    ticks(1);
    // 22 is code 34 in hex and 0050 the 80 payload bytes. The header counts towards the line: 9 +
    // 71 = 80.
    EXPECT_TRUE(logged("\r\n000042 C> aabbccdd0002 22 0050 " + hex_run(0, 71) + "\r\n" + hex_run(71, 80) + "\r\n"));

    {
        std::lock_guard l(g_link_state_lock);
        const std::uint8_t id[4] = {1, 2, 3, 4};
        std::memcpy(g_call_id[0], id, 4);
    }
    // No pass runs before this send, so the trace shows 43 as set, while the 41 above had become
    // 42 by the time of its trace.
    vm_timer_ticks = 43;
    // 9 header bytes and 36 payload bytes: the break comes before payload byte 31.
    const Bytes p = run(0, 36);
    send_event_to_pelx(0, 162, static_cast<std::uint16_t>(p.size()), p.data());
    // The length 0024 is the bare payload of 36 bytes: this test sets neither g_wslot nor
    // g_callid_send, so no elements are added. The first line again ends by total count, 9 + 31 =
    // 40.
    EXPECT_TRUE(logged("\r\n000043 E> 010203040002 a2 0024 " + hex_run(0, 31) + "\r\n" + hex_run(31, 36) + "\r\n"));
    tr_bt_Flag = 0;
    app::install_command_handler(34, nullptr);
}

TEST_F(Core, ReceivedMessagesFindTheirChannel) {
    app::install_command_handler(34, count_call);
    {
        std::lock_guard l(g_link_state_lock);
        const std::uint8_t id[4] = {5, 5, 5, 5};
        std::memcpy(g_call_id[3], id, 4);
    }
    // Static, because the handler is a lambda without captures and can reach nothing local. It is
    // therefore initialised only once, and each case has to put it back to -1.
    static std::atomic<int> channel{-1};
    app::install_command_handler(34, [](const app::Command& c) { channel = c.channel; });
    struct Case {
        const char* name;
        Bytes msg;
        int want;
    };
    const Case cases[] = {
        {"a channel's call id", zolan({5, 5, 5, 5}, 34, {}), 3},
        {"the board's call id", zolan(kBoardCall, 34, {}), 0},
        {"an unknown call id is dropped", zolan({9, 9, 9, 9}, 34, {}), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // -1 is no channel number, so finding it afterwards means that the handler did not run.
        channel = -1;
        inject(c.msg);
        ticks(1);
        EXPECT_EQ(channel, c.want);
    }
    // A registration answer of an unknown call id still reaches channel 0.
    inject(zolan({9, 9, 9, 9}, 31, {0x08, 1, 4}));
    ticks(1);
    // The payload is one element: tag 0x08, length 1, value 4, and the value becomes the port
    // count. The same call id made code 34 disappear in the last case, so the exception belongs to
    // code 31 and not to the id.
    EXPECT_EQ(g_NumOfPort, 4);
    app::install_command_handler(34, nullptr);
}

TEST_F(Core, PayloadIsCutToWhatArrivedAndOnlyMpppCommandsAreDispatched) {
    static std::atomic<int> length{-1};
    app::install_command_handler(34, [](const app::Command& c) { length = c.length; });
    // The last argument makes the length field say 300 although two payload bytes follow. The
    // handler must be told 2, or it would read beyond the message.
    inject(zolan(kBoardCall, 34, {1, 2}, 300));
    ticks(1);
    EXPECT_EQ(length, 2);
    length = -1;
    // Code and call id are the same as in the message that was dispatched above; only the message
    // type differs, so it alone keeps the handler from running.
    inject(zolan(kBoardCall, 34, {1}), cslink::MPPPEvt);
    ticks(1);
    EXPECT_EQ(length, -1);
    app::install_command_handler(34, nullptr);
}

TEST_F(Core, SendRefusesWhatDoesNotFitAQueueMessageAndDropsOnAFullQueue) {
    // The limit is tested from both sides: 990 payload bytes are refused before anything is
    // queued, 989 go out. With the 9 header bytes the largest message is 998 bytes.
    Bytes big(990, 0);
    EXPECT_EQ(send_zolan_msg(app::kBoardCallId, 1, 990, big.data(), "10.1.1.1"), -1);
    EXPECT_TRUE(sent().empty());
    Bytes fits(989, 0);
    EXPECT_GE(send_zolan_msg(app::kBoardCallId, 1, 989, fits.data(), "10.1.1.1"), 0);
    EXPECT_EQ(sent().size(), 1u);
    int rc = 0;
    // The bound of 200 turns a queue that never fills into a failed expectation instead of an
    // endless loop.
    for (int i = 0; i < 200 && rc >= 0; ++i) rc = send_zolan_msg(app::kBoardCallId, 1, 989, fits.data(), "10.1.1.1");
    EXPECT_LT(rc, 0) << "the queue never filled";
    // The send that ended the loop may have waited as well, so the count restarts here and covers
    // just the one refused send below. That send must wait a single retry interval and then give
    // up, not block its caller until there is room.
    g_slept_ms = 0;
    send_zolan_msg(app::kBoardCallId, 1, 3, fits.data(), "10.1.1.1");
    EXPECT_EQ(g_slept_ms, app::kTxQueueRetryMs);
    EXPECT_TRUE(logged("transmit queue full"));
}

TEST_F(Core, DispatcherTableOverEveryCode) {
    // These codes are handled by the dispatcher itself and cannot be replaced from outside. The
    // codes in the next set belong to handlers that other parts install.
    const std::set<int> core = {0, 1, 4, 7, 8, 10, 29, 30, 31};
    const std::set<int> upper = {2,   33,  34,  36,  39,  46,  48,  66,  67,  73,  97,  160, 161, 162, 163,
                                 164, 165, 167, 168, 169, 170, 171, 172, 173, 174, 175, 176, 177};
    const std::set<int> long_ones = {48, 170, 175, 176, 177};
    const std::set<int> plays = {160, 163, 167};
    for (int code = 0; code < app::kCommandCodes; ++code) {
        SCOPED_TRACE(code);
        const app::EntryInfo e = app::command_entry(code);
        const auto want = core.count(code) ? app::EntryKind::core
                          : upper.count(code) ? app::EntryKind::installable
                                              : app::EntryKind::none;
        EXPECT_EQ(e.kind, want);
        EXPECT_EQ(e.watchdog_around, long_ones.count(code) == 1);
        EXPECT_EQ(e.prompt_bit_after, plays.count(code) == 1);
        // Installing succeeds for installable codes alone. It also leaves count_call behind each
        // of them, which the loop over upper further down relies on.
        EXPECT_EQ(app::install_command_handler(code, count_call), want == app::EntryKind::installable);
    }
    EXPECT_EQ(app::command_entry(178).kind, app::EntryKind::none);
    // Every installed handler is reached, with a payload long enough for it.
    for (int code : upper) {
        SCOPED_TRACE(code);
        g_calls[code] = 0;
        // Cleared first, so that a 1 after a long command can only come from the dispatcher
        // switching the watchdog back on.
        g_watchdog = 0;
        const Bytes m = zolan(kBoardCall, static_cast<std::uint8_t>(code), {1, 2, 3, 4});
        // The dispatcher is called directly with channel 0, the whole message and its payload
        // length, so no queue and no pass come between the command and the count.
        process_kolb_cmdevt(0, m, 4);
        EXPECT_EQ(g_calls[code], 1);
        if (long_ones.count(code)) {
            EXPECT_EQ(g_watchdog, 1) << "watchdog on after a long command";
        }
        if (plays.count(code)) {
            // The prompt bit of the table entry is bit 0 of the mute bits, which the dispatcher
            // sets after the handler has returned.
            EXPECT_NE(app::mute_bits_now() & 1u, 0u);
        }
    }
    // Code 97 reads four payload bytes: a shorter one is not handed on.
    g_calls[97] = 0;
    const Bytes short97 = zolan(kBoardCall, 97, {1, 2, 3});
    process_kolb_cmdevt(0, short97, 3);
    EXPECT_EQ(g_calls[97], 0);
    // The table outlives the test. A handler left in it would turn the "no handler" case of code 2
    // into a silent call of count_call.
    for (int code : upper) app::install_command_handler(code, nullptr);
}

TEST_F(Core, DuringADownloadOnlyPollsAreAnswered) {
    g_bDownloading = 1;
    inject(zolan(kBoardCall, 0, {}));
    inject(zolan(kBoardCall, 29, {}));
    // Two passes give both messages their turn, so the missing answer to code 0 is a refusal and
    // not a message still waiting.
    ticks(2);
    auto m = sent();
    ASSERT_EQ(m.size(), 1u);
    // Byte 6 is the message code, after four bytes of call id and two more header bytes. Code 0
    // normally gets a status answer of its own, so the single message must be the one for the
    // poll, code 29.
    EXPECT_EQ(m[0][6], 29);
}

TEST_F(Core, UnhandledCodesAreIgnored) {
    // 3 and 166 are gaps inside the table, 178 and 255 lie above its highest used code. All four
    // must pass without an answer, and the bounds check has to come before the table is read.
    for (int code : {3, 166, 178, 255}) {
        inject(zolan(kBoardCall, static_cast<std::uint8_t>(code), {}));
        ticks(1);
    }
    EXPECT_TRUE(sent().empty());
    // Code 2 is different: it has an entry, but nobody has installed a handler for it, so it is
    // named in the log before it is dropped.
    inject(zolan(kBoardCall, 2, {}));
    ticks(1);
    EXPECT_TRUE(logged("command 2 (process_channel_state): no handler on this board, ignored"));
}

TEST_F(Core, StatusAnswerIsSeventyTwoBytesAndLeavesNoConnection) {
    // 0 is a valid connection id, so an entry has to hold kNoConnection, not 0, to count as
    // unconnected.
    g_uiConId[0] = 0;
    g_uiConId[1] = 1;
    inject(zolan(kBoardCall, 0, {}));
    ticks(1);
    auto m = sent_code(0);
    ASSERT_EQ(m.size(), 1u);
    // The payload starts at byte 9, after the header; the offsets below are written as 9 plus the
    // place within the 72 bytes.
    ASSERT_EQ(m[0].size(), 9u + 72u);
    EXPECT_EQ(Bytes(m[0].begin() + 9, m[0].begin() + 12), (Bytes{0x06, 0x01, 0x06}));
    EXPECT_EQ(std::string(m[0].begin() + 9 + 32, m[0].begin() + 9 + 43), "03 MAR 2011");
    EXPECT_EQ(m[0][9 + 46], 0x0F);
    // The status command does more than report: it forgets the connection of every channel. Code
    // that runs after it must not expect an earlier connection id to be there.
    for (int ch = 0; ch < app::kChannels; ++ch) EXPECT_EQ(g_uiConId[ch], app::kNoConnection) << ch;
}

TEST_F(Core, RestartCommands) {
    struct Case {
        const char* name;
        std::uint8_t table_before;
        Bytes payload;
        const char* server_after;
        const char* log;
    };
    // The payload is an element inside an element: 0x7F holds three bytes, and these are tag 0x4E,
    // length 1 and the number of the wanted table, 1 for table B.
    const Case cases[] = {
        {"table A to B", 0, {0x7F, 3, 0x4E, 1, 1}, "172.31.1.1", "GW IP table changed : A --> B"},
        {"same table", 1, {0x7F, 3, 0x4E, 1, 1}, "10.1.1.1", "GW IP table not changed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_IPtable = c.table_before;
        // Both cases start from table A's server address. In the second the board is already on
        // table B, so finding that address unchanged shows that nothing is written when the wanted
        // table is the current one.
        ConfigSetParam("PELQIPADDRESS", "10.1.1.1");
        // The restart arrives here as an exception and the command does not return. Whatever must
        // survive, such as the server address and the reset cause, has to be stored before that
        // point.
        EXPECT_THROW(cmd_restart(0, c.payload.data(), static_cast<int>(c.payload.size())), Restarted);
        EXPECT_EQ(config("PELQIPADDRESS"), c.server_after);
        EXPECT_EQ(config("RESETCAUSE"), "11");
        EXPECT_TRUE(logged(c.log));
    }
    // The ifconfig of the call server's own address is recorded, not applied.
    EXPECT_EQ(root_.journal_matching({"shell_command_not_applied", "172.31.1.1"}).size(), 1u);
    // Two cases ran but only the first changed the table, hence the single record above. No
    // applied ifconfig may carry the server's address, or the board would take the address of the
    // machine it talks to.
    EXPECT_TRUE(root_.journal_matching({"\"event\":\"shell_ifconfig\"", "172.31.1.1"}).empty());
}

TEST_F(Core, ClockYearsAndMalformedDates) {
    struct Case {
        const char* name;
        Bytes date;  // day, month, year, weekday, hour, minute, second
        int year;    // -1: not applied
        const char* uptime;
    };
    // Two-digit years are split between the centuries: 11 becomes 2011 and 95 becomes 1995.
    // Weekdays count from Monday as 0, so 2 prints as Wed and 6 as Sun, and 7 is the first value
    // out of range.
    const Case cases[] = {
        {"year 11 is 2011", {9, 3, 11, 2, 14, 10, 6}, 2011, "14:10:06, Mar 9(Wed) 2011"},
        {"year 95 is 1995", {1, 1, 95, 6, 0, 0, 0}, 1995, "00:00:00, Jan 1(Sun) 1995"},
        {"month 13 is refused", {1, 13, 20, 0, 0, 0, 0}, -1, ""},
        {"weekday 7 is refused", {1, 1, 20, 7, 0, 0, 0}, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A known clock in 2001 and an empty text come before each case. A refused date must leave
        // both as they are, so 2001 and "" tell a refusal from a date that was applied.
        timeval zero{1000000000, 0};  // 2001
        platform::board_settimeofday(&zero);
        sysupstring[0] = 0;
        // Tag 0x1D and length 7 go in front of the seven date bytes, because set_board_attributes
        // expects elements and not a bare date.
        Bytes p = {0x1D, 7};
        p.insert(p.end(), c.date.begin(), c.date.end());
        set_board_attributes(p.data(), static_cast<int>(p.size()));
        const std::time_t now = platform::board_time();
        std::tm tm{};
        localtime_r(&now, &tm);
        EXPECT_EQ(tm.tm_year + 1900, c.year < 0 ? 2001 : c.year);
        EXPECT_STREQ(sysupstring, c.uptime);
    }
}

TEST_F(Core, DiffServCodePoints) {
    struct Case {
        std::uint8_t v;
        const char* cls;
    };
    // The code point is the low six bits. 0xEE and 0x2E differ only in the top two, 0xEE & 0x3F =
    // 0x2E, and so both fall into the same class.
    const Case cases[] = {{0x2E, "PHB_EF"}, {0xEE, "PHB_EF"}, {0x00, "PHB_DE"}, {0x0A, "PHB_AF"}, {0x07, "PHB_UD"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        SetDiffServCodePointAll(c.v);
        EXPECT_EQ(config("PHBCLASS_RTP"), c.cls);
        EXPECT_EQ(config("DIFFSERV_RTP"), "ENABLED");
    }
    // The value is stored as six binary digits under a key of its class: 0x0A is 001010 and 0x07
    // is 000111. The first is still there after 0x07 was set, so a change of class does not erase
    // the key of the earlier one.
    EXPECT_EQ(config("PHBAF_RTP"), "001010");
    EXPECT_EQ(config("DSCPUD_RTP"), "000111");
    SetDiffServCodePointAll(0x2E);
    _InitializeDiffServParam();
    // The code point fills the upper six bits of the type-of-service byte, so the stored 46 is
    // shifted by two for the RTP parameter: 46 * 4 = 184. g_ucDSCP keeps it unshifted.
    EXPECT_EQ(g_ucRtpDSCPParam, 184);
    EXPECT_EQ(g_ucDSCP, 46);
}

TEST_F(Core, DownloadOrderFileNames) {
    struct Case {
        const char* name;
        std::string file;
        bool taken;
    };
    const Case cases[] = {
        {"plain", "image.rom", true},
        {"a path", "../etc/x", false},
        {"a slash", "a/b", false},
        {"a line break", "a\r\nDELE x", false},
        {"over 99 characters", std::string(100, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A name from an earlier order is in place before each case. A refused order must remove
        // it, or a later upgrade could fetch the wrong file.
        ConfigSetParam("UPGR_FILENAME", "stale");
        Bytes p(5 + c.file.size());
        // Two elements: 0x04 with the two bytes of a length-1 field and its value, then 0x02 with
        // the length of the name, which follows from byte 5 on.
        const std::uint8_t head[] = {0x04, 1, 2, 0x02, static_cast<std::uint8_t>(c.file.size())};
        std::copy(std::begin(head), std::end(head), p.begin());
        std::copy(c.file.begin(), c.file.end(), p.begin() + 5);
        config_upgrade(p.data(), static_cast<int>(p.size()), 0);
        EXPECT_EQ(config("UPGR_FILENAME"), c.taken ? c.file : "<absent>");
        EXPECT_EQ(config("UPGRADE"), c.taken ? "YES" : "<absent>");
        // An empty value clears the key, so a YES from this case cannot pass for the result of the
        // next one.
        ConfigSetParam("UPGRADE", "");
    }
    EXPECT_STREQ(FTP_ROM_FILENAME, "73Q");
}

TEST_F(Core, LedFlashOnlyWhileNoChannelPlays) {
    process_led_flash(1);
    EXPECT_EQ(req_led_flash, 1);
    vsf_chan[5].state = app::kStatePlay;
    // The request from the first call is still pending here. The 0 below therefore shows that the
    // second call withdraws it, not merely that it adds none.
    process_led_flash(1);
    vsf_chan[5].state = app::kStateIdle;
    EXPECT_EQ(req_led_flash, 0) << "a playing channel cancels the flash";
}

// Leaves out the init_identity() of Core, since these tests store their parameters first and then
// run the initialisation themselves.
class Identity : public AppTest {};

TEST_F(Identity, AddressPlansAndResetCause) {
    struct Case {
        const char* name;
        const char* server;  // nullptr: key absent
        const char* internal_after;
        std::uint8_t table;
        const char* server_after;
    };
    const Case cases[] = {
        {"no key: table A", nullptr, "10.1.1.7", 0, "10.1.1.1"},
        {"table B", "172.31.1.1", "172.31.1.7", 1, "172.31.1.1"},
        {"another address is rewritten", "10.9.9.9", "10.1.1.7", 0, "10.1.1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is a start-up of its own: state is reset, the parameter is stored and
        // committed, and only then is the identity built. The stored server address picks the
        // plan. Table B's address selects table 1; an absent or unknown one falls back to table A
        // and is overwritten with that table's address.
        app::reset_app_state();
        ConfigSetParam("PELQIPADDRESS", c.server ? c.server : "");
        ConfigCommit();
        init_identity();
        in_addr a{};
        // The global holds the address in network byte order, which is the form inet_ntop reads.
        a.s_addr = g_dw2ndLocalIpAddr;
        char t[20];
        inet_ntop(AF_INET, &a, t, sizeof t);
        EXPECT_STREQ(t, c.internal_after);
        EXPECT_EQ(g_IPtable, c.table);
        EXPECT_EQ(config("PELQIPADDRESS"), c.server_after);
        EXPECT_STREQ(str_pelq_ipaddr, c.server_after);
    }
}

TEST_F(Identity, FixedModeTakesTheBootEnvironmentDhcpKeepsTheStoredAddress) {
    for (const char* mode : {"FIXED", "DHCP"}) {
        SCOPED_TRACE(mode);
        app::reset_app_state();
        ConfigSetParam("IF0DHCP", mode);
        // This stored address differs from the one in the boot environment, so the value left
        // after _InitVal() tells which source won. FIXED overwrites it; DHCP leaves it alone.
        ConfigSetParam("IF0IPADDRESS", "192.168.100.99");
        ConfigCommit();
        _InitGpio();
        _InitDev();
        _InitVal();  // DHCP reads eth0, which this host lacks: it may fail
        EXPECT_EQ(config("IF0IPADDRESS"), std::string(mode) == "FIXED" ? "192.168.100.7" : "192.168.100.99");
        EXPECT_EQ(config("IF0DHCP_A"), std::string(mode) == "FIXED" ? "Static" : "Dynamic");
    }
}

TEST(MacText, ExactlyTwelveHexDigits) {
    std::uint8_t out[6] = {};
    // Upper and lower case digits are mixed on purpose; both are accepted, without separators
    // between the bytes.
    EXPECT_EQ(MacStrtoHex(out, "0A0b0C0d0E0f"), 0);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
    // Eleven digits, thirteen digits, a last character that is no hex digit, and no text at all.
    // The length must match exactly, so a text that is too long is refused and not cut.
    for (const char* bad : {"0a0b0c0d0e0", "0a0b0c0d0e0f0", "0a0b0c0d0e0g", ""}) EXPECT_EQ(MacStrtoHex(out, bad), -1) << bad;
}

// The tests call _InitGpio() themselves, because one of them has to change the boot environment
// before it runs.
class Board : public AppTest {};

TEST_F(Board, VoiceMailBoardNamedZertRestartsOnceThenBootsNormally) {
    setbootenv("board_name", "zert");
    int restarts = 0;
    // Two boots over one boot environment. The first finds the name zert, replaces it with torb
    // and restarts; the second finds torb and carries on. The new name must be stored before the
    // restart, otherwise the board would restart for ever.
    for (int boot = 0; boot < 2; ++boot) {
        // Clears what the board control holds in memory, as a restart would, while the boot
        // environment keeps its contents.
        app::reset_board_control();
        try {
            _InitGpio();
        } catch (const Restarted& r) {
            EXPECT_STREQ(r.what(), "board type");
            ++restarts;
        }
    }
    EXPECT_EQ(restarts, 1);
    char name[kBootEnvText] = "board_name", value[kBootEnvText] = {};
    getbootenv(name, value, -1);
    EXPECT_STREQ(value, "torb");
}

TEST_F(Board, DisableThenPulseWritesNothing) {
    _InitGpio();
    app::app_watchdog_disable();
    // Pulses can reach the journal one by one or as a batch, so both kinds of event are added up.
    auto writes = [&] {
        return root_.journal_matching({"\"event\":\"watchdog_write\""}).size() +
               root_.journal_matching({"\"event\":\"watchdog_pulses\""}).size();
    };
    const auto before = writes();
    watchdog_pulse();
    uart_watchdog_low();
    platform::watchdog_enable();  // writes out any pulses counted since the disable
    // Enabling writes out pulses that were held back, so an unchanged count shows that the two
    // calls above were not even counted while the watchdog was off.
    EXPECT_EQ(writes(), before);
    EXPECT_EQ(g_watchdog, 0);
}

TEST_F(Board, LedPhaseBoundaries) {
    _InitGpio();
    struct Step {
        int tick;
        std::uint32_t lit;  // the LEDs lit after that tick
    };
    // Unregistered: the chase moves every 25 ticks and starts over after 100.
    const Step chase[] = {{1, kLedStatus | kLedPlay}, {25, kLedStatus | kLedPlay}, {26, kLedMemFull | kLedPlay},
                          {51, kLedPlay},             {76, kLedRecord},        {101, kLedRecord},
                          {102, kLedStatus}};
    int t = 0;
    for (const auto& s : chase) {
        while (t < s.tick) {
            s1_led_control();
            ++t;
        }
        // The LED bits are active low: a 0 lights the LED. The complement, cut to the low four
        // bits, gives the lit ones.
        EXPECT_EQ(~app::led_bits_now() & 15u, s.lit) << "tick " << s.tick;
    }
    // Registered: all off once, then the status LED blinks 25 on, 25 off.
    g_bset_callid = 1;
    g_bset_cadence = 1;
    s1_led_control();
    EXPECT_EQ(~app::led_bits_now() & 15u, kLedStatus);
    // The call above was the first tick of the on phase. Twenty-five more reach tick 26, the first
    // one of the off phase.
    for (int i = 1; i < 26; ++i) s1_led_control();
    EXPECT_EQ(~app::led_bits_now() & 15u, 0u);
    // A flash request: four LEDs 25 ticks on, 25 off; its end switches them off once.
    process_led_flash(1);
    timed_led_service();
    EXPECT_EQ(~app::led_bits_now() & 15u, 15u);
    for (int i = 1; i < 26; ++i) timed_led_service();
    EXPECT_EQ(~app::led_bits_now() & 15u, 0u);
    process_led_flash(0);
    // All LEDs are already dark at this point. Writing the play LED first gives the service
    // something to switch off, so the dark result below comes from its final write and not from
    // the last blink phase.
    WriteLED(kLedPlay, 1);
    timed_led_service();
    EXPECT_EQ(~app::led_bits_now() & 15u, 0u);
    EXPECT_EQ(led_once_flag, 0);
}

// The start-up brings up the DSP and starts the record thread itself: it runs against the
// emulator, and what it started is ended after.
class StartUp : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        std::string error;
        // The emulator has to be listening before board_startup() opens its connection to the DSP.
        ASSERT_TRUE(emu_.start(&error)) << error;
    }
    void TearDown() override {
        // The record thread goes first, so that it cannot use the DSP interface while that is
        // being closed. The emulator is stopped last, because VAPI_Close() still needs its other
        // end.
        app::record_thread_stop();
        // A start-up that failed early leaves the interface uninitialised, and then there is
        // nothing to close.
        if (bVapiInitialized_g) VAPI_Close();
        app::release_relays();
        app::reset_dsp_bringup();
        app::reset_dsp_glue();
        app::reset_pass_thru_tables();
        app::reset_voice_connect();
        emu_.stop();
        AppTest::TearDown();
    }
    sim::DspEmulator emu_{platform::dsp_socket_path()};
};

TEST_F(StartUp, StartUpOrder) {
    std::string out;
    {
        ::testing::internal::CaptureStdout();
        app::board_startup();
        out = ::testing::internal::GetCapturedStdout();
    }
    // Standard output, in order.
    std::size_t at = 0;
    for (const char* line : {"torb start    :: ", "read board type = 1", "=    BOARD TYPE  ::   TORB",
                             "Set config pelx info to 10.1.1.1", "start tdm_Init_Highway_Control_Register",
                             "command : /sbin/ifconfig wan0 10.1.1.7 netmask 255.255.255.0 broadcast 10.1.1.255 up"}) {
        const auto p = out.find(line, at);
        // The search for each text begins where the last one was found, so a text that is printed
        // too early counts as missing.
        ASSERT_NE(p, std::string::npos) << line << "\n" << out;
        at = p;
    }
    // The journal: LED test, watchdog off, boot environment, ifconfig.
    const auto lines = root_.journal_lines();
    auto first = [&](const std::string& frag) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(frag) != std::string::npos) return static_cast<int>(i);
        return -1;
    };
    const int led = first("\"role\":\"led\"");
    const int wd = first("\"event\":\"watchdog_disable\"");
    const int env = first("\"name\":\"format\"");
    const int ifc = first("\"event\":\"shell_ifconfig\"");
    // Only the first index needs a check of its own. A missing event gives -1, which cannot be
    // greater than an index of 0 or more, so the rising chain below also proves that the other
    // three events exist.
    ASSERT_GE(led, 0);
    EXPECT_LT(led, wd);
    EXPECT_LT(wd, env);
    EXPECT_LT(env, ifc);
    EXPECT_EQ(root_.journal_matching({"\"role\":\"led\""}).size(), 12u) << "the LED test's twelve steps";
    EXPECT_TRUE(bVapiInitialized_g) << "the DSP was brought up";
}

}  // namespace

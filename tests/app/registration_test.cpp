/*
 * Checks how the board registers with its call server, keeps the link alive and restarts when it
 * is lost. A test injects a message, lets ticks pass so the application takes it, and then reads
 * the sent messages, the globals, the stored configuration or the Restarted exception that stands
 * for a reboot. The normal path is a registration (31), its answer (31) and the end of
 * configuration (33), after which polls (29) guard the link; a restart notice (30) leads back to
 * registering. Sent messages are consumed by reading them, so tests read once to discard earlier
 * traffic. A few tests call the handlers directly, without the queue.
 */
#include <gtest/gtest.h>

#include "app/board_control.h"
#include "app/dispatcher.h"
#include "app/registration.h"
#include "app/system_commands.h"
#include "app/voice_connect.h"
#include "app/zolan_msg.h"
#include "app_fixture.h"
#include "platform/bootenv.h"
#include "platform/eth_driver.h"

namespace {

using namespace app_test;

// The provisioned board: wan0 MAC 02:00:0a:01:01:07, LAN 192.168.100.7 via 192.168.100.1.
const Bytes kWanMac = {0x02, 0x00, 0x0a, 0x01, 0x01, 0x07};

class Registration : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        init_identity();
        sent();
    }
    // A registration answer with the board's MAC, call ids for channels 0 and 1 and the
    // call server's address.
    Bytes answer(Bytes extra = {}) {
        // The payload is a chain of elements, each an id, a length and a value. The MAC's value
        // sits at payload offsets 2 to 7. Without extra elements the last byte is the last octet
        // of the server address; tests that patch the message rely on both places.
        Bytes p = {0x01, 0x06};
        p.insert(p.end(), kWanMac.begin(), kWanMac.end());
        // Ten bytes are two entries of five: a channel number and its four-byte call id.
        p.insert(p.end(), {0x03, 10, 0, 0x11, 0x11, 0x11, 0x11, 1, 0x22, 0x22, 0x22, 0x22});
        p.insert(p.end(), {0x24, 4, 10, 1, 1, 1});
        p.insert(p.end(), extra.begin(), extra.end());
        return zolan({0, 0, 0, 0}, 31, p);
    }
    // Takes the board through the whole exchange. The answer sets g_bset_callid and command 33
    // sets g_bset_cadence; polling tests need both, and the final read drops what was sent on the
    // way.
    void register_board() {
        inject(answer());
        ticks(1);
        inject(zolan(kBoardCall, 33, {}));
        ticks(1);
        ASSERT_TRUE(g_bset_callid && g_bset_cadence);
        sent();
    }
};

TEST_F(Registration, FirstAtTickTenThenEveryFiveHundred) {
    std::vector<std::uint32_t> at;
    // 1600 ticks take in four registrations and stop short of the fifth at 2010.
    for (int i = 0; i < 1600; ++i) {
        ticks(1);
        if (!sent_code(31).empty()) at.push_back(std::uint32_t{vm_timer_ticks});
    }
    EXPECT_EQ(at, (std::vector<std::uint32_t>{10, 510, 1010, 1510}));
}

TEST_F(Registration, PayloadByteForByte) {
    ticks(10);
    auto regs = sent_code(31);
    ASSERT_EQ(regs.size(), 1u);
    // 0x1F in the header is command 31 and 0x0049 is the length, 73. The reset cause element 0x32
    // starts at payload offset 33 with its value at 35; other tests index these places, so
    // inserting an element before it shifts them.
    const Bytes want = {
        0xFE, 0xFE, 0xFE, 0xFE, 0x00, 0x02, 0x1F, 0x00, 0x49,        // header, 73 payload bytes
        0x01, 0x06, 0x02, 0x00, 0x0a, 0x01, 0x01, 0x07,              // wan0 MAC
        0x02, 0x04, 192, 168, 100, 7,                                // LAN address
        0x06, 0x01, 0x06,                                            // voice-mail board
        0x07, 0x02, 0x15, 0xD4, 0x08, 0x01, 0x08, 0x1B, 0x01, 0x00,  // port, ports, 0
        0x2C, 0x04, 0x01, 0x14, 0x02, 0x14, 0x32, 0x01, 0x00,        // reset cause 0
        0x43, 0x01, 0x08, 0x0C, 0x04, 0x31, 0x30, 0x46, 0x64,        // version 1 0 F d
        0x3F, 0x01, 0x02, 0x56, 0x01, 0x19,                          //
        0x24, 0x04, 10, 1, 1, 1,                                     // call server
        0x38, 0x04, 192, 168, 100, 1,                                // router
        0x7F, 0x03, 0x1D, 0x01, 0x00,                                // fixed addressing
        0x7F, 0x03, 0x1E, 0x01, 0x01,                                // PLD 0x12: variant 1
    };
    EXPECT_EQ(regs[0], want);
}

TEST_F(Registration, StoredKeepAliveCauseIsReportedOnceAndConsumed) {
    ConfigSetParam("RESETCAUSE", "33");
    ConfigCommit();
    // The reset plays a reboot. The transmit queue's id is carried across it so that the test can
    // still read what the board sends.
    const int tx = g_main_msgq_id[cslink::PROT_TX];
    app::reset_app_state();
    g_main_msgq_id[cslink::PROT_TX] = tx;
    init_identity();
    // The cause is replaced by NO as soon as it is read, so the next start does not report it
    // again.
    EXPECT_EQ(config("RESETCAUSE"), "NO");
    ticks(10);
    auto regs = sent_code(31);
    ASSERT_EQ(regs.size(), 1u);
    // The slice skips the 9 header bytes and 33 payload bytes to reach element 0x32: the stored
    // text 33 goes out as cause 3.
    EXPECT_EQ(Bytes(regs[0].begin() + 9 + 33, regs[0].begin() + 9 + 36), (Bytes{0x32, 0x01, 0x03}));
}

TEST_F(Registration, AnswerWithoutEndOfConfigurationRegistersAgainAfterTheGrace) {
    ticks(10);
    sent();
    inject(answer());
    ticks(1);  // tick 11: 499 ticks left of the running count, plus 12,000
    EXPECT_EQ(g_bset_callid, 1);
    EXPECT_EQ(sent_code(0).size(), 1u) << "status follows every accepted answer";
    std::uint32_t next = 0;
    // The bound lies a little above the 12,499 ticks expected, so a registration that does not
    // come ends the loop with next at 0 and fails the check.
    for (int i = 0; i < 13000 && next == 0; ++i) {
        ticks(1);
        auto regs = sent_code(31);
        if (!regs.empty()) {
            next = std::uint32_t{vm_timer_ticks};
            EXPECT_EQ(regs[0][9 + 35], 99) << "reset cause after an accepted answer";
        }
    }
    EXPECT_EQ(next, 11u + 499u + 12000u);
}

TEST_F(Registration, AnswerTakesCallIdsSlotAndServer) {
    Bytes p = answer({0x48, 2, 0x12, 0x34, 0x60, 0});
    // Index 4 is the header byte right behind the four-byte call id.
    p[4] = 7;  // slot byte
    inject(p);
    ticks(1);
    // Channel 1 is read because its id differs from channel 0's, which shows that the entries went
    // to their own channels.
    auto s = app::link_snapshot(1);
    EXPECT_EQ(Bytes(s.call_id, s.call_id + 4), (Bytes{0x22, 0x22, 0x22, 0x22}));
    EXPECT_EQ(s.slot, 7);
    EXPECT_EQ(s.wslot, 0x1234);
    EXPECT_TRUE(s.callid_send);
    EXPECT_STREQ(s.server, "10.1.1.1");
}

// The answer's VLAN id (0x58) and priority (0x5A) reach the Ethernet driver; id 0xFFFF
// removes the tag.
TEST_F(Registration, AnswerSetsOrRemovesTheDriversVlanTag) {
    // The id comes low byte first, so 100, 0 is 0x0064. Priority 5 goes into the top three bits: 5
    // << 13 is 0xA000, and together they make 0xA064.
    inject(answer({0x58, 2, 100, 0, 0x5A, 1, 5}));
    ticks(1);
    EXPECT_EQ(platform::eth_vlan_tag("eth0"), 0xA064u);
    inject(answer({0x58, 2, 0xFF, 0xFF}));
    ticks(1);
    EXPECT_EQ(platform::eth_vlan_tag("eth0"), 0u);
}

TEST_F(Registration, CallIdElementEntriesAndAPartialTail) {
    struct Case {
        const char* name;
        Bytes element;
        int channels_set;
    };
    // An entry takes five bytes, so 15 bytes hold three. Eight bytes hold one and three left over,
    // which must not set channel 1. Channel n is given the id n + 1 to make a mix-up visible.
    const Case cases[] = {
        {"15 bytes: three channels", {0x03, 15, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3}, 3},
        {"a partial last entry is ignored", {0x03, 8, 0, 1, 1, 1, 1, 1, 2, 2}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The ids are shared state under this lock; the block releases it before the handler
            // and link_snapshot run.
            std::lock_guard l(g_link_state_lock);
            std::memset(g_call_id, 0, sizeof g_call_id);
        }
        // Makes each row a first answer. These payloads name no call server, which a repeated
        // answer has to do.
        g_bset_callid = 0;
        Bytes p = {0x01, 0x06};
        p.insert(p.end(), kWanMac.begin(), kWanMac.end());
        p.insert(p.end(), c.element.begin(), c.element.end());
        callid_set_ack(0, 0, p.data(), static_cast<int>(p.size()));
        for (int ch = 0; ch < 4; ++ch) {
            auto s = app::link_snapshot(ch);
            const std::uint8_t want = ch < c.channels_set ? static_cast<std::uint8_t>(ch + 1) : 0;
            EXPECT_EQ(s.call_id[0], want) << "channel " << ch;
        }
    }
}

TEST_F(Registration, AnswerForAnotherBoardOrServerIsNotApplied) {
    Bytes other = answer();
    // 9 header bytes plus payload offset 7, the last byte of the MAC.
    other[9 + 7] = 0x99;  // last MAC byte
    inject(other);
    ticks(1);
    EXPECT_EQ(g_bset_callid, 0);
    inject(answer());
    ticks(1);
    ASSERT_EQ(g_bset_callid, 1);
    // A repeated answer must name the same call server.
    Bytes moved = answer();
    moved[moved.size() - 1] = 9;  // 10.1.1.9
    // An accepted answer adds 12,000 to the interval. A refused one leaves just the tick's own
    // countdown, hence before - 1.
    const auto before = retry_interval;
    inject(moved);
    ticks(1);
    EXPECT_EQ(retry_interval, before - 1) << "the second answer was applied";
}

TEST_F(Registration, AnswerWhileBusyRestartsWithoutAStoredCause) {
    // One channel with a connection is enough to make the board busy.
    g_uiConId[3] = 3;
    inject(answer());
    try {
        ticks(1);
        FAIL() << "no restart";
    } catch (const Restarted& r) {
        EXPECT_STREQ(r.what(), "registration answer while busy");
    }
    EXPECT_NE(config("RESETCAUSE"), "33");
    EXPECT_TRUE(logged("KOLB restarted!!"));
    EXPECT_EQ(g_uiConId[3], app::kNoConnection) << "the busy channel was released first";
}

TEST_F(Registration, AnswerChangingTheLanAddressWritesTheBootEnvironmentAndRestarts) {
    inject(answer({0x02, 4, 192, 168, 100, 50}));
    // Sleeps counted during set-up are dropped, so the sum below is the restart's alone.
    g_slept_ms = 0;
    EXPECT_THROW(ticks(1), Restarted);
    std::uint8_t rec[24] = {};
    const int fd = platform::bootenv_open();
    ASSERT_EQ(platform::bootenv_request(fd, 0, rec), 0);
    platform::bootenv_close(fd);
    EXPECT_EQ(bytes::get_host32(rec, 0), 0xC0A86432u);
    EXPECT_EQ(bytes::get_host32(rec, 4), 0xC0A86401u) << "router kept";
    EXPECT_EQ(config("IF0IPADDRESS"), "192.168.100.50");
    EXPECT_EQ(g_slept_ms, 800u + 1400u) << "800 ms before the restart, 1.4 s inside it";
}

TEST_F(Registration, OwnPollsEveryTwentySecondsAndRestartAtHundred) {
    register_board();
    std::vector<std::uint32_t> polls;
    const std::uint32_t start = vm_timer_ticks - 1;  // the tick that took command 33 counts
    try {
        // The restart is due before this bound, so a loop that runs out means the timeout is
        // broken.
        for (int i = 0; i < 10001; ++i) {
            ticks(1);
            for (auto& m : sent_code(29)) {
                EXPECT_EQ(Bytes(m.begin() + 9, m.end()), (Bytes{0xAA, 0x01, 0x01}));
                polls.push_back(vm_timer_ticks - start);
            }
        }
        FAIL() << "no restart";
    } catch (const Restarted& r) {
        EXPECT_STREQ(r.what(), "keep-alive lost");
        EXPECT_EQ(vm_timer_ticks - start, 10000u);
    }
    // 2000 ticks are twenty seconds, at 10 ms each. At 10,000 the restart comes in place of a
    // fifth poll.
    EXPECT_EQ(polls, (std::vector<std::uint32_t>{2000, 4000, 6000, 8000}));
    EXPECT_EQ(config("RESETCAUSE"), "33");
}

TEST_F(Registration, AnsweredPollRestartsTheCount) {
    register_board();
    ticks(2000);
    ASSERT_EQ(sent_code(29).size(), 1u);
    // The 0xAA in the payload marks this as the answer to the board's own poll; an empty command
    // 29 is a poll by the call server and is answered instead.
    inject(zolan(kBoardCall, 29, {0xAA}));
    ticks(1);
    EXPECT_EQ(g_wEventPolling, 1) << "reset by the answer, counted again in the same tick";
    // From a count of 1, another 9998 ticks reach 9999, one short of the restart.
    EXPECT_NO_THROW(ticks(9998));
}

TEST_F(Registration, ServerPollingModeAnswersAndRestartsAfterFourteenThousandTicks) {
    register_board();
    inject(zolan(kBoardCall, 29, {}));
    ticks(1);
    auto acks = sent_code(29);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].size(), 9u) << "the answer to a call-server poll is empty";
    EXPECT_EQ(g_wpelq_polling, 2) << "set by the poll, counted in the same tick";
    try {
        // The count already stands at 2, so the restart falls due within these 14,000 ticks.
        ticks(14000);
        FAIL() << "no restart";
    } catch (const Restarted&) {
        EXPECT_EQ(g_wpelq_polling, 14000);
    }
    EXPECT_EQ(config("RESETCAUSE"), "33");
    EXPECT_TRUE(logged("process_polling(1)"));
}

TEST_F(Registration, RestartNoticeRange) {
    register_board();
    struct Case {
        const char* name;
        Bytes range;
        bool applies;
    };
    // The board's LAN MAC ends in 0x07.
    const Case cases[] = {
        {"range 0x0A-0x14 excludes 0x07", {0x49, 2, 0x0A, 0x14}, false},
        {"range 0x01-0x07 includes it", {0x49, 2, 0x01, 0x07}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A notice that applies clears the cadence flag, so both flags are set again and each row
        // starts from a registered board.
        g_bset_callid = 1;
        g_bset_cadence = 1;
        Bytes p = c.range;
        p.insert(p.end(), {0x2D, 1, 2, 0x24, 4, 10, 1, 1, 1});
        // The notice carries a call id that is not the board's; the range alone decides whether it
        // applies.
        inject(zolan({9, 9, 9, 9}, 30, p));
        ticks(1);
        EXPECT_EQ(g_bset_cadence == 0, c.applies);
        if (c.applies) {
            EXPECT_EQ(g_reset_cause, 2);
            // The wait depends on the last MAC byte: 7 % 5 is 2, so 2 * 100 + 100 is 300, less the
            // tick that has just run.
            EXPECT_EQ(retry_interval, (7 % 5) * 100 + 100 - 1);
            // 0xFE is the call id byte of an unregistered board, as in the header of its first
            // registration.
            EXPECT_EQ(app::link_snapshot(0).call_id[0], 0xFE);
        }
    }
}

TEST_F(Registration, RestartNoticeByMacSeenOnceOnly) {
    register_board();
    // Element 0x23 holds the server's MAC and 0x2B the reset count, 0x0005, which is compared with
    // the four-digit text in the configuration.
    const Bytes notice = {0x23, 6, 1, 2, 3, 4, 5, 6, 0x2B, 2, 0x00, 0x05};
    ConfigSetParam("RESETCOUNT", "0005");
    pelx_restart(0, notice.data(), static_cast<int>(notice.size()));
    EXPECT_EQ(g_bset_cadence, 1) << "a reset count already seen";
    ConfigSetParam("RESETCOUNT", "0004");
    // The same notice now counts as new because the stored count differs. Storing 0005 is what
    // makes a repeat go unheeded.
    pelx_restart(0, notice.data(), static_cast<int>(notice.size()));
    EXPECT_EQ(g_bset_cadence, 0);
    EXPECT_EQ(config("RESETCOUNT"), "0005");
    EXPECT_STREQ(str_pelq_macaddr, "010203040506");
}

TEST_F(Registration, MailSenderIsCleanedOrDefaulted) {
    struct Case {
        const char* name;
        Bytes element;
        const char* sender;
        const char* domain;
    };
    // In the first row the text ends at the zero byte, so the x behind it is lost. The domain is
    // whatever follows the at sign; without one, both sender and domain fall back to the defaults.
    const Case cases[] = {
        {"taken", {0x75, 9, 'a', '@', 'b', '.', 'c', 'o', 'm', 0, 'x'}, "a@b.com", "b.com"},
        {"control bytes dropped", {0x75, 9, 'a', '\r', '\n', '@', 'b', '.', 'c', 'o', 'm'}, "a@b.com", "b.com"},
        {"no at sign: default", {0x75, 3, 'a', 'b', 'c'}, app::kDefaultSenderAmerica, "vmboard-us.local"},
        {"absent: default", {}, app::kDefaultSenderAmerica, "vmboard-us.local"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_bset_callid = 0;
        Bytes p = c.element;
        callid_set_ack(0, 0, p.data(), static_cast<int>(p.size()));
        EXPECT_STREQ(g_sndemail, c.sender);
        EXPECT_STREQ(g_domain_name, c.domain);
    }
}

TEST_F(Registration, DownloadStopsTheTimers) {
    g_bDownloading = 1;
    // 600 ticks would normally bring registrations at ticks 10 and 510; the interval still at 10
    // shows that the countdown itself stood still.
    ticks(600);
    EXPECT_TRUE(sent_code(31).empty());
    EXPECT_EQ(retry_interval, 10);
}

}  // namespace

namespace {

// The DSP's Ethernet link report: a link that comes up answers the call server's poll on
// channel 0 at once; one that goes down only records it.
TEST_F(Registration, DspLinkReportAnswersThePollWhenTheLinkIsUp) {
    struct Case {
        int status;
        std::size_t polls;
    };
    // Status 3 is there to show that any value but 0 counts as a link that is up.
    for (const Case c : {Case{1, 1}, Case{0, 0}, Case{3, 1}}) {
        SCOPED_TRACE(c.status);
        app::app_check_link_status(c.status);
        EXPECT_EQ(g_LinkStatus, static_cast<std::uint32_t>(c.status));
        const auto polls = sent_code(app::kEvtPolling);
        EXPECT_EQ(polls.size(), c.polls);
        EXPECT_TRUE(logged("L> detect link status  " + std::to_string(c.status) + "\r\n"));
    }
}

}  // namespace

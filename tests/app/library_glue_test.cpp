// The library glue that nothing in the board calls, against the in-process DSP emulator: the
// multicast address and the tracked device command, connection creation on a counter with
// its event callbacks, and the synchronous query that reads the DSP's firmware versions.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>

#include "app/dsp_endpoints.h"
#include "app/dsp_glue.h"
#include "app/dsp_version_query.h"
#include "platform/mono_clock.h"
#include "vapi/device_manager.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"
#include "voice_fixture.h"

namespace {

using voice_test::Bytes;
using namespace std::chrono_literals;

// Runs the glue against the emulator and undoes the process-wide settings its tests change: the
// debug mode, the clock and the endpoint counter.
class Glue : public voice_test::VoiceTest {
protected:
    void SetUp() override {
        VoiceTest::SetUp();
        // The tests expect exact connection ids, so the counter has to start at 0 whatever ran
        // before.
        app::reset_endpoint_counter();
    }
    // The real clock is put back before the base class closes down, so that does not run on a
    // manual clock nobody advances.
    void TearDown() override {
        set_dbgmode(4, 7);
        platform::use_real_mono_clock();
        app::reset_endpoint_counter();
        VoiceTest::TearDown();
    }
    // Waits for a line logged from the library's receive thread.
    bool wait_logged(const std::string& text) {
        return wait_for([&] { return logged(text); }, 5s);
    }
};

// One call is expected to send two commands in this order: the interface selection, then the
// group's MAC.
TEST_F(Glue, MulticastAddressSelectsTheInterfaceAndAddsTheGroupsMac) {
    struct Case {
        const char* name;
        int kind;
        std::uint32_t group;
        std::uint16_t code;
        Bytes mac;
    };
    // The MAC is 01:00:5E plus the group's low 23 bits. In 0xEF941329 the byte 0x94 loses its top
    // bit and becomes 0x14, giving 01:00:5E:14:13:29. The interface code sent is the kind plus
    // one.
    const Case kCases[] = {
        {"kind 1, the board's own group", 1, 0xEF141332, 2, {0x01, 0x00, 0x5E, 0x14, 0x13, 0x32}},
        // Only the low 23 bits of the group go into its MAC.
        {"kind 0, a group with the high bit set", 0, 0xEF941329, 1, {0x01, 0x00, 0x5E, 0x14, 0x13, 0x29}},
    };
    // The order of the rows matters. The second changes the cached interface from 1 to 0, so it
    // sends a selection of its own, and it leaves interface 0 selected for the check after the
    // loop.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        emu.clear_commands();
        EXPECT_EQ(vapi_addMcIpAddr(c.kind, c.group), 0);
        const auto cmds = emu.commands();
        ASSERT_EQ(cmds.size(), 2u);
        EXPECT_EQ(cmds[0].function_code, 0x0701);
        EXPECT_EQ(cmds[0].words.at(1), c.code);
        EXPECT_EQ(cmds[1].function_code, 0x0111);
        ASSERT_GE(cmds[1].words.size(), 6u) << "the whole MAC reaches the DSP";
        // The MAC fills words 3 to 5, two bytes to a word, which is why at least six words are
        // asserted first.
        EXPECT_EQ(voice_test::bytes_of({cmds[1].words[3], cmds[1].words[4], cmds[1].words[5]}), c.mac);
        EXPECT_EQ(g_lastLanId, c.kind != 0 ? 1 : 0);
    }
    // The interface cache names what is selected: selecting interface 0 again sends nothing.
    emu.clear_commands();
    vapi_selectNIF(0);
    EXPECT_TRUE(emu.commands().empty());
}

TEST_F(Glue, TrackedDeviceCommandAndItsFailureClosesTheLibrary) {
    set_dbgmode(4, 1);
    const std::uint16_t words[] = {0, 1};
    EXPECT_EQ(vapi_sendPassThru(6, 0, 0x0425, words), 0);
    const auto got = sent_fc(0x0425);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cmd_class, 6);
    // The caller's two words arrive behind one leading 0 word: {0, 1} is sent as {0, 0, 1}.
    EXPECT_EQ(got[0].words, (std::vector<std::uint16_t>{0, 0, 1}));
    EXPECT_TRUE(logged("vapi_sendPassThru Completed\n"));
    // A command that succeeds drops its tracking record, so none is left.
    EXPECT_EQ(app::tracked_requests(), 0u);

    // 130 words are more than one command takes, and the call answers with the invalid-parameter
    // status.
    std::vector<std::uint16_t> too_many(130, 0);
    EXPECT_EQ(vapi_sendPassThru(6, 0, 0x0425, too_many), vapi::kStatusInvalidParam);

    // The refusal comes last because it ends the library's use: afterwards the clean-up flag is
    // set and the library is no longer initialized.
    sim::DspBehaviour refuse;
    refuse.status = 5;
    emu.set_behaviour(0x0425, refuse);
    EXPECT_NE(vapi_sendPassThru(6, 0, 0x0425, words), 0);
    EXPECT_TRUE(logged("vapi_sendPassThru Failed\n"));
    EXPECT_EQ(uiCleanUpFlag_g, 1u);
    EXPECT_FALSE(bVapiInitialized_g);
}

// The creation calls return the connection id they took from the counter, or -1. The counter moves
// on only after a success.
TEST_F(Glue, CounterConnectionsGetTheirCallbacksByIdAndAFailureKeepsTheCounter) {
    set_dbgmode(4, 1);
    EXPECT_EQ(CreatePOTSEndPoint(0, 3, 0), 0);
    EXPECT_EQ(CreatePOTSEndPoint(0, 4, 0), 1);
    // The counter holds the next id to hand out: ids 0 and 1 are taken, so it stands at 2.
    EXPECT_EQ(uiConnId_g, 2u);
    EXPECT_EQ(app::tracked_requests(), 0u);
    // The callback table is indexed by connection id, so connection 0 gets ConnEventCallback_0 and
    // connection 1 gets ConnEventCallback_1.
    EXPECT_EQ(apfnConnEventCallbacks_g[0], &ConnEventCallback_0);
    EXPECT_EQ(apfnConnEventCallbacks_g[1], &ConnEventCallback_1);
    // An event on each connection's DSP channel reaches that connection's callback.
    const auto channels = emu.allocated_channels();
    ASSERT_EQ(channels.size(), 2u);
    for (std::uint16_t ch : channels) ASSERT_TRUE(emu.send_event(ch, 0x8099, {1}));
    EXPECT_TRUE(wait_logged("Inside Conn Level Event Callback ConnEventCallback_0\n"));
    EXPECT_TRUE(wait_logged("Inside Conn Level Event Callback ConnEventCallback_1\n"));

    sim::DspBehaviour refuse;
    // The refusal is set on channel creation, the command that both the POTS and the T1 creation
    // depend on, so one behaviour fails both calls.
    refuse.status = sim::kNoFreeChannel;
    emu.set_behaviour(sim::kCreateChannel, refuse);
    EXPECT_EQ(CreatePOTSEndPoint(0, 5, 0), -1);
    EXPECT_TRUE(logged("CreatePOTSEndPoint : Unable to create connection\n"));
    EXPECT_EQ(CreateT1EndPoint(0, 6, 0), -1);
    EXPECT_TRUE(logged("Unable to create T1 connection\r\n"));
    EXPECT_EQ(uiConnId_g, 2u);
    // Two, one from the refused POTS creation and one from the refused T1 creation; the successful
    // ones left none.
    EXPECT_EQ(app::tracked_requests(), 2u) << "a failed creation leaves its record";
    emu.clear_behaviours();
    // The two failures used up no id, so this connection gets 2.
    EXPECT_EQ(CreateT1EndPoint(0, 6, 0), 2);
}

TEST_F(Glue, DeviceAndGlobalCallbacksPassTheirEventsOn) {
    set_dbgmode(4, 1);
    struct Case {
        const char* name;
        VapiEventCallback device, global;
        const char* line;
    };
    // Both rows register the global callback. In the first the device callback takes the event; in
    // the second it is null and the event falls through to the global one.
    const Case kCases[] = {
        {"device level", DevEventCallback, GenericEventCallback, "Inside Device Level Event Callback\n"},
        {"global level", nullptr, GenericEventCallback, "Inside Generic Event Callback\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Level 1 sets the device callback and level 2 the global one; passing null takes out what
        // the row before had registered.
        ASSERT_EQ(VAPI_RegisterEventCallback(0, 1, c.device), 0);
        ASSERT_EQ(VAPI_RegisterEventCallback(0, 2, c.global), 0);
        log_history_.clear();
        logs_.take();
        // Channel 0xFFFF addresses the device as a whole, so no connection's callback is
        // concerned.
        ASSERT_TRUE(emu.send_event(0xFFFF, 0x9399, {7}, 6));
        EXPECT_TRUE(wait_logged(c.line));
    }
    // The history was cleared at the start of the second row, so this speaks of the event sent
    // after the device callback was taken out.
    EXPECT_FALSE(logged("Inside Device Level Event Callback\n")) << "one callback per event";
    VAPI_RegisterEventCallback(0, 2, nullptr);
}

TEST(EventInfo, OriginIndexClassTypeAndFunctionCode) {
    test::LogCapture log;
    set_dbgmode(4, 1);
    struct Case {
        std::uint8_t level;
        const char* origin;
    };
    // The level picks the word, 1 for Device and 0 for Channel. The 0 in that line is not the
    // event's index, which is 9 and has a line of its own.
    for (const Case& c : {Case{1, "EventReceived for Device=0\n"}, Case{0, "EventReceived for Channel=0\n"}}) {
        SCOPED_TRACE(c.origin);
        vapi::UndefinedEvent e{};
        e.level = c.level;
        e.index = 9;
        e.cmd_class = 6;
        e.type = 3;
        e.function_code = 0x9399;
        log.take();
        // The function code is printed in decimal: 0x9399 is 37785.
        PrintEventInfo(&e);
        EXPECT_EQ(log.take(), (std::vector<std::string>{c.origin, "Index for Event=9\n", "Command Class=6\n",
                                                         "Command Type=3\n", "Function Code=37785\n"}));
    }
    PrintEventInfo(nullptr);
    EventCallback(15, nullptr);  // does nothing
    EXPECT_TRUE(log.take().empty());
    // There is no fixture here to restore the debug mode, so the test does it itself.
    set_dbgmode(4, 7);
}

TEST_F(Glue, FirmwareVersionsComeStraightFromTheDsp) {
    // The glue and the emulator each define the query's code; if they drift apart, the build stops
    // instead of the query going unanswered.
    static_assert(app::kFirmwareVersionQuery == sim::kFirmwareVersionQuery);
    EXPECT_EQ(vapi_getSpuCodeVersion(0), 0);
    EXPECT_STREQ(g_ascSPUCode, sim::kSpuCodeVersion);
    EXPECT_STREQ(g_ascMSPCode, sim::kMspCodeVersion);
    EXPECT_STREQ(g_ascT38Code, sim::kT38CodeVersion);
    const auto q = sent_fc(app::kFirmwareVersionQuery);
    // One query brings all three version texts, so a single command must have gone out.
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].cmd_class, 6);
    // The library's own device requests go on as before.
    emu.clear_commands();
    EXPECT_EQ(Set_PassThru_Cmd_Device(app::rows::kBringUp0425), 0);
    EXPECT_FALSE(logged("WARNING : DSP"));
}

TEST_F(Glue, VersionTextsTheBoardCannotShowAreLeftEmpty) {
    struct Case {
        const char* name;
        std::string spu, msp, t38;
        int want;
        const char* spu_after;
        const char* msp_after;
    };
    // Each text is judged by itself: a bad SPU version gives -1 and an empty text, yet the MSP
    // version is still stored. The last two rows mark the limit, as 31 characters fit and 32 do
    // not.
    const Case kCases[] = {
        {"a control character", "4.2\x07", "2.30", "1.5", -1, "", "2.30"},
        {"an empty field", "", "2.30", "1.5", -1, "", "2.30"},
        {"too long for the text", std::string(32, '9'), "2.30", "1.5", -1, "", "2.30"},
        {"31 characters fit", std::string(31, '9'), "2.30", "1.5", 0, "9999999999999999999999999999999", "2.30"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The old text is planted so that an empty string afterwards shows the call cleared it and
        // did not just leave it.
        std::strcpy(g_ascSPUCode, "old");
        emu.set_firmware_versions(c.spu, c.msp, c.t38);
        EXPECT_EQ(vapi_getSpuCodeVersion(0), c.want);
        EXPECT_STREQ(g_ascSPUCode, c.spu_after);
        EXPECT_STREQ(g_ascMSPCode, c.msp_after);
    }
    sim::DspBehaviour refuse;
    refuse.status = 3;
    emu.set_behaviour(app::kFirmwareVersionQuery, refuse);
    EXPECT_EQ(vapi_getSpuCodeVersion(0), -1);
}

// The query blocks until it is answered or times out, so it runs on a second thread while the test
// moves the clock by hand.
TEST_F(Glue, SilentDspIsWarnedOfAfterTwoSecondsOnTheBoardsClock) {
    sim::DspBehaviour silent;
    silent.no_answer = true;
    emu.set_behaviour(app::kFirmwareVersionQuery, silent);
    // The manual clock must be in place before the thread starts, or the query would take its
    // start time from the real one.
    platform::use_manual_mono_clock(1'000'000);
    // Starts at 1, which neither outcome gives (0 or -1), so 1 means the query is still waiting.
    std::atomic<int> rc{1};
    std::thread asker([&] { rc = vapi_getSpuCodeVersion(0); });
    // The clock may move only once the query is on its way. If the thread took its start time
    // after the advance, the 2000 ms would not be used up.
    ASSERT_TRUE(wait_for([&] { return !sent_fc(app::kFirmwareVersionQuery).empty(); }));
    platform::advance_mono_clock_ms(1999);
    EXPECT_EQ(rc, 1) << "one millisecond short";
    platform::advance_mono_clock_ms(1);
    asker.join();
    EXPECT_EQ(rc, -1);
    const auto q = sent_fc(app::kFirmwareVersionQuery);
    char idx[8];
    // The warning names the command's own index in two hex digits, so it is read from the command
    // the emulator received.
    std::snprintf(idx, sizeof idx, "%02x", q.at(0).index);
    EXPECT_TRUE(logged(std::string("\n\r#### WARNING : DSP does not respond to command(0x000a, idx=") + idx +
                       ") for 2000 ms !!! ####\n\r"));
}

TEST_F(Glue, LateAnswerIsTakenAndWarnedOf) {
    sim::DspBehaviour silent;
    silent.no_answer = true;
    emu.set_behaviour(app::kFirmwareVersionQuery, silent);
    platform::use_manual_mono_clock(1'000'000);
    std::atomic<int> rc{1};
    std::thread asker([&] { rc = vapi_sendPassThruData(0, 6, 0, app::kFirmwareVersionQuery, {}); });
    ASSERT_TRUE(wait_for([&] { return !sent_fc(app::kFirmwareVersionQuery).empty(); }));
    // 350 ms is well short of the 2000 ms limit, so the answer still counts, but it is slow enough
    // to be reported.
    platform::advance_mono_clock_ms(350);
    // The answer the DSP owes, now: status 0 and two parameter bytes.
    ASSERT_TRUE(emu.send_event(0xFFFF, app::kFirmwareVersionQuery, {0, 0x4241}, 6, 2));
    asker.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(logged("\n\r#### WARNING : DSP responded to command(0x000a) with long term 350 ms !!! ####\n\r"));
    std::uint8_t para[8] = {};
    // Four bytes come back: the status word 0, then 0x4241 with its low byte first, as 0x41 and
    // 0x42.
    ASSERT_EQ(vapi_getRespondedPara(para, sizeof para), 4u);
    EXPECT_EQ(Bytes(para, para + 4), (Bytes{0, 0, 0x41, 0x42}));
    // The count is cut to the caller's buffer, and the first read did not use the answer up.
    EXPECT_EQ(vapi_getRespondedPara(para, 1), 1u);
}

TEST(VersionText, DelimiterAndCheck) {
    const std::uint8_t t[] = {'1', '.', '2', 0, 'x'};
    // The result is the index of the first zero byte, or the given length if there is none: 3 for
    // the whole array, 2 when only "1." is looked at, 0 for no bytes.
    EXPECT_EQ(vapi_btVersionDelimiter(t, sizeof t), 3u);
    EXPECT_EQ(vapi_btVersionDelimiter(t, 2), 2u);
    EXPECT_EQ(vapi_btVersionDelimiter(t + 3, 0), 0u);
    EXPECT_EQ(va_veryfySpuCodeVersion(t, 3), 1);
    // The fourth byte is the terminating zero, which does not count as version text; an empty text
    // fails as well.
    EXPECT_EQ(va_veryfySpuCodeVersion(t, 4), 0);
    EXPECT_EQ(va_veryfySpuCodeVersion(t, 0), 0);
    const std::uint32_t before = RTC_RetrieveMS();
    // The bound is loose for a slow host, yet a difference that came out negative would wrap to a
    // huge unsigned value and fail.
    EXPECT_LT(RTC_GetInterval(before), 60'000u);
    EXPECT_EQ(vapi_semWaitMS(nullptr, 10), -1);
}


// The board's thread call takes the stack and scheduling its attributes ask for; a request the
// host refuses still starts the thread.
TEST(ThreadCall, AttributesReachTheThread) {
    // Written by the new thread and read by the test. It lives on the test's stack, so the thread
    // must be joined before the row ends.
    struct Seen {
        std::atomic<std::size_t> stack{0};
        std::atomic<bool> ran{false};
    };
    struct Case {
        const char* name;
        std::size_t stack;  // 0: not set
        int inherit;
        int policy;
        int priority;
    };
    // The last row asks for real-time priority 500, while Linux allows 1 to 99 for SCHED_FIFO. The
    // call must still return 0 and the thread must run.
    const Case kCases[] = {
        {"a stack of its own", 256 * 1024, PTHREAD_INHERIT_SCHED, SCHED_OTHER, 0},
        {"a priority with the creator's policy", 0, PTHREAD_INHERIT_SCHED, SCHED_OTHER, 20},
        {"a priority no policy has", 64 * 1024, PTHREAD_EXPLICIT_SCHED, SCHED_FIFO, 500},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        if (c.stack != 0) pthread_attr_setstacksize(&attr, c.stack);
        pthread_attr_setinheritsched(&attr, c.inherit);
        pthread_attr_setschedpolicy(&attr, c.policy);
        sched_param p{};
        p.sched_priority = c.priority;
        pthread_attr_setschedparam(&attr, &p);
        Seen seen;
        pthread_t id{};
        ASSERT_EQ(tc_pthread_create(&id, &attr,
                                    [](void* arg) -> void* {
                                        auto* s = static_cast<Seen*>(arg);
                                        pthread_attr_t a;
                                        std::size_t size = 0;
                                        // The thread asks for the stack it really has instead of
                                        // trusting the request. pthread_getattr_np initializes the
                                        // attribute object, so it has to be destroyed after use.
                                        if (pthread_getattr_np(pthread_self(), &a) == 0) {
                                            pthread_attr_getstacksize(&a, &size);
                                            pthread_attr_destroy(&a);
                                        }
                                        s->stack = size;
                                        s->ran = true;
                                        return nullptr;
                                    },
                                    &seen),
                  0);
        // The attributes are needed only while the thread is created, so they can go before the
        // join.
        pthread_attr_destroy(&attr);
        ASSERT_EQ(pthread_join(id, nullptr), 0);
        EXPECT_TRUE(seen.ran.load());
        // At least what was asked: the host may hand out a larger stack it kept from an ended thread.
        if (c.stack != 0) {
            EXPECT_GE(seen.stack.load(), c.stack);
        }
    }
}

}  // namespace

/*
 * Runs the move of a voice connection to a T.38 fax channel against an emulated DSP: fax options
 * stored or sent, the command sequence of a switch-over, its failures and timeouts, and the
 * automatic switch on a fax event. The tests call the VAPI functions, then compare the emulator's
 * command log and the connection's record. The log accumulates until cleared, so setup commands
 * have to be dropped before a sequence is compared. AutoT38 adds an event recorder that shares
 * mutex-guarded globals with the callback, and T38Timeouts shortens the wait for an unanswered
 * command.
 */
#include "vapi/t38_switchover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "vapi/event_path.h"
#include "vapi/media_requests.h"
#include "vapi/vapi_board.h"

namespace {

using namespace std::chrono_literals;

// Reduces a log to its function codes in sending order, so that one vector comparison checks both
// which commands went out and their sequence.
std::vector<std::uint16_t> codes(const std::vector<sim::DspCommand>& log) {
    std::vector<std::uint16_t> out;
    for (const auto& c : log) out.push_back(c.function_code);
    return out;
}

class T38 : public test::VapiBoard {
protected:
    explicit T38(std::uint32_t response_seconds = 30) : VapiBoard(response_seconds) {}
    // Creates a fax connection directly, without a switch-over, and returns the parameter block
    // the library itself keeps, so tests see later changes in place. The emulator must be told the
    // channel id before the creation. Returns null when no record is found, which the caller has
    // to check.
    vapi::FoipDefaults* fax_channel(std::uint32_t connection_id, std::uint16_t dsp_channel) {
        emu.state_next_channel(dsp_channel);
        EXPECT_EQ(VAPI_CreateConnection(0, connection_id, vapi::kChannelTypeFoip, dsp_channel, 0, nullptr, 0), 0);
        emu.clear_commands();
        vapi::ChannelRecord* ch = DMGR_GetConnection(connection_id);
        return ch != nullptr ? static_cast<vapi::FoipDefaults*>(ch->parameters) : nullptr;
    }
    // Options equal to what a fax block holds.
    static vapi::T38Options same_as(const vapi::FoipDefaults& f) {
        // The zeroed fields matter: keep = 0 makes the library apply the options instead of
        // ignoring them.
        vapi::T38Options t{};
        std::memcpy(t.fax_options, f.fax_options, sizeof f.fax_options);
        t.fax_level = f.fax_level;
        return t;
    }
};

// The options only land in the voice block here, where a later switch-over without options of its
// own picks them up.
TEST_F(T38, OptionsOnAVoiceConnectionAreStoredWithoutACommand) {
    connect(1, 2);
    auto* voip = static_cast<vapi::VoipDefaults*>(DMGR_GetConnection(1)->parameters);
    vapi::T38Options t{};
    t.fax_options[0] = 2;
    t.fax_options[8] = 5;
    t.fax_level = 9;
    t.auto_switch = 1;
    t.switch_events = 0x21;
    // Without a request block the call is synchronous and returns the final status itself.
    ASSERT_EQ(VAPI_ConfigureT38Options(1, &t, nullptr), 0);
    EXPECT_EQ(voip->fax_options[0], 2);
    EXPECT_EQ(voip->fax_options[8], 5);
    EXPECT_EQ(voip->fax_level, 9);
    EXPECT_EQ(voip->t38_auto_switch, 1);
    EXPECT_EQ(voip->t38_switch_events, 0x21);

    // Kept options: only the automatic switch changes.
    t.keep = 1;
    // A level of 3 is offered but has to be ignored, so the block still holds 9 afterwards.
    t.fax_level = 3;
    t.auto_switch = 0;
    ASSERT_EQ(VAPI_ConfigureT38Options(1, &t, nullptr), 0);
    EXPECT_EQ(voip->fax_level, 9);
    EXPECT_EQ(voip->t38_auto_switch, 0);
    EXPECT_TRUE(emu.commands().empty());
}

// On a fax channel the new options are compared with the stored ones: 0x8003 goes out if the
// option bytes differ, 0x8026 if the level differs, in that order.
TEST_F(T38, OptionsOnAFaxChannelSendOnlyWhatChanged) {
    vapi::FoipDefaults* f = fax_channel(9, 4);
    ASSERT_NE(f, nullptr);
    struct Case {
        const char* name;
        void (*change)(vapi::T38Options&);
        std::vector<std::uint16_t> sent;
    };
    // The changes use XOR, so the value differs from the stored one whatever that was. The "kept"
    // row alters both parts and still expects no command.
    const Case cases[] = {
        {"nothing changed", [](vapi::T38Options&) {}, {}},
        {"kept", [](vapi::T38Options& t) { t.keep = 1; t.fax_level ^= 1; t.fax_options[0] ^= 1; }, {}},
        {"level", [](vapi::T38Options& t) { t.fax_level ^= 1; }, {0x8026}},
        {"options", [](vapi::T38Options& t) { t.fax_options[5] ^= 1; }, {0x8003}},
        {"both", [](vapi::T38Options& t) { t.fax_options[6] ^= 1; t.fax_level ^= 2; }, {0x8003, 0x8026}},
    };
    for (const Case& c : cases) {
        emu.clear_commands();
        // Taken afresh from the block for each case, since the case before may have changed it.
        // With an older copy, "options" would also resend the level that "level" had flipped.
        vapi::T38Options t = same_as(*f);
        c.change(t);
        ASSERT_EQ(VAPI_ConfigureT38Options(9, &t, nullptr), 0) << c.name;
        EXPECT_EQ(codes(emu.commands()), c.sent) << c.name;
        // With keep set, t was altered but not stored, so this comparison would fail.
        if (t.keep == 0) {
            EXPECT_EQ(f->fax_level, t.fax_level) << c.name;
            EXPECT_EQ(std::memcmp(f->fax_options, t.fax_options, sizeof f->fax_options), 0) << c.name;
        }
    }
    // A refused option command leaves the level unsent.
    emu.clear_commands();
    emu.set_behaviour(0x8003, {.status = 5});
    vapi::T38Options t = same_as(*f);
    t.fax_options[5] ^= 1;
    t.fax_level ^= 1;
    // A DSP status comes back negated: 5 becomes -5.
    EXPECT_EQ(VAPI_ConfigureT38Options(9, &t, nullptr), -5);
    EXPECT_EQ(codes(emu.commands()), (std::vector<std::uint16_t>{0x8003}));
}

TEST_F(T38, OptionRefusalsAtTheEntryPoint) {
    connect(1, 2);
    // The options are valid in the second call, so the refusal there comes from connection 5,
    // which was not created.
    vapi::T38Options t{};
    EXPECT_EQ(VAPI_ConfigureT38Options(1, nullptr, nullptr), vapi::kStatusNullPointer);
    EXPECT_EQ(VAPI_ConfigureT38Options(5, &t, nullptr), vapi::kStatusInvalidConnection);
    EXPECT_TRUE(emu.commands().empty());
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// The expected path is: close the voice path on DSP channel 2, destroy that channel, create a fax
// channel, then send options and level to the new channel 40. Destroy and create go through the
// supervisory channel 0xFFFF.
TEST_F(T38, SwitchOverRecreatesTheChannelAsAFaxChannelUnderItsConnectionId) {
    vapi::ChannelRecord* ch = connect(1, 2);
    ASSERT_NE(ch, nullptr);
    auto* voip = static_cast<vapi::VoipDefaults*>(ch->parameters);
    // Saved by value, because after the switch-over ch->parameters has to be read as a
    // FoipDefaults block. The law selection must carry over to it.
    const std::uint8_t law = voip->voice_options.o[vapi::kLawSelectOption];
    vapi::T38Options t{};
    t.fax_options[3] = 2;
    t.fax_level = 11;
    emu.state_next_channel(40);
    ASSERT_EQ(VAPI_SwitchToT38(1, &t, nullptr), 0);
    const auto log = emu.commands();
    ASSERT_EQ(codes(log), (std::vector<std::uint16_t>{0x8000, 0x0011, 0x0010, 0x8003, 0x8026}));
    EXPECT_EQ(log[0].channel_id, 2);
    EXPECT_EQ(log[0].words[1], 0);  // the voice path closed
    EXPECT_EQ(log[1].channel_id, 0xFFFF);
    // The channel to destroy is named in the payload, as the command itself is addressed to the
    // supervisory channel.
    EXPECT_EQ(log[1].words[1], 2);
    EXPECT_EQ(log[2].channel_id, 0xFFFF);
    EXPECT_EQ(log[2].words, (std::vector<std::uint16_t>{0, vapi::kChannelTypeFoip, 2}));
    EXPECT_EQ(log[3].channel_id, 40);
    EXPECT_EQ(log[3].index, 1);
    EXPECT_EQ(log[4].channel_id, 40);
    EXPECT_EQ(log[4].words[1], 11);
    // The record stays the same object under connection 1, but is now found by DSP channel 40 and
    // no longer by 2. Pointers to the record therefore survive a switch-over.
    EXPECT_EQ(DMGR_GetConnection(1), ch);
    EXPECT_EQ(DMGR_GetChannel(0, 40), ch);
    EXPECT_EQ(DMGR_GetChannel(0, 2), nullptr);
    EXPECT_EQ(ch->type, vapi::kChannelTypeFoip);
    auto* foip = static_cast<vapi::FoipDefaults*>(ch->parameters);
    EXPECT_EQ(foip->fax_level, 11);
    EXPECT_EQ(foip->fax_options[3], 2);
    EXPECT_EQ(foip->voice_options.o[vapi::kLawSelectOption], law);
    EXPECT_EQ(emu.allocated_channels().count(2), 0u);

    // Now a fax channel: the options go to it at once, and a second switch-over is refused.
    emu.clear_commands();
    // Only the level differs from what the switch-over stored, so 0x8026 goes out alone.
    t.fax_level = 12;
    ASSERT_EQ(VAPI_ConfigureT38Options(1, &t, nullptr), 0);
    EXPECT_EQ(codes(emu.commands()), (std::vector<std::uint16_t>{0x8026}));
    EXPECT_EQ(VAPI_SwitchToT38(1, nullptr, nullptr), vapi::kStatusFaxSwitchRefused);
    ASSERT_EQ(VAPI_DestroyConnection(1, nullptr), 0);
    // The destroy has to reach the new channel 40, not the former channel 2.
    EXPECT_EQ(emu.allocated_channels().count(40), 0u);
}

// Null options make the switch-over use the ones stored in the voice block, and a path that
// already counts as closed is not closed again. The sequence therefore begins at 0x0011 instead of
// 0x8000.
TEST_F(T38, SwitchOverWithStoredOptionsOnAClosedPathStartsWithTheDestroy) {
    vapi::ChannelRecord* ch = connect(1, 2);
    ASSERT_NE(ch, nullptr);
    vapi::T38Options t{};
    t.fax_level = 7;
    ASSERT_EQ(VAPI_ConfigureT38Options(1, &t, nullptr), 0);
    // The DSP refuses the closing of a codec change, after which the path counts as closed.
    emu.set_behaviour(0x8000, {.status = 5});
    ASSERT_EQ(VAPI_SetCodecType(1, 0, nullptr), -5);
    emu.clear_behaviours();
    // The refused 0x8000 is still in the log and would spoil the comparison below.
    emu.clear_commands();
    ASSERT_EQ(VAPI_SwitchToT38(1, nullptr, nullptr), 0);
    EXPECT_EQ(codes(emu.commands()), (std::vector<std::uint16_t>{0x0011, 0x0010, 0x8003, 0x8026}));
    EXPECT_EQ(static_cast<vapi::FoipDefaults*>(ch->parameters)->fax_level, 7);
}

// By the time the creation is refused, the old DSP channel has been destroyed. The record keeps
// its voice type with the path marked closed, and no fax options follow, as there is no channel to
// take them.
TEST_F(T38, FailedRecreationReportsAndLeavesTheVoiceRecordClosed) {
    vapi::ChannelRecord* ch = connect(1, 2);
    ASSERT_NE(ch, nullptr);
    emu.set_behaviour(0x0010, {.status = sim::kNoFreeChannel});
    // The cast comes before the negation, so that an unsigned status code cannot wrap.
    EXPECT_EQ(VAPI_SwitchToT38(1, nullptr, nullptr), -static_cast<int>(sim::kNoFreeChannel));
    EXPECT_EQ(codes(emu.commands()), (std::vector<std::uint16_t>{0x8000, 0x0011, 0x0010}));
    EXPECT_EQ(ch->type, vapi::kChannelTypeVoip);
    EXPECT_EQ(static_cast<vapi::VoipDefaults*>(ch->parameters)->voice_open.uVoiceOperation, 0u);
    // The supervisory channel is free again.
    emu.clear_behaviours();
    EXPECT_NE(connect(2, 3), nullptr);
}

TEST_F(T38, SwitchOverInCallbackModeReportsOnce) {
    connect(1, 2);
    // Static, so that the lambda can use them without a capture and still convert to a plain
    // function pointer. The 1 in last means that a 0 can only come from the callback.
    static std::atomic<int> calls{0};
    static std::atomic<int> last{1};
    calls = 0;
    const RequestStruct block{3, [](std::uint32_t, std::uint8_t, std::int32_t status, void*, std::uint32_t,
                                    std::uint32_t) {
                                  // The status is stored before the counter rises, so a test that
                                  // sees one call also sees its status.
                                  last = status;
                                  ++calls;
                              }};
    ASSERT_EQ(VAPI_SwitchToT38(1, nullptr, &block), vapi::kStatusPending);
    ASSERT_TRUE(emu.wait_for_commands(5, 5s));
    // The fifth command being sent does not mean that its answer has been handled, so the callback
    // needs a wait of its own.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (calls.load() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Five commands make up the request, but they must lead to a single report.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(last.load(), 0);
    EXPECT_EQ(DMGR_GetConnection(1)->type, vapi::kChannelTypeFoip);
}

}  // namespace

namespace {

struct SeenEvent {
    int code;
    vapi::T38SwitchEvent t38;
};
std::mutex g_seen_mu;
std::vector<SeenEvent> g_seen;
// Copies the record by value, so the tests do not depend on how long the library keeps it. Only
// code 13 is read as a T38SwitchEvent; for other codes t38 stays zeroed.
void on_event(int code, void* record) {
    std::lock_guard<std::mutex> hold(g_seen_mu);
    SeenEvent e{code, {}};
    if (code == 13) e.t38 = *static_cast<vapi::T38SwitchEvent*>(record);
    g_seen.push_back(e);
}
bool wait_event13(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            // Held only during the scan, so that on_event can append between two polls.
            std::lock_guard<std::mutex> hold(g_seen_mu);
            for (const auto& e : g_seen)
                if (e.code == 13) return true;
        }
        // Tested after the scan, so the list is looked at once even with a zero timeout.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
}

class AutoT38 : public T38 {
protected:
    void SetUp() override {
        T38::SetUp();
        {
            std::lock_guard<std::mutex> hold(g_seen_mu);
            // The list is global and outlives a test, so it is emptied before the callback is
            // registered.
            g_seen.clear();
        }
        ASSERT_EQ(VAPI_RegisterEventCallback(0, vapi::kLevelDevice, on_event), 0);
    }
    // Setting keep changes the automatic switch and its event mask while leaving the stored fax
    // options and level alone.
    void arm(std::uint32_t connection_id, std::uint16_t mask) {
        vapi::T38Options t{};
        t.keep = 1;
        t.auto_switch = 1;
        t.switch_events = mask;
        ASSERT_EQ(VAPI_ConfigureT38Options(connection_id, &t, nullptr), 0);
    }
};

TEST_F(AutoT38, WatchedFaxToneSwitchesOverAndReportsEvent13) {
    struct Case {
        const char* name;
        std::uint16_t mask, function_code, word, reason;
    };
    // Each row sends the DSP event that matches its mask bit and expects the same bit back as the
    // reason.
    const Case cases[] = {
        {"local CNG", vapi::eLOCAL_CNG, 0x800D, 0x20, vapi::eLOCAL_CNG},
        {"remote UDPTL", vapi::eREM_UDPTL, 0x805C, 0x0005, vapi::eREM_UDPTL},
    };
    std::uint16_t dsp = 2;
    std::uint32_t conn = 1;
    for (const Case& c : cases) {
        {
            // An event 13 left from the previous case would end wait_event13 at once.
            std::lock_guard<std::mutex> hold(g_seen_mu);
            g_seen.clear();
        }
        vapi::ChannelRecord* ch = connect(conn, dsp);
        ASSERT_NE(ch, nullptr);
        arm(conn, c.mask);
        // The fax channel gets an id apart from the voice channels: 102 for channel 2, then 103
        // for channel 3.
        emu.state_next_channel(static_cast<std::uint16_t>(dsp + 100));
        ASSERT_TRUE(emu.send_event(dsp, c.function_code, {c.word}));
        ASSERT_TRUE(wait_event13(5s)) << c.name;
        // Taken only after wait_event13 has released the mutex, which is not recursive, and freed
        // at the end of the iteration.
        std::lock_guard<std::mutex> hold(g_seen_mu);
        ASSERT_EQ(g_seen.size(), 1u) << c.name;  // the tone itself is not reported
        EXPECT_EQ(g_seen[0].t38.conn, conn) << c.name;
        EXPECT_EQ(g_seen[0].t38.status, 0u) << c.name;
        EXPECT_EQ(g_seen[0].t38.reason, c.reason) << c.name;
        EXPECT_EQ(ch->type, vapi::kChannelTypeFoip) << c.name;
        EXPECT_EQ(DMGR_GetChannel(0, static_cast<std::uint16_t>(dsp + 100)), ch) << c.name;
        ++conn;
        ++dsp;
    }
}

// Sends the tone of the local CNG case while only eREM_UDPTL is watched. It must reach the
// callback under its own code and leave the connection a voice one.
TEST_F(AutoT38, AToneOutsideTheMaskIsAnOrdinaryEvent) {
    connect(1, 2);
    arm(1, vapi::eREM_UDPTL);
    ASSERT_TRUE(emu.send_event(2, 0x800D, {0x20}));
    // Waits for the first event of whatever code, so that a switch-over started by mistake shows
    // up as code 13 below.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(g_seen_mu);
            if (!g_seen.empty()) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::yield();
    }
    std::lock_guard<std::mutex> hold(g_seen_mu);
    EXPECT_NE(g_seen[0].code, 13);
    EXPECT_EQ(DMGR_GetConnection(1)->type, vapi::kChannelTypeVoip);
}

}  // namespace

namespace {

class T38Timeouts : public T38 {
protected:
    // Each of the four cases below waits out the full response time, so it is cut from 30 seconds
    // to 1.
    T38Timeouts() : T38(1) {}
};

// A step that is never answered ends the switch-over with -68006 wherever it is; what was
// done before it stays done, and both the voice and the supervisory channel run on.
TEST_F(T38Timeouts, AnUnansweredStepEndsTheSwitchOverWhereItIs) {
    struct Case {
        const char* name;
        std::uint16_t silent;
        std::vector<std::uint16_t> sent;
        std::uint16_t type_after;
    };
    // The type turns to fax only once the creation has been answered, so just the last row, silent
    // at 0x8003, expects kChannelTypeFoip.
    const Case cases[] = {
        {"voice path close", 0x8000, {0x8000}, vapi::kChannelTypeVoip},
        {"channel destroy", 0x0011, {0x8000, 0x0011}, vapi::kChannelTypeVoip},
        {"channel creation", 0x0010, {0x8000, 0x0011, 0x0010}, vapi::kChannelTypeVoip},
        {"fax options", 0x8003, {0x8000, 0x0011, 0x0010, 0x8003}, vapi::kChannelTypeFoip},
    };
    std::uint32_t conn = 1;
    std::uint16_t dsp = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vapi::ChannelRecord* ch = connect(conn, dsp);
        ASSERT_NE(ch, nullptr);
        emu.set_behaviour(c.silent, {.no_answer = true});
        emu.state_next_channel(static_cast<std::uint16_t>(dsp + 100));
        EXPECT_EQ(VAPI_SwitchToT38(conn, nullptr, nullptr), vapi::kStatusTimeout);
        // The next connect needs answers to its own commands, so the silence must not last beyond
        // the case.
        emu.clear_behaviours();
        EXPECT_EQ(codes(emu.commands()), c.sent);
        ASSERT_EQ(DMGR_GetConnection(conn), ch);
        EXPECT_EQ(ch->type, c.type_after);
        // The connection takes a request again.
        emu.clear_commands();
        vapi::T38Options t{};
        t.keep = 1;
        // With keep set no DSP command is needed, so a 0 shows that the timed-out request no
        // longer holds the connection.
        EXPECT_EQ(VAPI_ConfigureT38Options(conn, &t, nullptr), 0);
        ++conn;
        ++dsp;
    }
    // The supervisory channel too.
    EXPECT_NE(connect(conn, dsp), nullptr);
}

}  // namespace

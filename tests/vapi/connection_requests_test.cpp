/*
 * Runs the life of a connection, from creation through enable and disable to destroy, against a
 * DSP emulator and checks both ends of it. A test makes a VAPI request, reads what reached the
 * emulator from emu.commands(), and looks up the records through the DMGR functions. The log grows
 * until it is cleared, so a test clears it after its preparation and the positions it checks count
 * from the request under test. With a null request block a call blocks and returns the final
 * status; with a block it returns kStatusPending and the status arrives through on_complete in
 * shared globals. A second fixture holds the cases where the emulator stays silent.
 */
#include "vapi/connection_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vapi/command_builders.h"
#include "vapi/vapi_board.h"

namespace {

using namespace std::chrono_literals;
using test::codes;
using test::g_callbacks;
using test::g_last_status;
using test::on_complete;
using test::wait_callbacks;
using test::Row;

constexpr std::uint16_t kVoip = vapi::kChannelTypeVoip;


// A command as the emulator's buffer held it: index, length, class, type, function code,
// word count, then the words from the reserved word on.
std::vector<std::uint8_t> buffer_of(const sim::DspCommand& c) {
    // Eight header bytes, with both 16-bit fields low byte first: function code 0x8001 becomes 01
    // 80. The count is cut to one byte and its high byte is written as 0, so the form holds for
    // commands of up to 255 words.
    std::vector<std::uint8_t> b = {c.index, c.length, c.cmd_class, c.type, static_cast<std::uint8_t>(c.function_code),
                                   static_cast<std::uint8_t>(c.function_code >> 8),
                                   static_cast<std::uint8_t>(c.words.size()), 0};
    for (const std::uint16_t w : c.words) {
        // Low byte first again, so the word 0x1438 comes out as 38 14.
        b.push_back(static_cast<std::uint8_t>(w));
        b.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    return b;
}


class Connections : public test::VapiBoard {
protected:
    // The alternate IP mode, which lets a connection be enabled without an IP header.
    void alternate_ip_mode() {
        // Sent as a pass-through at device level and then removed from the log, so a caller's
        // later checks see just the commands of the request under test. An ASSERT in a helper
        // returns from the helper alone; the calling test would run on.
        Row row(6, 0, 0x0500, 10);
        ASSERT_EQ(VAPI_PassThru(0, vapi::kLevelDevice, &row.msg, nullptr, nullptr, nullptr), 0);
        emu.clear_commands();
    }
};

// The order is part of what is checked, because tests pick commands by position. After the three
// set-up commands of a first creation, 0x8001 is log[3], 0x8000 is log[4], 0x8006 is log[5],
// 0x8090 is log[6] and 0x8002 is log[9].
const std::vector<std::uint16_t> kOptionList = {0x8001, 0x8000, 0x8006, 0x8090, 0x8005, 0x805B, 0x8002, 0x8092};

// A device's first creation sends 0x010A and 0x0013 before the create command 0x0010, eleven
// commands with the eight options. The second creation on the same device starts at 0x0010, so it
// sends nine.
TEST_F(Connections, FirstCreationSetsUpTheDeviceAndEveryCreationSendsItsOptionsAsOneList) {
    ASSERT_EQ(VAPI_CreateConnection(0, 1, kVoip, 5, 0, nullptr, 0x1234), 0);
    auto log = emu.commands();
    std::vector<std::uint16_t> want = {0x010A, 0x0013, 0x0010};
    want.insert(want.end(), kOptionList.begin(), kOptionList.end());
    EXPECT_EQ(codes(log), want);
    // EXPECT_EQ on the codes lets the test run on after a mismatch, so the size is asserted before
    // fixed positions are read.
    ASSERT_EQ(log.size(), want.size());
    EXPECT_EQ(log[2].words, (std::vector<std::uint16_t>{0, kVoip, 5}));  // type, time slot
    // The option list travels as one record on the new channel, starting with its index 1.
    vapi::ChannelRecord* ch = DMGR_GetConnection(1);
    ASSERT_NE(ch, nullptr);
    for (std::size_t i = 3; i < log.size(); ++i) {
        EXPECT_EQ(log[i].record, log[3].record);
        EXPECT_EQ(log[i].channel_id, ch->dsp_channel);
    }
    const std::vector<std::uint8_t> first = {0x01, 0x0e, 0x02, 0x00, 0x01, 0x80, 0x05, 0x00,
                                             0x00, 0x00, 0x38, 0x14, 0x00, 0x3c, 0x04, 0x00};
    // The expected bytes are the eight header bytes and the first four words. The count byte is 5,
    // so the buffer is 8 + 2 * 5 = 18 bytes long and its last word is not compared. The size
    // assertion above the comparison keeps the iterator range inside the buffer.
    const std::vector<std::uint8_t> got = buffer_of(log[3]);
    ASSERT_GE(got.size(), first.size());
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(first.size())), first);
    // Voice open with the RTP header (version 2, payload type 8), echo canceller, jitter buffer.
    EXPECT_EQ(log[4].length, 22);
    EXPECT_EQ(log[4].words[1], 1);
    // The first two bytes of an RTP header in one word, low byte first: 0x80 is version 2 in the
    // top two bits, 0x08 is payload type 8.
    EXPECT_EQ(log[4].words[2], 0x0880);
    EXPECT_EQ(log[5].words[1], 0x9007);
    EXPECT_EQ(log[6].words, (std::vector<std::uint16_t>{0, 0, 200, 0, 10000, 0, 500}));
    EXPECT_EQ(log[9].words[1], 0x0010);  // DTMF options
    // The connection's own things: user data apart from the event callback, the law select.
    EXPECT_EQ(ch->user_data, 0x1234u);
    EXPECT_EQ(ch->event_callback, nullptr);
    // The connection's own parameter block follows what was sent: after the option list its voice
    // operation reads 1, which is open.
    EXPECT_EQ(static_cast<vapi::VoipDefaults*>(ch->parameters)->voice_open.uVoiceOperation, 1u);

    emu.clear_commands();
    ASSERT_EQ(VAPI_CreateConnection(0, 2, kVoip, 6, 1, nullptr, 0), 0);
    log = emu.commands();
    want.assign({0x0010});
    want.insert(want.end(), kOptionList.begin(), kOptionList.end());
    EXPECT_EQ(codes(log), want);
    ASSERT_GE(log.size(), 2u);
    // The first connection, with law 0, sent 0x1438 in this word; law 1 adds bit 0 and gives
    // 0x1439.
    EXPECT_EQ(log[1].words[1], 0x1439);  // mu-law in bit 0 of the voice options
}

TEST_F(Connections, TheListGoesToTheChannelTheDspMadeWhileTheConnectionKeepsItsId) {
    // Makes the emulator answer the create command with channel 17, so that connection id 0 and
    // the DSP channel number differ and a mix-up of the two would show.
    emu.state_next_channel(17);
    ASSERT_EQ(VAPI_CreateConnection(0, 0, kVoip, 3, 0, nullptr, 0), 0);
    const auto log = emu.commands();
    ASSERT_EQ(log.size(), 11u);
    EXPECT_EQ(log[3].channel_id, 17);
    vapi::ChannelRecord* ch = DMGR_GetConnection(0);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->connection_id, 0u);
    EXPECT_EQ(ch->dsp_channel, 17);
    // Both lookups must reach one record: by connection id 0, and by device 0 with channel 17.
    EXPECT_EQ(DMGR_GetChannel(0, 17), ch);
}

// Each refusal must come from a check made ahead of the first send. Connection 1 exists beforehand
// so that its id counts as taken.
TEST_F(Connections, RefusalsBeforeAnythingIsSent) {
    connect(1, 2);
    struct Case {
        const char* name;
        std::uint32_t device, connection;
        std::uint8_t law;
        int want;
    };
    const Case cases[] = {
        {"an id in use", 0, 1, 0, vapi::kStatusInvalidConnection},
        {"law select 2", 0, 9, 2, vapi::kStatusInvalidParam},
        {"no such device", 4, 9, 0, vapi::kStatusInvalidDevice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VAPI_CreateConnection(c.device, c.connection, kVoip, 1, c.law, nullptr, 0), c.want);
    }
    // Written straight into the device record, since no request here brings the state about.
    // Connection 1 is valid, so the destroy and disable calls are refused for the device state and
    // not for the id.
    device()->state = 2;  // booting
    EXPECT_EQ(VAPI_CreateConnection(0, 9, kVoip, 1, 0, nullptr, 0), vapi::kStatusDeviceNotUp);
    EXPECT_EQ(VAPI_DestroyConnection(1, nullptr), vapi::kStatusDeviceNotUp);
    EXPECT_EQ(VAPI_DisableConnection(1, nullptr), vapi::kStatusDeviceNotUp);
    device()->state = vapi::kDeviceUp;
    EXPECT_EQ(VAPI_DestroyConnection(8, nullptr), vapi::kStatusInvalidConnection);
    EXPECT_EQ(VAPI_EnableConnection(8, nullptr), vapi::kStatusInvalidConnection);
    // Waits up to 50 ms for a command and expects none, which also catches one that would be sent
    // after the calls have returned.
    EXPECT_FALSE(emu.wait_for_commands(1, 50ms));
}

TEST_F(Connections, AFailedOptionLeavesTheChannelRecordAndTheCallerGetsTheStatus) {
    // The position counts from zero through the option list: 0 is 0x8001, 1 is 0x8000 and 2 is
    // 0x8006. The DSP status 3 reaches the caller negated, as -3.
    emu.inject_buffer_status(2, 3);  // the echo canceller's answer
    EXPECT_EQ(VAPI_CreateConnection(0, 4, kVoip, 1, 0, nullptr, 0), -3);
    vapi::ChannelRecord* ch = DMGR_GetConnection(4);
    ASSERT_NE(ch, nullptr);
    // A failed option does not undo the creation: the emulator still holds the channel and the
    // connection keeps its id, so the caller has to destroy it before the id can be used again.
    EXPECT_EQ(emu.allocated_channels().count(ch->dsp_channel), 1u);
    // The connection works and is destroyed as any other.
    Row row(2, 0, 0x8001, 10);
    EXPECT_EQ(VAPI_PassThru(4, vapi::kLevelConnection, &row.msg, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(VAPI_DestroyConnection(4, nullptr), 0);
    EXPECT_TRUE(emu.allocated_channels().empty());
}

TEST_F(Connections, AChannelNumberTheDeviceCannotHoldFailsTheCreation) {
    // Here the DSP reports success but names a channel that does not fit the device's table, so
    // the failure comes from the host side and no connection record may remain.
    emu.state_next_channel(400);
    testing::internal::CaptureStdout();
    EXPECT_EQ(VAPI_CreateConnection(0, 4, kVoip, 1, 0, nullptr, 0), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("DSP channel 400 of Conn 4"), std::string::npos) << out;
    EXPECT_EQ(DMGR_GetConnection(4), nullptr);
    // The supervisory channel goes on with the next creation.
    EXPECT_EQ(VAPI_CreateConnection(0, 4, kVoip, 1, 0, nullptr, 0), 0);
}

// The close goes to the connection's own channel 12 as 0x8000 with operation 0. The destroy
// command 0x0011 goes to the supervisory channel 0xFFFF and carries 12 as a parameter. The close
// has to come first, as the channel must still exist to take it.
TEST_F(Connections, DestroyClosesTheVoicePathThenTheDspChannel) {
    vapi::ChannelRecord* ch = connect(3, 12);
    ASSERT_NE(ch, nullptr);
    ASSERT_EQ(VAPI_DestroyConnection(3, nullptr), 0);
    const auto log = emu.commands();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].function_code, 0x8000);
    EXPECT_EQ(log[0].length, 10);
    EXPECT_EQ(log[0].channel_id, 12);
    EXPECT_EQ(log[0].words[1], 0);
    EXPECT_EQ(log[1].function_code, 0x0011);
    EXPECT_EQ(log[1].channel_id, 0xFFFF);
    EXPECT_EQ(log[1].words[1], 12);
    EXPECT_EQ(DMGR_GetConnection(3), nullptr);
    EXPECT_EQ(DMGR_GetChannel(0, 12), nullptr);
    EXPECT_TRUE(emu.allocated_channels().empty());
}

TEST_F(Connections, ARefusedDestroyLeavesTheConnectionUsableAndASecondOneSucceeds) {
    connect(3, 12);
    sim::DspBehaviour refuse;
    // A DSP status of 7 comes back to the caller as -7, the same negation as for a failed option.
    refuse.status = 7;
    emu.set_behaviour(sim::kDestroyChannel, refuse);
    EXPECT_EQ(VAPI_DestroyConnection(3, nullptr), -7);
    ASSERT_NE(DMGR_GetConnection(3), nullptr);
    // The state has to return to 0 when the destroy fails. The pass-through and the second destroy
    // below show that the connection still takes requests.
    EXPECT_EQ(DMGR_GetConnection(3)->state, 0);
    Row row(2, 0, 0x8001, 10);
    EXPECT_EQ(VAPI_PassThru(3, vapi::kLevelConnection, &row.msg, nullptr, nullptr, nullptr), 0);
    emu.clear_behaviours();
    EXPECT_EQ(VAPI_DestroyConnection(3, nullptr), 0);
    EXPECT_EQ(DMGR_GetConnection(3), nullptr);
    EXPECT_TRUE(emu.allocated_channels().empty());
}

// With the voice path already closed the destroy goes straight to the supervisory channel,
// inside its own launch; a send that fails there ends it at once.
TEST_F(Connections, ADestroyWhoseChannelCommandCannotBeSentEndsWithTheSendFailure) {
    vapi::ChannelRecord* ch = connect(3, 12);
    Row idle(2, 0, 0x8000, 10);  // voice open, operation 0: mirrored into the connection
    ASSERT_EQ(VAPI_PassThru(3, vapi::kLevelConnection, &idle.msg, nullptr, nullptr, nullptr), 0);
    // The case depends on this. With the operation still at 1 the destroy would first send a close
    // on the voice channel, and a different send would fail.
    ASSERT_EQ(vapi::voice_open_of(ch)->uVoiceOperation, 0u);
    for (const bool callback_mode : {false, true}) {
        SCOPED_TRACE(callback_mode ? "callback" : "blocking");
        // The callback counter is a global shared by the tests, so it is set to zero before
        // callbacks are counted.
        g_callbacks = 0;
        const RequestStruct block{1, on_complete};
        // While the emulator does not read, the send fails. It is tried inside the destroy call,
        // so reading can resume as soon as the call returns, in callback mode too.
        emu.set_reading(false);
        const int rc = VAPI_DestroyConnection(3, callback_mode ? &block : nullptr);
        emu.set_reading(true);
        if (callback_mode) {
            // The launch failure is not the return value in callback mode: the caller gets
            // pending, and the adapter failure arrives through the callback.
            EXPECT_EQ(rc, vapi::kStatusPending);
            ASSERT_TRUE(wait_callbacks(1));
            EXPECT_EQ(g_last_status.load(), vapi::kGtlAdapterFailed);
        } else {
            EXPECT_EQ(rc, vapi::kGtlAdapterFailed);
        }
        // The same record must survive both rounds, back in state 0; the second round and the
        // final destroy depend on it.
        ASSERT_EQ(DMGR_GetConnection(3), ch);
        EXPECT_EQ(ch->state, 0);
    }
    EXPECT_EQ(VAPI_DestroyConnection(3, nullptr), 0);
}

TEST_F(Connections, CallbackModeCreationAndDestroyEachReportOnce) {
    g_callbacks = 0;
    const RequestStruct block{77, on_complete};
    ASSERT_EQ(VAPI_CreateConnection(0, 5, kVoip, 2, 0, &block, 0), vapi::kStatusPending);
    ASSERT_TRUE(wait_callbacks(1));
    EXPECT_EQ(g_last_status.load(), 0);
    ASSERT_NE(DMGR_GetConnection(5), nullptr);
    ASSERT_EQ(VAPI_DestroyConnection(5, &block), vapi::kStatusPending);
    ASSERT_TRUE(wait_callbacks(2));
    EXPECT_EQ(g_last_status.load(), 0);
    EXPECT_EQ(DMGR_GetConnection(5), nullptr);
    // The counter runs on across both requests, so waiting for a third callback in vain shows that
    // neither request reported twice.
    EXPECT_FALSE(wait_callbacks(3));
}

TEST_F(Connections, DisableSendsTheVoiceOptionsWithTheDisableBitAndKeepsThePathOpen) {
    vapi::ChannelRecord* ch = connect(3, 12);
    ASSERT_EQ(VAPI_DisableConnection(3, nullptr), 0);
    const auto log = emu.commands();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].function_code, 0x8001);
    // Bit 3 of the option word is the disable bit. The 0x1438 sent by a creation has it set as
    // well, so a connection starts disabled.
    EXPECT_EQ(log[0].words[1] & 0x0008, 0x0008);
    EXPECT_EQ(vapi::voice_open_of(ch)->uVoiceOperation, 1u);
}

TEST_F(Connections, EnableNeedsTheDevicesIpSetUp) {
    vapi::ChannelRecord* ch = connect(3, 12);
    // Two conditions are tried one after the other: an IP mode must be set, and with mode 1 the IP
    // header must be there too. Neither refusal may send a command.
    EXPECT_EQ(VAPI_EnableConnection(3, nullptr), vapi::kStatusIpNotSet);  // IP mode 0
    device()->ip_mode = 1;
    EXPECT_EQ(VAPI_EnableConnection(3, nullptr), vapi::kStatusIpNotSet);  // no IP header
    EXPECT_FALSE(emu.wait_for_commands(1, 50ms));
    // The mode was written by hand, so it is taken back by hand before the alternate mode is set
    // through a real command.
    device()->ip_mode = 0;
    alternate_ip_mode();
    ASSERT_EQ(VAPI_EnableConnection(3, nullptr), 0);
    const auto log = emu.commands();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].words[1] & 0x0008, 0);
    // The connection's copy of the options must follow the command, since later requests build on
    // that copy.
    EXPECT_EQ(vapi::voice_options_of(ch)->o[vapi::kVoiceDisableOption], 0);
}

// The options with the disable bit cleared go out before the open, so the path opens already
// enabled.
TEST_F(Connections, EnableOfAClosedPathOpensIt) {
    vapi::ChannelRecord* ch = connect(3, 12);
    alternate_ip_mode();
    Row idle(2, 0, 0x8000, 10);
    ASSERT_EQ(VAPI_PassThru(3, vapi::kLevelConnection, &idle.msg, nullptr, nullptr, nullptr), 0);
    emu.clear_commands();
    ASSERT_EQ(VAPI_EnableConnection(3, nullptr), 0);
    EXPECT_EQ(codes(emu.commands()), (std::vector<std::uint16_t>{0x8001, 0x8000}));
    EXPECT_EQ(vapi::voice_open_of(ch)->uVoiceOperation, 1u);
}

TEST_F(Connections, AThousandLifetimes) {
    alternate_ip_mode();
    // Without this the emulator would keep the commands of all thousand rounds in memory.
    emu.set_keep_log(false);
    for (int i = 0; i < 1000; ++i) {
        // Eight ids in turn, so each is created and destroyed 125 times; an id or a channel left
        // behind by one round would fail a later creation.
        const std::uint32_t id = static_cast<std::uint32_t>(i % 8);
        ASSERT_EQ(VAPI_CreateConnection(0, id, kVoip, static_cast<std::uint16_t>(id), i & 1, nullptr, 0), 0) << i;
        ASSERT_EQ(VAPI_EnableConnection(id, nullptr), 0) << i;
        ASSERT_EQ(VAPI_DisableConnection(id, nullptr), 0) << i;
        ASSERT_EQ(VAPI_DestroyConnection(id, nullptr), 0) << i;
    }
    EXPECT_TRUE(emu.allocated_channels().empty());
    for (std::uint32_t id = 0; id < 8; ++id) EXPECT_EQ(DMGR_GetConnection(id), nullptr);
}

// Eight channels live at once, each on its own thread, as the board's voice channels are.
TEST_F(Connections, EightConnectionsAtOnce) {
    alternate_ip_mode();
    emu.set_keep_log(false);
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (std::uint32_t c = 0; c < 8; ++c) {
        // The loop variable c is copied, because it changes while the thread runs. The rest is
        // captured by reference, which holds because the threads are joined before these locals go
        // away.
        pool.emplace_back([&, c] {
            for (int i = 0; i < 40; ++i) {
                // The chain stops at the first step that fails and counts one failure for the
                // round. A connection left over in this way can make the following rounds fail
                // too, so the count is not a number of separate faults.
                if (VAPI_CreateConnection(0, c, kVoip, static_cast<std::uint16_t>(c), 0, nullptr, 0) != 0 ||
                    VAPI_EnableConnection(c, nullptr) != 0 || VAPI_DisableConnection(c, nullptr) != 0 ||
                    VAPI_DestroyConnection(c, nullptr) != 0)
                    ++failures;
            }
        });
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(emu.allocated_channels().empty());
}

// A fixture of its own for requests that get no answer, so that the argument given to the board
// applies to these tests alone.
class ConnectionTimeouts : public test::VapiBoard {
protected:
    ConnectionTimeouts() : VapiBoard(1) {}
};

TEST_F(ConnectionTimeouts, AnUnansweredSetUpStepEndsTheCreation) {
    // Silences each of the two set-up commands in turn. The second round still reaches 0x0013, so
    // a set-up that timed out does not count as done and is run again by the next creation.
    for (const std::uint16_t step : {std::uint16_t{0x010A}, std::uint16_t{0x0013}}) {
        SCOPED_TRACE(step);
        sim::DspBehaviour silent;
        silent.no_answer = true;
        emu.set_behaviour(step, silent);
        EXPECT_EQ(VAPI_CreateConnection(0, 1, kVoip, 1, 0, nullptr, 0), vapi::kStatusTimeout);
        EXPECT_EQ(DMGR_GetConnection(1), nullptr);
        // The silence on one step must be lifted before the next round, or 0x010A would time out
        // again and 0x0013 would not be reached.
        emu.clear_behaviours();
    }
    // The supervisory channel is free for the next creation.
    EXPECT_EQ(VAPI_CreateConnection(0, 1, kVoip, 1, 0, nullptr, 0), 0);
}

TEST_F(ConnectionTimeouts, AnUnansweredDestroyLeavesTheConnection) {
    connect(2, 9);
    sim::DspBehaviour silent;
    silent.no_answer = true;
    emu.set_behaviour(sim::kDestroyChannel, silent);
    EXPECT_EQ(VAPI_DestroyConnection(2, nullptr), vapi::kStatusTimeout);
    // Without an answer the host cannot tell whether the channel is gone, so the record stays and
    // the destroy can be repeated.
    ASSERT_NE(DMGR_GetConnection(2), nullptr);
    emu.clear_behaviours();
    EXPECT_EQ(VAPI_DestroyConnection(2, nullptr), 0);
}

}  // namespace

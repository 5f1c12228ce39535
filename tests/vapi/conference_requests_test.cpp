/*
 * Checks conference requests against an emulated DSP: creation, participants, hold, mute and
 * destroy. A test first tells the emulator which id to hand out or how to misbehave, then makes
 * the call, and finally compares the logged commands and the library's records with what it
 * expects. Calls given no request block return the final status; calls given a RequestStruct
 * return kStatusPending, and their status arrives through a callback. Those callbacks reach the
 * running fixture through one global pointer, so it has to be set for as long as completions can
 * arrive. The helpers empty the command log, leaving each test to see its own commands.
 */
#include "vapi/conference_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vapi/connection_requests.h"
#include "vapi/media_requests.h"
#include "vapi/request_engine.h"
#include "vapi/t38_switchover.h"
#include "vapi/vapi_board.h"

namespace {

using namespace std::chrono_literals;
using test::codes;

// The status the emulator is told to refuse with. The library hands it back negated, so the tests
// expect -kRefused, which is -5 after promotion to int.
constexpr std::uint16_t kRefused = 0x0005;
constexpr std::uint8_t kParams[4] = {1, 0, 0, 0};

// The cast is unchecked, so it may be used only on a channel whose parameters really are
// VoipDefaults.
vapi::VoipDefaults* voip(vapi::ChannelRecord* ch) { return static_cast<vapi::VoipDefaults*>(ch->parameters); }

// Callback-mode completions in order, for a test to wait on.
struct Completions {
    // Guards seen, which the callback appends to while the test thread polls it.
    std::mutex mu;
    std::vector<std::pair<std::uint32_t, int>> seen;  // request id, status
    std::size_t count() {
        std::lock_guard<std::mutex> hold(mu);
        return seen.size();
    }
    // Polls count(), which drops the lock between reads so that record() can get in. It gives up
    // after five seconds and reads the count once more, so a missing completion shows up as false
    // and not as a hang. More than n completions also count as success.
    bool wait(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (count() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return count() >= n;
    }
};
// The callback has no fixture argument, so it finds the current test's Completions here. record()
// doesn't check for null: the pointer must be set before the first request that carries a block.
Completions* g_done = nullptr;
// Keeps just the third argument, the status, and the last one, the request id. The two are stored
// as id first, then status, the reverse of the order they arrive in.
void record(std::uint32_t, std::uint8_t, std::int32_t status, void*, std::uint32_t, std::uint32_t id) {
    std::lock_guard<std::mutex> hold(g_done->mu);
    g_done->seen.emplace_back(id, status);
}

class Conference : public test::VapiBoard {
protected:
    // The response time is a parameter so that a derived fixture can shorten it for tests in which
    // the DSP stays silent.
    explicit Conference(std::uint32_t response_seconds = 30) : VapiBoard(response_seconds) {}
    void SetUp() override {
        VapiBoard::SetUp();
        g_done = &done;
    }
    void TearDown() override {
        // The base goes down first: a completion delivered during its teardown would still go
        // through g_done, which therefore has to be cleared last.
        VapiBoard::TearDown();
        g_done = nullptr;
    }
    // A conference on the DSP's conference id given; the log starts empty after it.
    vapi::ConferenceRecord* conference(std::uint32_t id, std::uint16_t dsp_id = 0) {
        // Must come before the create call, since it decides the conference id the emulator puts
        // in its answer.
        emu.state_next_conference(dsp_id);
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and can't be used
        // in a function that returns one. After a failure the caller may get null, so tests that
        // use the record check it first.
        EXPECT_EQ(VAPI_CreateConference(0, id, kParams, 0, nullptr, nullptr), 0);
        emu.clear_commands();
        return DMGR_GetConfById(id);
    }
    // A participant on the DSP channel given: TDM-side (open voice path) or IP-side (closed).
    vapi::ChannelRecord* participant(std::uint32_t conf, std::uint32_t id, std::uint16_t dsp_channel, bool tdm) {
        emu.state_next_channel(dsp_channel);
        // On the TDM side the DSP channel number doubles as the timeslot, with law 1. The IP side
        // takes neither.
        const int rc = tdm ? VAPI_CreateTdmSideParticipant(conf, id, dsp_channel, 1, nullptr, 0)
                           : VAPI_CreateIpSideParticipant(conf, id, nullptr, 0);
        EXPECT_EQ(rc, 0) << "participant " << id;
        emu.clear_commands();
        return DMGR_GetConnection(id);
    }
    Completions done;
};

TEST_F(Conference, EntryPointRefusalsSendNothing) {
    // Sets the scene for the table: connection 1, conference 10 and participant 20 on the TDM
    // side.
    connect(1, 2);  // an ordinary connection
    conference(10);
    participant(10, 20, 3, true);
    // The calls are lambdas without captures, so that they convert to plain function pointers;
    // this is why each id is written out in the table.
    struct Case {
        const char* name;
        int (*call)();
        int want;
        const char* text;
    };
    // Apart from the one thing each row gets wrong, its ids fit the setup above. Conference 11 and
    // participant 21 are free, while 77 and 99 name nothing.
    const Case cases[] = {
        {"conference without parameters", [] { return VAPI_CreateConference(0, 11, nullptr, 0, nullptr, nullptr); },
         vapi::kStatusInvalidParam, "Conference parameters not provided"},
        {"conference on no device", [] { return VAPI_CreateConference(7, 11, kParams, 0, nullptr, nullptr); },
         vapi::kStatusInvalidDevice, "Invalid device id"},
        {"conference id in use", [] { return VAPI_CreateConference(0, 10, kParams, 0, nullptr, nullptr); },
         vapi::kStatusInvalidConference, "Conference already exists."},
        {"participant id is a connection", [] { return VAPI_CreateIpSideParticipant(10, 1, nullptr, 0); },
         vapi::kStatusInvalidConnection, "Connection 1 already exists"},
        {"participant of no conference", [] { return VAPI_CreateIpSideParticipant(99, 21, nullptr, 0); },
         vapi::kStatusInvalidConference, "Invalid Conference id :99"},
        {"participant law 2", [] { return VAPI_CreateTdmSideParticipant(10, 21, 4, 2, nullptr, 0); },
         vapi::kStatusInvalidParam, "Invalid ucAU_Law"},
        {"hold state 3", [] { return VAPI_PutParticipantOnHold(20, 3, 0, nullptr); }, vapi::kStatusInvalidParam,
         "Invalid Hold State"},
        {"hold with itself as source", [] { return VAPI_PutParticipantOnHold(20, 2, 20, nullptr); },
         vapi::kStatusInvalidConnection, "ParticipantId to be hold is same as Src Part id"},
        {"hold with a connection as source", [] { return VAPI_PutParticipantOnHold(20, 2, 1, nullptr); },
         vapi::kStatusInvalidConnection, "VAPI_PutParticipantOnHold:Invalid source participant id"},
        {"hold with no source", [] { return VAPI_PutParticipantOnHold(20, 2, 77, nullptr); },
         vapi::kStatusInvalidConnection, "Invalid source participant id"},
        {"hold of a connection", [] { return VAPI_PutParticipantOnHold(1, 1, 0, nullptr); },
         vapi::kStatusInvalidConnection, "Invalid participant id: Not a Participant"},
        {"mute of a connection", [] { return VAPI_MuteParticipant(1, 1, nullptr); }, vapi::kStatusInvalidConnection,
         "Invalid participant id: Not a Participant"},
        {"destroy of no conference", [] { return VAPI_DestroyConference(99, nullptr); },
         vapi::kStatusInvalidConnection, "Invalid conference id"},
        {"codec of a TDM-side participant", [] { return VAPI_SetCodecType(20, 0, nullptr); },
         vapi::kStatusPrerequisite, ""},
        {"T.38 on a participant", [] { return VAPI_SwitchToT38(20, nullptr, nullptr); },
         vapi::kStatusFaxSwitchRefused, "Fax Switch not allowed on Conferenceparticipants"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // gtest allows one stdout capture at a time, so each round ends its capture before the
        // next begins.
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.call(), c.want);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        // The log was emptied by the setup helpers, so a single command from any row so far would
        // show here.
        EXPECT_TRUE(emu.commands().empty());
    }
    // The self-source refusal prints both source texts.
    testing::internal::CaptureStdout();
    VAPI_PutParticipantOnHold(20, 2, 20, nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("VAPI_PutParticipantOnHold:Invalid source participant id"),
              std::string::npos);
    // A device that is not up: -68016 for a conference, -68017 for the rest.
    device()->state = 0;
    // Conference 10 and participant 20 exist, and ids 11 and 21 are free, so the device state is
    // the only thing left to refuse these calls.
    EXPECT_EQ(VAPI_CreateConference(0, 11, kParams, 0, nullptr, nullptr), vapi::kStatusDeviceState);
    EXPECT_EQ(VAPI_CreateIpSideParticipant(10, 21, nullptr, 0), vapi::kStatusDeviceNotUp);
    EXPECT_EQ(VAPI_MuteParticipant(20, 1, nullptr), vapi::kStatusDeviceNotUp);
    EXPECT_EQ(VAPI_DestroyConference(10, nullptr), vapi::kStatusDeviceNotUp);
    // Put back so that the fixture's teardown finds the device up.
    device()->state = vapi::kDeviceUp;
    EXPECT_TRUE(emu.commands().empty());
}

TEST_F(Conference, CreationSendsTheDtsCommandOnlyWithTheFlag) {
    // With the first two bytes set, the option word comes out as 3.
    const std::uint8_t both_bits[4] = {1, 1, 0, 0};
    // The DSP's id 5 differs on purpose from the caller's id 100: the device's conferences array
    // is indexed by the first, DMGR_GetConfById looks up the second.
    emu.state_next_conference(5);
    ASSERT_EQ(VAPI_CreateConference(0, 100, both_bits, 0, nullptr, nullptr), 0);
    auto log = emu.commands();
    ASSERT_EQ(codes(log), (std::vector<std::uint16_t>{0x9310}));
    EXPECT_EQ(log[0].channel_id, 0xFFFF);
    EXPECT_EQ(log[0].words[1], 3);  // the option word
    vapi::ConferenceRecord* conf = DMGR_GetConfById(100);
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf->dsp_conference, 5);
    EXPECT_EQ(device()->conferences[5], conf);
    // The record has a DTS block even without the flag, but it is not enabled and no 0x9316 goes
    // out.
    EXPECT_EQ(static_cast<vapi::ConfDtsBlock*>(conf->dts_block)->enable, 0);

    // The flag without a block: the default values with enable 1.
    emu.clear_commands();
    emu.state_next_conference(6);
    ASSERT_EQ(VAPI_CreateConference(0, 101, kParams, 1, nullptr, nullptr), 0);
    log = emu.commands();
    ASSERT_EQ(codes(log), (std::vector<std::uint16_t>{0x9310, 0x9316}));
    // Word 1 is the DSP conference id 6, word 2 the enable, and the ten block values follow. The
    // values are sent as 16-bit words, so negative ones appear in two's complement: 0xFE48 is -440
    // and 0xFEC0 is -320.
    const std::vector<std::uint16_t> dts = {0, 6, 1, 60, 0xFE48, 0xFEC0, 1000, 2, 0, 2, 100, 2, 200};
    EXPECT_EQ(log[1].words, dts);

    // The caller's block with the flag.
    emu.clear_commands();
    // The test leaves enable alone in its own block, yet word 2 must be 1: the flag argument
    // decides that. The value 7 lands in word 3, right after it.
    vapi::ConfDtsBlock mine{};
    mine.values[0] = 7;
    ASSERT_EQ(VAPI_CreateConference(0, 102, kParams, 1, &mine, nullptr), 0);
    log = emu.commands();
    ASSERT_EQ(codes(log), (std::vector<std::uint16_t>{0x9310, 0x9316}));
    EXPECT_EQ(log[1].words[2], 1);
    EXPECT_EQ(log[1].words[3], 7);
}

TEST_F(Conference, RefusedCreationLeavesNothingAndALaterRefusalLeavesTheConference) {
    // A behaviour set this way stays until clear_behaviours(), so it has to be cleared before the
    // next scenario.
    emu.set_behaviour(0x9310, {.status = kRefused});
    EXPECT_EQ(VAPI_CreateConference(0, 1, kParams, 1, nullptr, nullptr), -kRefused);
    EXPECT_EQ(DMGR_GetConfById(1), nullptr);
    emu.clear_behaviours();

    // Here 0x9310 has already succeeded when the second command is refused. The call reports the
    // error but the conference exists, so the caller still has to destroy it. Reusing id 1 also
    // shows that the first failure left nothing behind.
    emu.set_behaviour(0x9316, {.status = kRefused});
    EXPECT_EQ(VAPI_CreateConference(0, 1, kParams, 1, nullptr, nullptr), -kRefused);
    ASSERT_NE(DMGR_GetConfById(1), nullptr);
    emu.clear_behaviours();
    EXPECT_EQ(VAPI_DestroyConference(1, nullptr), 0);

    // A DSP id beyond the 64 slots gets no record.
    emu.state_next_conference(64);
    // Slots run from 0 to 63, so 64 is the first id that doesn't fit. The DSP accepted the
    // creation, but the call still fails.
    EXPECT_EQ(VAPI_CreateConference(0, 2, kParams, 0, nullptr, nullptr), vapi::kStatusNoMemory);
    EXPECT_EQ(DMGR_GetConfById(2), nullptr);
}

TEST_F(Conference, ParticipantsTakeTheirSideDefaultsAndSlot) {
    vapi::ConferenceRecord* conf = conference(10, 4);
    ASSERT_NE(conf, nullptr);
    // The side is 0 for TDM and 1 for IP. The operation is 10 for an open voice path and 0 for a
    // closed one.
    struct Case {
        const char* name;
        bool tdm;
        std::uint16_t channel;
        std::uint16_t side, timeslot;
        std::uint32_t operation;
        std::uint8_t law;
        std::uint8_t role;
    };
    const Case cases[] = {
        {"TDM side", true, 3, 0, 3, 10, 1, vapi::kRoleTdmParticipant},
        {"IP side", false, 7, 1, 0, 0, 0, vapi::kRoleIpParticipant},
    };
    std::uint32_t id = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu.clear_commands();
        emu.state_next_channel(c.channel);
        const int rc = c.tdm ? VAPI_CreateTdmSideParticipant(10, id, c.channel, 1, nullptr, 0)
                             : VAPI_CreateIpSideParticipant(10, id, nullptr, 0);
        ASSERT_EQ(rc, 0);
        const auto log = emu.commands();
        // The creation goes out on the supervisory channel; the two commands after it go to the
        // participant's own channel, whose number is known only from the creation's answer.
        ASSERT_EQ(codes(log), (std::vector<std::uint16_t>{0x9312, 0x8001, 0x8000}));
        EXPECT_EQ(log[0].channel_id, 0xFFFF);
        // The words carry the side, the timeslot and the DSP conference id 4: {0, 0, 3, 4, 0} for
        // the TDM row and {0, 1, 0, 4, 0} for the IP row.
        EXPECT_EQ(log[0].words, (std::vector<std::uint16_t>{0, c.side, c.timeslot, 4, 0}));
        EXPECT_EQ(log[1].channel_id, c.channel);
        EXPECT_EQ(log[1].words[1] & 1u, c.law);  // the law select, bit 0 of word 8
        EXPECT_EQ(log[2].words[1], c.operation);
        vapi::ChannelRecord* part = DMGR_GetConnection(id);
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(part->role, c.role);
        EXPECT_EQ(part->conference, conf);
        EXPECT_EQ(part->timeslot, c.timeslot);
        EXPECT_EQ(voip(part)->voice_open.uVoiceOperation, c.operation);
        // The slot index is the DSP channel, not the participant id: participant 20 sits in slot
        // 3.
        EXPECT_EQ(conf->participants[c.channel], part);
        ++id;
    }
    // Its own destroy empties the slot.
    ASSERT_EQ(VAPI_DestroyParticipant(20, nullptr), 0);
    EXPECT_EQ(conf->participants[3], nullptr);
    // The emulator's own membership list must agree: only channel 7 is left in conference 4.
    EXPECT_EQ(emu.conferences().at(4), (std::set<std::uint16_t>{7}));
}

TEST_F(Conference, TheNextSupervisoryRequestStartsOnceTheParticipantExists) {
    connect(1, 2);  // the device's first-connection commands are done
    conference(10);
    // A request block makes the call return at once; the status comes later through record() under
    // request id 1.
    const RequestStruct block{1, record};
    emu.state_next_channel(3);
    // The participant's answer comes late enough that the second request is queued first,
    // however slow this thread is made to run.
    sim::DspBehaviour late;
    late.delay = std::chrono::milliseconds(300);
    emu.set_behaviour(0x9312, late);
    ASSERT_EQ(VAPI_CreateTdmSideParticipant(10, 20, 3, 0, &block, 0), vapi::kStatusPending);
    const RequestStruct second{2, record};
    ASSERT_EQ(VAPI_CreateConnection(0, 30, vapi::kChannelTypeVoip, 9, 0, &second, 0), vapi::kStatusPending);
    ASSERT_TRUE(done.wait(2));
    const auto log = codes(emu.commands());
    // Only the first three commands are fixed. The setup of both requests goes on after them, so
    // the total is left open.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], 0x9312);
    // 0x0010 belongs to the connection. It comes ahead of the first 0x8001, so the supervisory
    // channel is free as soon as 0x9312 is answered and doesn't wait for the rest of the
    // participant's setup.
    EXPECT_EQ(log[1], 0x0010);
    EXPECT_EQ(log[2], 0x8001);
    for (const auto& [id, status] : done.seen) EXPECT_EQ(status, 0) << id;
}

TEST_F(Conference, HoldAndMuteCarryTheDspIds) {
    conference(10, 2);
    participant(10, 20, 3, true);
    participant(10, 21, 7, false);
    // State 2 names a source participant, here 21; state 1 below needs none and passes 0.
    ASSERT_EQ(VAPI_PutParticipantOnHold(20, 2, 21, nullptr), 0);
    ASSERT_EQ(VAPI_PutParticipantOnHold(20, 1, 0, nullptr), 0);
    // Unlike the hold state, where 3 is refused, the mute value 9 is passed on as it is.
    ASSERT_EQ(VAPI_MuteParticipant(21, 9, nullptr), 0);
    const auto log = emu.commands();
    ASSERT_EQ(codes(log), (std::vector<std::uint16_t>{0x9315, 0x9315, 0x9314}));
    // Channel 3, DSP conference 2, hold state 2, source channel 7. Participant ids 20 and 21 never
    // reach the DSP; their channels are sent in their place.
    EXPECT_EQ(log[0].words, (std::vector<std::uint16_t>{0, 3, 2, 2, 7}));
    EXPECT_EQ(log[1].words, (std::vector<std::uint16_t>{0, 3, 2, 1, 0}));
    EXPECT_EQ(log[2].words, (std::vector<std::uint16_t>{0, 7, 2, 9, 0}));
    for (const auto& c : log) EXPECT_EQ(c.channel_id, 0xFFFF);
    emu.set_behaviour(0x9314, {.status = kRefused});
    EXPECT_EQ(VAPI_MuteParticipant(21, 0, nullptr), -kRefused);
}

TEST_F(Conference, DestroyClosesOpenPathsThenDestroysEachParticipantInSlotOrder) {
    vapi::ConferenceRecord* conf = conference(10, 1);
    ASSERT_NE(conf, nullptr);
    // The higher slot is filled first, so that slot order and creation order differ and the log
    // can tell them apart.
    participant(10, 27, 7, false);  // closed path
    participant(10, 23, 3, true);   // open path
    ASSERT_EQ(VAPI_DestroyConference(10, nullptr), 0);
    const auto log = emu.commands();
    // One 0x8000 for two participants: only the open path needs closing, and it is closed before
    // any participant is destroyed.
    ASSERT_EQ(codes(log), (std::vector<std::uint16_t>{0x8000, 0x9313, 0x9313, 0x9311}));
    EXPECT_EQ(log[0].channel_id, 3);
    EXPECT_EQ(log[0].words[1], 0);  // the path closed
    // Word 1 is the participant's channel and word 2 the DSP conference id, 1 here. In 0x9311 the
    // conference id moves up to word 1.
    EXPECT_EQ(log[1].words, (std::vector<std::uint16_t>{0, 3, 1}));
    EXPECT_EQ(log[2].words, (std::vector<std::uint16_t>{0, 7, 1}));
    EXPECT_EQ(log[3].words, (std::vector<std::uint16_t>{0, 1, 0}));
    EXPECT_EQ(DMGR_GetConnection(23), nullptr);
    EXPECT_EQ(DMGR_GetConnection(27), nullptr);
    EXPECT_EQ(DMGR_GetConfById(10), nullptr);
    EXPECT_EQ(device()->conferences[1], nullptr);
    // Checks the emulator's side too, so that records dropped in the library don't hide channels
    // still held by the DSP.
    EXPECT_TRUE(emu.conferences().empty());
    EXPECT_TRUE(emu.allocated_channels().empty());
    // The conference id is free for a new conference.
    EXPECT_NE(conference(10), nullptr);

    // An empty conference costs one command.
    ASSERT_EQ(VAPI_DestroyConference(10, nullptr), 0);
    EXPECT_EQ(codes(emu.commands()), (std::vector<std::uint16_t>{0x9311}));
}

TEST_F(Conference, ARefusedParticipantDestroyGoesOnOverTheRestAndKeepsTheError) {
    conference(10, 1);
    // Both participants are on the IP side with closed paths, so no 0x8000 appears and the log
    // holds destroys alone.
    participant(10, 23, 3, false);
    participant(10, 27, 7, false);
    // Only one answer is refused, unlike set_behaviour, so the second destroy succeeds and must
    // not overwrite the error already kept.
    emu.fail_once(0x9313, 0, kRefused);
    EXPECT_EQ(VAPI_DestroyConference(10, nullptr), -kRefused);
    // The second participant is still destroyed, but no 0x9311 follows the refusal. The library's
    // conference record goes nonetheless.
    EXPECT_EQ(codes(emu.commands()), (std::vector<std::uint16_t>{0x9313, 0x9313}));
    EXPECT_EQ(DMGR_GetConnection(23), nullptr);  // closed even though the DSP refused
    EXPECT_EQ(DMGR_GetConnection(27), nullptr);
    EXPECT_EQ(DMGR_GetConfById(10), nullptr);
}

TEST_F(Conference, TwoDestroysOfOneConferenceTheSecondFindsItGone) {
    conference(10, 1);
    participant(10, 23, 3, true);
    const RequestStruct first{1, record};
    const RequestStruct second{2, record};
    // The DSP holds its first answer until both destroys are asked for, so the second always
    // finds the first still under way.
    const auto gate = test::hold_answers(emu);
    // The results are stored and checked only after release(): an ASSERT failing in between would
    // leave the test with the answers still held.
    const int first_rc = VAPI_DestroyConference(10, &first);
    const int second_rc = VAPI_DestroyConference(10, &second);
    gate->release();
    ASSERT_EQ(first_rc, vapi::kStatusPending);
    EXPECT_EQ(second_rc, vapi::kStatusPending);
    ASSERT_TRUE(done.wait(2));
    emu.set_command_sink(nullptr);
    std::lock_guard<std::mutex> hold(done.mu);
    EXPECT_EQ(done.seen[0], std::make_pair(std::uint32_t{1}, 0));
    // The conference still existed when the second call was made, so it was queued and not refused
    // at entry. It fails when its turn comes, with kStatusInvalidParam, where an unknown id at
    // entry gives kStatusInvalidConnection.
    EXPECT_EQ(done.seen[1], std::make_pair(std::uint32_t{2}, vapi::kStatusInvalidParam));
}

TEST_F(Conference, AParticipantBeyondTheSlotsKeepsNoSlotAndLosesItsLinkWithTheConference) {
    vapi::ConferenceRecord* conf = conference(10, 1);
    // Slots are indexed by DSP channel, and 200 lies past the end of the array.
    vapi::ChannelRecord* far = participant(10, 30, 200, false);
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(far->conference, conf);
    // Checking every slot shows that the channel number was not wrapped or cut down into a valid
    // index.
    for (const auto* slot : conf->participants) EXPECT_EQ(slot, nullptr);
    ASSERT_EQ(VAPI_DestroyConference(10, nullptr), 0);
    // The destroy works from the slots, so this participant gets no 0x9313 of its own.
    EXPECT_EQ(codes(emu.commands()), (std::vector<std::uint16_t>{0x9311}));
    ASSERT_EQ(DMGR_GetConnection(30), far);
    // The participant outlives its conference, so its link has to be cleared or it would point to
    // a record that is gone.
    EXPECT_EQ(far->conference, nullptr);
}

// The library's own participant destroy, which no entry point queues: a request on the
// supervisory channel naming the participant by its DSP channel id.
int destroy_participant_by_dsp_id(vapi::DeviceRecord* dev, std::uint16_t dsp_channel) {
    // The request and the id are handed over to run_request; nothing here frees them afterwards.
    VapiRequest* req = vapi::new_request();
    auto* id = static_cast<std::uint16_t*>(std::malloc(sizeof(std::uint16_t)));
    *id = dsp_channel;
    req->parameters = id;
    req->handler = VCORE_DestroyParticipant;
    req->level = vapi::kLevelConnection;
    // With no request block the call waits and returns the final status.
    return vapi::run_request(&dev->supervisory, req, nullptr);
}

TEST_F(Conference, TheLibrarysParticipantDestroyClosesThePathThenDestroysAndClosesTheRecord) {
    struct Case {
        const char* name;
        bool tdm;                  // an open voice path
        std::uint16_t refused_fc;  // the command the DSP refuses, 0 for none
        int want;
        std::vector<std::uint16_t> sent;
        bool record_gone;
    };
    // The two refusals differ. A refused 0x9313 still closes the record, while a path that will
    // not close stops the request before 0x9313 and leaves record and slot in place.
    const Case cases[] = {
        {"open path", true, 0, 0, {0x8000, 0x9313}, true},
        {"closed path", false, 0, 0, {0x9313}, true},
        {"destroy refused: the record goes all the same", false, 0x9313, -kRefused, {0x9313}, true},
        {"path that will not close: nothing destroyed", true, 0x8000, -kRefused, {0x8000}, false},
    };
    vapi::ConferenceRecord* conf = conference(10, 2);
    ASSERT_NE(conf, nullptr);
    std::uint32_t id = 20;
    std::uint16_t dsp = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vapi::ChannelRecord* part = participant(10, id, dsp, c.tdm);
        ASSERT_NE(part, nullptr);
        // Set only after the participant exists, because creating one sends 0x8000 as well and
        // would be refused too.
        if (c.refused_fc != 0) emu.set_behaviour(c.refused_fc, {.status = kRefused});
        EXPECT_EQ(destroy_participant_by_dsp_id(device(), dsp), c.want);
        emu.clear_behaviours();
        const auto log = emu.commands();
        ASSERT_EQ(codes(log), c.sent);
        if (c.tdm) {
            EXPECT_EQ(log[0].channel_id, dsp);
            EXPECT_EQ(log[0].words[1], 0) << "the path closed";
        }
        if (c.sent.back() == 0x9313) {
            EXPECT_EQ(log.back().channel_id, 0xFFFF);
            // The last word is the DSP conference id, 2, taken from the participant's record, as
            // the request named only the channel.
            EXPECT_EQ(log.back().words, (std::vector<std::uint16_t>{0, dsp, 2}));
        }
        EXPECT_EQ(DMGR_GetConnection(id) == nullptr, c.record_gone);
        EXPECT_EQ(conf->participants[dsp] == nullptr, c.record_gone);
        EXPECT_EQ(DMGR_GetConfById(10), conf) << "the conference stays";
        emu.clear_commands();
        ++id;
        ++dsp;
    }
    // Nothing to destroy: an id that names no channel, or an ordinary connection.
    connect(50, 40);
    // A real channel that is no participant: the request must refuse it because of its role, not
    // because the lookup fails.
    const std::uint16_t plain = DMGR_GetConnection(50)->dsp_channel;
    emu.clear_commands();
    for (std::uint16_t none : {std::uint16_t{99}, plain}) {
        SCOPED_TRACE(none);
        EXPECT_EQ(destroy_participant_by_dsp_id(device(), none), vapi::kStatusInvalidParam);
        EXPECT_TRUE(emu.commands().empty());
    }
    EXPECT_NE(DMGR_GetConnection(50), nullptr);
}

class ConferenceTimeouts : public Conference {
protected:
    // One second is enough here, since each silent step makes the test wait out the full response
    // time.
    ConferenceTimeouts() : Conference(1) {}
};

TEST_F(ConferenceTimeouts, AnUnansweredStepEndsTheDestroyAndUnlinksWhatItDidNotReach) {
    struct Case {
        const char* name;
        std::uint16_t silent;
        bool first_closed;  // the participant in the lower slot was reached and closed
    };
    const Case cases[] = {
        {"voice path close", 0x8000, false},
        {"participant destroy", 0x9313, true},
    };
    std::uint32_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first round uses conference 10, participants 11 and 12 and channels 10 and 14; the
        // second uses 20, 21, 22, 20 and 24. Records left over from the first round therefore
        // never clash with the second.
        const std::uint32_t first = id + 1;
        const std::uint32_t second = id + 2;
        conference(id, 1);
        const auto slot = static_cast<std::uint16_t>(id);  // the first case's records stay
        vapi::ChannelRecord* a = participant(id, first, slot, true);
        vapi::ChannelRecord* b = participant(id, second, static_cast<std::uint16_t>(slot + 4), false);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Set after both participants are up, since their creation needs an answer to 0x8000.
        emu.set_behaviour(c.silent, {.no_answer = true});
        EXPECT_EQ(VAPI_DestroyConference(id, nullptr), vapi::kStatusTimeout);
        emu.clear_behaviours();
        EXPECT_EQ(DMGR_GetConfById(id), nullptr);
        // The slot is freed even though the DSP never confirmed, and the next round takes DSP id 1
        // again.
        EXPECT_EQ(device()->conferences[1], nullptr);
        // With 0x8000 silent the destroy ends before any participant is closed, so both records
        // remain. With 0x9313 silent the first participant's record is closed despite the missing
        // answer, and only the second remains.
        EXPECT_EQ(DMGR_GetConnection(first) == nullptr, c.first_closed);
        ASSERT_EQ(DMGR_GetConnection(second), b);
        EXPECT_EQ(b->conference, nullptr);
        // In the other case the record behind a is closed already, so a must not be read.
        if (!c.first_closed) {
            EXPECT_EQ(a->conference, nullptr);
        }
        // The participant's channel takes requests again; the next case's conference shows
        // the supervisory channel does.
        EXPECT_EQ(VAPI_EchoCancellorReset(second, nullptr), 0);
        id += 10;
    }
}

}  // namespace

/*
 * Drives VAPI_Loopback against the emulated DSP and compares the commands that arrive with those
 * expected for each loop type. The fixture opens two connections, and the emulator's log is
 * reduced to small comparable records, so a whole command sequence is checked in one expression.
 * Other tests spoil the stored channel state or make the DSP refuse, then check that the channels
 * accept requests again afterwards.
 */
#include "vapi/loopback_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vapi/connection_requests.h"
#include "vapi/tone_requests.h"
#include "vapi/vapi_board.h"

namespace {

using namespace std::chrono_literals;
using test::g_callbacks;
using test::g_last_status;
using test::on_complete;
using test::wait_callbacks;

// Function code, channel and the word at command offset 8 of each command sent.
struct Sent {
    std::uint16_t code;
    std::uint16_t channel;
    std::uint16_t word8;
    bool operator==(const Sent&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Sent& s) {
    return os << std::hex << "{" << s.code << " ch " << std::dec << s.channel << " w8 " << s.word8 << "}";
}
std::vector<Sent> sent(const std::vector<sim::DspCommand>& log) {
    std::vector<Sent> out;
    // The emulator's words start at byte 6, behind the header, so words[1] is the word at offset
    // 8. A command too short to hold it counts as 0.
    for (const auto& c : log) out.push_back({c.function_code, c.channel_id, c.words.size() > 1 ? c.words[1] : std::uint16_t{0}});
    return out;
}


constexpr std::uint16_t kA = 4;  // DSP channels (and time slots) of connections 1 and 2
constexpr std::uint16_t kB = 5;

class Loopback : public test::VapiBoard {
protected:
    void SetUp() override {
        VapiBoard::SetUp();
        g_callbacks = 0;
        g_last_status = 1;
        a = connect(1, kA);
        b = connect(2, kB);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
    }
    vapi::ChannelRecord* a = nullptr;
    vapi::ChannelRecord* b = nullptr;
};

TEST_F(Loopback, EachTypeSendsItsCommandsToItsConnections) {
    struct Case {
        const char* name;
        std::uint8_t type;
        std::vector<Sent> want;
    };
    // Type 11 has to come last: it leaves both voice paths closed, and type 7 is refused when a
    // path is closed.
    const Case cases[] = {
        {"type 3 on one connection", 3, {{0x8012, kA, 3}}},
        {"type 8 removes the loop", 8, {{0x8012, kA, 0}}},
        {"type 9 names two and sends to the first", 9, {{0x8012, kA, 0}}},
        {"type 5 across both", 5, {{0x8012, kA, 5}, {0x8012, kB, 5}}},
        {"type 6 across both", 6, {{0x8012, kA, 6}, {0x8012, kB, 6}}},
        {"type 7, the THC loop", 7, {{0x9201, kA, 0}, {0x9201, kB, 0}, {0x9200, kA, kB}}},
        {"type 11 closes both voice paths", 11, {{0x8000, kA, 0}, {0x8000, kB, 0}}},
    };
    for (const Case& c : cases) {
        emu.clear_commands();
        EXPECT_EQ(VAPI_Loopback(1, 2, c.type, nullptr), 0) << c.name;
        EXPECT_EQ(sent(emu.commands()), c.want) << c.name;
    }
    // Type 5 names the other connection's channel on each side.
    emu.clear_commands();
    ASSERT_EQ(VAPI_Loopback(1, 2, 5, nullptr), 0);
    const auto log = emu.commands();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].words.at(2), kB);
    EXPECT_EQ(log[1].words.at(2), kA);
    EXPECT_EQ(vapi::voice_open_of(a)->uVoiceOperation, 0u);  // after type 11
}

TEST_F(Loopback, RefusalsBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        std::uint32_t id1, id2;
        std::uint8_t type;
        int want;
    };
    const Case cases[] = {
        {"no first connection", 9, 2, 3, -68002},
        {"no second connection", 1, 9, 6, -68002},
        {"the same connection twice", 1, 1, 5, -68002},
    };
    for (const Case& c : cases) EXPECT_EQ(VAPI_Loopback(c.id1, c.id2, c.type, nullptr), c.want) << c.name;
    EXPECT_TRUE(emu.commands().empty());
    // A single-connection type does not look at the second id.
    EXPECT_EQ(VAPI_Loopback(1, 9, 3, nullptr), 0);
}

TEST_F(Loopback, TheThcLoopNeedsTwoOpenG711PathsOfOneLaw) {
    struct Case {
        const char* name;
        void (*spoil)(vapi::ChannelRecord* a, vapi::ChannelRecord* b);
    };
    const Case cases[] = {
        {"B's voice path closed", [](vapi::ChannelRecord*, vapi::ChannelRecord* b) { vapi::voice_open_of(b)->uVoiceOperation = 0; }},
        {"A on payload type 18", [](vapi::ChannelRecord* a, vapi::ChannelRecord*) { vapi::voice_open_of(a)->uRtpHeaderPT = 18; }},
        {"laws differ",
         [](vapi::ChannelRecord* a, vapi::ChannelRecord*) {
             // Flipping one bit is enough to make the two laws differ, since type 7 is accepted
             // only while they are equal.
             vapi::voice_options_of(a)->o[vapi::kLawSelectOption] ^= 1;
         }},
    };
    for (const Case& c : cases) {
        // Each case damages the library's stored parameters, so both sets are copied first and put
        // back afterwards. Without that, a later case could be refused because of an earlier one.
        const vapi::VoipDefaults keep_a = *static_cast<vapi::VoipDefaults*>(a->parameters);
        const vapi::VoipDefaults keep_b = *static_cast<vapi::VoipDefaults*>(b->parameters);
        c.spoil(a, b);
        emu.clear_commands();
        EXPECT_EQ(VAPI_Loopback(1, 2, 7, nullptr), -68014) << c.name;
        EXPECT_TRUE(emu.commands().empty()) << c.name;
        *static_cast<vapi::VoipDefaults*>(a->parameters) = keep_a;
        *static_cast<vapi::VoipDefaults*>(b->parameters) = keep_b;
    }
}

TEST_F(Loopback, ARefusedAnswerEndsTheLoopWithItsStatusAndFreesBothChannels) {
    sim::DspBehaviour refuse;
    refuse.status = 0x0007;
    // 0x9200 is the third command of a type 7 loop, so this refusal arrives after both 0x9201
    // commands were accepted. Status 7 reaches the caller as -7.
    emu.set_behaviour(0x9200, refuse);
    EXPECT_EQ(VAPI_Loopback(1, 2, 7, nullptr), -7);
    emu.clear_behaviours();
    emu.set_behaviour(0x8012, refuse);
    EXPECT_EQ(VAPI_Loopback(1, 2, 5, nullptr), -7);
    emu.clear_behaviours();
    // A blocking tone on each connection can only complete if the failed loops no longer hold its
    // channel.
    EXPECT_EQ(VAPI_StartTone(1, 0, 5, 0, nullptr), 0);
    EXPECT_EQ(VAPI_StartTone(2, 0, 5, 0, nullptr), 0);
}

TEST_F(Loopback, ACopyTheSecondConnectionRefusesEndsTheLoopWithTheRefusal) {
    const auto set_state = [](vapi::ChannelRecord* ch, std::uint8_t state) {
        // The state is swapped under the channel's own semaphore, and the old value is returned so
        // that the test can restore it.
        UT_SemWait(ch->list_sem, kUtWaitForever);
        const std::uint8_t before = ch->state;
        ch->state = state;
        UT_SemPost(ch->list_sem);
        return before;
    };
    const std::uint8_t kept = set_state(b, vapi::kConnectionDestroying);
    EXPECT_EQ(VAPI_Loopback(1, 2, 5, nullptr), -68027);
    // The first connection's command has already gone out when the second refuses its copy, so one
    // command is logged although the call fails.
    EXPECT_EQ(sent(emu.commands()), (std::vector<Sent>{{0x8012, kA, 5}}));
    set_state(b, kept);
    EXPECT_EQ(VAPI_Loopback(1, 2, 5, nullptr), 0);
}

TEST_F(Loopback, InCallbackModeTheCopyWaitsBehindTheSecondConnectionsRequest) {
    sim::DspBehaviour slow;
    // The delay keeps channel 5 busy with the tone while the loop request is queued.
    slow.delay = 100ms;
    emu.set_behaviour(0x8009, slow);
    const RequestStruct cb{3, on_complete};
    ASSERT_EQ(VAPI_StartTone(2, 0, 5, 0, &cb), -68012);
    ASSERT_EQ(VAPI_Loopback(1, 2, 5, &cb), -68012);
    // Two callbacks are expected, one for the tone and one for the loop as a whole, although the
    // loop works on two channels.
    ASSERT_TRUE(wait_callbacks(2));
    EXPECT_EQ(g_last_status.load(), 0);
    EXPECT_EQ(sent(emu.commands()), (std::vector<Sent>{{0x8009, kB, 0xFF00}, {0x8012, kA, 5}, {0x8012, kB, 5}}));
    // Both channels take requests again.
    EXPECT_EQ(VAPI_Loopback(2, 1, 6, nullptr), 0);
}

}  // namespace

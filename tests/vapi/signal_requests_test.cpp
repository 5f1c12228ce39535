/*
 * Sends tone, caller-ID and caller-ID detection requests to an emulated DSP and checks both the
 * returned status and the commands that reached it. The common fixture opens connection 1 first; a
 * test then issues a request and reads the emulator's command log through two byte helpers. A
 * request without a request block waits and returns its final status, while one with a block
 * returns -68012 and reports later through shared callback counters. Table-driven tests clear the
 * log before each case, so a count belongs to one request and an empty log proves that a refusal
 * sent nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vapi/cid_requests.h"
#include "vapi/defaults.h"
#include "vapi/signal_builders.h"
#include "vapi/tone_requests.h"
#include "vapi/vapi_board.h"

namespace {

using namespace std::chrono_literals;
using test::codes;
using test::g_callbacks;
using test::g_last_status;
using test::on_complete;
using test::wait_callbacks;

// Command byte at an offset from 6 on (the emulator keeps the words from the reserved word).
unsigned byte_at(const sim::DspCommand& c, std::size_t offset) {
    // Word 0 holds bytes 6 and 7, low byte first. Offset 13 thus gives word (13 - 6) / 2 = 3 and,
    // being odd, its high byte. Below 6 the unsigned subtraction wraps to a huge index, so the
    // offset is tested before any word is read.
    const std::size_t w = (offset - 6) / 2;
    if (offset < 6 || w >= c.words.size()) return 0x100;  // past the command: matches no byte
    return (offset % 2 == 0) ? (c.words[w] & 0xFFu) : (c.words[w] >> 8);
}
// An offset past the kept words yields 0x100, so a command that is too short fails the comparison.
// The elements are unsigned because a byte would cut 0x100 to 0, which could pass for a real
// value.
std::vector<unsigned> bytes_at(const sim::DspCommand& c, std::size_t from, std::size_t count) {
    std::vector<unsigned> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(byte_at(c, from + i));
    return out;
}


// The callback counters are globals and would carry over from one test to the next, so they are
// reset here. A failed connect is a fatal failure in SetUp, which makes googletest skip the test
// body, so no test runs with a null conn.
class Signals : public test::VapiBoard {
protected:
    // A derived fixture passes a shorter time when the time-out itself is under test.
    explicit Signals(std::uint32_t response_seconds = 30) : VapiBoard(response_seconds) {}
    void SetUp() override {
        VapiBoard::SetUp();
        g_callbacks = 0;
        // No test here expects status 1, so a 0 read later shows that a callback really wrote it.
        g_last_status = 1;
        conn = connect(1, 4);
        ASSERT_NE(conn, nullptr);
    }
    // Returns the live table entry, not a copy: a test that changes it changes what the next
    // request is built from.
    vapi::CountryRecord& country(unsigned c) { return astCountryInfoList_g[c]; }
    vapi::ChannelRecord* conn = nullptr;
};

TEST_F(Signals, ToneFiveOfCountryZeroTowardsTheNetwork) {
    ASSERT_EQ(VAPI_StartTone(1, 1, 5, 0, nullptr), 0);
    const auto log = emu.commands();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].function_code, vapi::kFcToneGenerate);
    EXPECT_EQ(log[0].cmd_class, 2);
    EXPECT_EQ(log[0].length, 40);
    EXPECT_EQ(bytes_at(log[0], 8, 2), (std::vector<unsigned>{0x01, 0xFF}));
    // Words 9 to 16 are bytes 24 to 39, the tail of the 40-byte command.
    const std::vector<std::uint16_t> segment(log[0].words.begin() + 9, log[0].words.begin() + 17);
    EXPECT_EQ(segment, (std::vector<std::uint16_t>{440, 232, 480, 232, 1000, 3000, 0, 0}));
}

TEST_F(Signals, ToneEntryChecksRefuseBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        std::uint8_t direction, tone, country;
        int want;
    };
    // The rows sit at the limits: tone 81 passes and 82 fails, and country 2 fails because only 0
    // and 1 exist. Each refused row has a single bad argument, so no other check can be the cause.
    const Case cases[] = {
        {"last tone id", 0, 81, 0, 0},
        {"tone id past the table", 0, 82, 0, -68004},
        {"direction 2", 2, 5, 1, -68004},
        {"country past the table", 0, 5, 2, -68004},
    };
    for (const Case& c : cases) {
        emu.clear_commands();
        EXPECT_EQ(VAPI_StartTone(1, c.direction, c.tone, c.country, nullptr), c.want) << c.name;
        EXPECT_EQ(emu.commands().size(), c.want == 0 ? 1u : 0u) << c.name;
    }
    EXPECT_EQ(VAPI_StartTone(99, 0, 5, 0, nullptr), -68002);
    EXPECT_EQ(VAPI_StopTone(99, 1, nullptr), -68002);
}

// The arguments are the valid ones of the last call in this test, so each refusal comes from the
// contents of the tone record. The values 4001 and 693 lie just one past their limits.
TEST_F(Signals, AToneRecordOutOfRangeEndsTheRequestWithoutSending) {
    struct Case {
        const char* name;
        void (*spoil)(vapi::ToneRecord&);
    };
    const Case cases[] = {
        {"five segments", [](vapi::ToneRecord& t) { t.segment_count = 5; }},
        {"mode 4", [](vapi::ToneRecord& t) { t.mode = 4; }},
        {"frequency above 4000", [](vapi::ToneRecord& t) { t.segments[0].freq_b = 4001; }},
        {"level above 692", [](vapi::ToneRecord& t) { t.segments[0].level_a = 693; }},
    };
    for (const Case& c : cases) {
        // The row spoils the live table, so the good record is copied first.
        const vapi::ToneRecord kept = country(0).tones[5];
        c.spoil(country(0).tones[5]);
        emu.clear_commands();
        EXPECT_EQ(VAPI_StartTone(1, 0, 5, 0, nullptr), -68004) << c.name;
        EXPECT_TRUE(emu.commands().empty()) << c.name;
        // Without this, the next row would be refused for this row's value. The checks above are
        // EXPECTs, which do not leave the loop, so the record is put back even when one of them
        // fails.
        country(0).tones[5] = kept;
    }
    // The channel is free again after each.
    EXPECT_EQ(VAPI_StartTone(1, 0, 5, 0, nullptr), 0);
}

TEST_F(Signals, StopToneSendsItsValueAndADspRefusalIsItsStatus) {
    ASSERT_EQ(VAPI_StopTone(1, 1, nullptr), 0);
    auto log = emu.commands();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].function_code, vapi::kFcToneOff);
    EXPECT_EQ(log[0].length, 10);
    // The value travels low byte first, so 1 arrives as 0x01, 0x00.
    EXPECT_EQ(bytes_at(log[0], 8, 2), (std::vector<unsigned>{0x01, 0x00}));
    sim::DspBehaviour refuse;
    refuse.status = 0x0005;
    emu.set_behaviour(vapi::kFcToneOff, refuse);
    // A DSP status comes back negated, 5 as -5, which keeps it apart from the library's own -68xxx
    // results.
    EXPECT_EQ(VAPI_StopTone(1, 0xFFFF, nullptr), -5);
}

TEST_F(Signals, CallerIdKindOneSendsSetUpThenTheLeadByteAndText) {
    ASSERT_EQ(VAPI_StartCallerId(1, "12345", 1, 0, nullptr), 0);
    const auto log = emu.commands();
    ASSERT_EQ(codes(log), (std::vector<std::uint16_t>{vapi::kFcCidSetup, vapi::kFcCidMessageLead}));
    EXPECT_EQ(log[0].length, 50);
    EXPECT_EQ(bytes_at(log[0], 8, 2), (std::vector<unsigned>{0x01, 0x08}));
    // The offset is odd, so this pair spans two words: the high byte of word 3 and the low byte of
    // word 4.
    EXPECT_EQ(bytes_at(log[0], 13, 2), (std::vector<unsigned>{0x01, 0x2C}));
    EXPECT_EQ(bytes_at(log[0], 28, 4), (std::vector<unsigned>{0x08, 0x52, 0x0A, 0xBE}));
    EXPECT_EQ(bytes_at(log[0], 18, 2), (std::vector<unsigned>{0x02, 0x06}));
    EXPECT_EQ(bytes_at(log[0], 38, 2), (std::vector<unsigned>{0x04, 0x0A}));
    // 8 bytes before the payload, the lead byte and five characters make 14.
    EXPECT_EQ(log[1].length, 14);
    EXPECT_EQ(bytes_at(log[1], 8, 6), (std::vector<unsigned>{0x01, '1', '2', '3', '4', '5'}));
}

TEST_F(Signals, CallerIdMessageLengths) {
    struct Case {
        const char* text;
        std::uint8_t kind;
        std::uint16_t code;
        unsigned length;
        std::vector<unsigned> payload;
    };
    // The length is 8 plus the payload, but at least 10. Five characters give 13; a lone "7" would
    // give 9 and is raised to 10, which takes in the string's terminating 0. With the lead byte, 8
    // + 1 + 1 reaches 10 without it.
    const Case cases[] = {
        {"12345", 0, vapi::kFcCidMessage, 13, {'1', '2', '3', '4', '5'}},
        // The least length takes the byte behind a one-character text along.
        {"7", 0, vapi::kFcCidMessage, 10, {'7', 0}},
        {"7", 1, vapi::kFcCidMessageLead, 10, {0x01, '7'}},
    };
    for (const Case& c : cases) {
        emu.clear_commands();
        ASSERT_EQ(VAPI_StartCallerId(1, c.text, c.kind, 1, nullptr), 0) << c.text;
        const auto log = emu.commands();
        ASSERT_EQ(log.size(), 2u) << c.text;
        EXPECT_EQ(log[1].function_code, c.code) << c.text;
        EXPECT_EQ(log[1].length, c.length) << c.text;
        EXPECT_EQ(bytes_at(log[1], 8, c.payload.size()), c.payload) << c.text;
    }
}

TEST_F(Signals, CallerIdRefusals) {
    // The table below keeps only c_str() pointers, so these strings must outlive it and stay
    // unchanged.
    const std::string longest_lead(vapi::kCidMaxTextLead, 'x');
    const std::string longest(vapi::kCidMaxText, 'y');
    const std::string too_long_lead = longest_lead + "x";
    const std::string too_long = longest + "y";
    struct Case {
        const char* name;
        const char* text;
        std::uint8_t kind, country;
        int want;
        std::size_t sent;
    };
    // Both longest texts fill a message of 255 bytes, so kind 1 holds one character less to make
    // room for its lead byte. A text one too long is refused before the set-up goes out, not
    // between the two commands, hence 0 sent.
    const Case cases[] = {
        {"no text", nullptr, 1, 0, -68004, 0},
        {"empty text, refused by the set-up", "", 1, 0, -68004, 0},
        {"kind 2, refused by the set-up", "12", 2, 0, -68004, 0},
        {"country past the table", "12", 1, 2, -68004, 0},
        {"longest kind-1 text", longest_lead.c_str(), 1, 0, 0, 2},
        {"kind-1 text one too long", too_long_lead.c_str(), 1, 0, -68004, 0},
        {"longest kind-0 text", longest.c_str(), 0, 0, 0, 2},
        {"kind-0 text one too long", too_long.c_str(), 0, 0, -68004, 0},
    };
    for (const Case& c : cases) {
        emu.clear_commands();
        EXPECT_EQ(VAPI_StartCallerId(1, c.text, c.kind, c.country, nullptr), c.want) << c.name;
        const auto log = emu.commands();
        EXPECT_EQ(log.size(), c.sent) << c.name;
        if (c.sent == 2) {
            EXPECT_EQ(log[1].length, 255u) << c.name;
        }
    }
}

TEST_F(Signals, AlertFlagAddsTheCountrysAlertToneToTheSetUp) {
    country(0).cid_generation.alert_flag = 1;
    country(0).tones[vapi::kCidAlertTone] = {1, 7, {300, 301, 302}, 2, 1, 3, 1, {{2130, 100, 2750, 110, 80, 20}}};
    ASSERT_EQ(VAPI_StartCallerId(1, "1", 1, 0, nullptr), 0);
    const auto log = emu.commands();
    ASSERT_FALSE(log.empty());
    // The set-up without an alert tone is 50 bytes; the alert item adds 18 words, 36 bytes, giving
    // 86.
    EXPECT_EQ(log[0].length, 86);
    // Word 22 starts at byte 6 + 44 = 50, right behind the plain set-up.
    const std::vector<std::uint16_t> item5(log[0].words.begin() + 22, log[0].words.begin() + 40);
    // The item word, the control word (1 + 2x2 + 8 + 3x256), the parameters, 0s, the segment,
    // 0s, the alert parameter.
    EXPECT_EQ(item5, (std::vector<std::uint16_t>{0x2205, 0x030D, 7, 300, 301, 302, 0, 0, 0, 2130, 100, 2750, 110, 80,
                                                 20, 0, 0, 40}));
    // An alert tone of five segments is refused by the set-up.
    country(0).tones[vapi::kCidAlertTone].segment_count = 5;
    emu.clear_commands();
    EXPECT_EQ(VAPI_StartCallerId(1, "1", 1, 0, nullptr), -68004);
    EXPECT_TRUE(emu.commands().empty());
}

// A start holds its channel until the end event, not just until its commands are answered, and a
// later request on that channel is accepted but not sent until then.
TEST_F(Signals, AStopWaitsBehindAStartThatWaitsForItsEndEvent) {
    // With no end time the emulator sends no end event of its own, so the test decides when the
    // start can finish.
    emu.set_generation_end(std::nullopt);
    // Read before the start, so that the answers to its two commands bring the count to this value
    // plus 2.
    const std::uint32_t received_before = test::received_count();
    const RequestStruct cb{7, on_complete};
    ASSERT_EQ(VAPI_StartCallerId(1, "555", 0, 0, &cb), -68012);
    ASSERT_TRUE(emu.wait_for_commands(2, 5s));
    ASSERT_EQ(VAPI_StopCallerId(1, &cb), -68012);
    // Both answers are in before the event goes out, so the start waits for it alone.
    const std::uint32_t before = received_before;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (test::received_count() < before + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_GE(test::received_count(), before + 2);
    // The stop was accepted above, yet it must not be in the log while the start is unfinished.
    EXPECT_EQ(codes(emu.commands()), (std::vector<std::uint16_t>{vapi::kFcCidSetup, vapi::kFcCidMessage}));
    EXPECT_EQ(g_callbacks.load(), 0);
    ASSERT_TRUE(emu.send_event(conn->dsp_channel, vapi::kEndOfGeneration, {0}));
    // Start and stop share one callback, so 2 means that both have completed.
    ASSERT_TRUE(wait_callbacks(2));
    EXPECT_EQ(g_last_status.load(), 0);
    EXPECT_EQ(codes(emu.commands()),
              (std::vector<std::uint16_t>{vapi::kFcCidSetup, vapi::kFcCidMessage, vapi::kFcCidStop}));
}

// The stray event must neither disturb the idle channel nor be taken for the result of the tone
// that follows.
TEST_F(Signals, AnEndEventNobodyWaitsForCompletesNothing) {
    ASSERT_TRUE(emu.send_event(conn->dsp_channel, vapi::kEndOfGeneration, {0}));
    EXPECT_EQ(VAPI_StartTone(1, 0, 5, 0, nullptr), 0);
}

class SignalsShortWait : public Signals {
protected:
    // One second instead of 30, so the wait for a missing event ends quickly.
    SignalsShortWait() : Signals(1) {}
};

// The first start blocks until its time-out, -68006. The second could not succeed if the first
// still held the channel.
TEST_F(SignalsShortWait, AMissingEndEventEndsTheStartWithATimeOutAndFreesTheChannel) {
    emu.set_generation_end(std::nullopt);
    EXPECT_EQ(VAPI_StartCallerId(1, "555", 1, 0, nullptr), -68006);
    emu.set_generation_end(std::chrono::milliseconds(20));
    EXPECT_EQ(VAPI_StartCallerId(1, "555", 1, 0, nullptr), 0);
    EXPECT_EQ(VAPI_StopCallerId(1, nullptr), 0);
}

// Detection: every mode's commands, then the set-up with the country's parameters.
TEST_F(Signals, DetectionModesSendTheirControlSequenceThenTheSetUp) {
    struct Case {
        std::uint8_t mode;
        std::vector<unsigned> controls;
    };
    // Mode 0 sends control 1, mode 1 sends control 3, and mode 2 sends both in that order. Mode 7
    // shows a higher value handled like 2.
    const Case cases[] = {{0, {1}}, {1, {3}}, {2, {1, 3}}, {7, {1, 3}}};
    for (const Case& c : cases) {
        emu.clear_commands();
        ASSERT_EQ(VAPI_EnableCIDDetection(1, 0, c.mode, nullptr), 0) << int(c.mode);
        const auto log = emu.commands();
        ASSERT_EQ(log.size(), c.controls.size() + 1) << int(c.mode);
        for (std::size_t i = 0; i < c.controls.size(); ++i) {
            EXPECT_EQ(log[i].function_code, vapi::kFcCidDetectControl) << int(c.mode);
            EXPECT_EQ(log[i].length, 10) << int(c.mode);
            // Bytes 10 and 11 lie beyond the 10-byte length. They must still be there as 0,
            // because byte_at would give 0x100 for a word that was not kept.
            EXPECT_EQ(bytes_at(log[i], 8, 4), (std::vector<unsigned>{c.controls[i], 0, 0, 0})) << int(c.mode);
        }
        const sim::DspCommand& setup = log.back();
        EXPECT_EQ(setup.function_code, vapi::kFcCidDetectSetup);
        EXPECT_EQ(setup.length, 42);
        EXPECT_EQ(bytes_at(setup, 14, 2), (std::vector<unsigned>{0x02, 0x00}));
        // Low byte first, these are the words 0xC000 and 0x6000.
        EXPECT_EQ(bytes_at(setup, 22, 4), (std::vector<unsigned>{0x00, 0xC0, 0x00, 0x60}));
        EXPECT_EQ(bytes_at(setup, 28, 2), (std::vector<unsigned>{0x00, 0x18}));
        EXPECT_EQ(bytes_at(setup, 32, 6), (std::vector<unsigned>{0x0D, 0x14, 0x3C, 0x00, 0x70, 0x00}));
        EXPECT_EQ(bytes_at(setup, 38, 2), (std::vector<unsigned>{0x06, 0x02}));
    }
}

TEST_F(Signals, DetectionRefusalsAndADspFailureMidway) {
    EXPECT_EQ(VAPI_EnableCIDDetection(1, 2, 1, nullptr), -68004);
    EXPECT_EQ(VAPI_EnableCIDDetection(42, 0, 1, nullptr), -68002);
    EXPECT_TRUE(emu.commands().empty());
    // A refused second control ends the restart before the set-up.
    sim::DspBehaviour refuse;
    refuse.status = 0x0010;
    // The refusal is tied to the function code, so it already meets mode 2's first control. The
    // single logged command shows that neither control 3 nor the set-up followed, and 0x0010 comes
    // back as -16.
    emu.set_behaviour(vapi::kFcCidDetectControl, refuse);
    EXPECT_EQ(VAPI_EnableCIDDetection(1, 0, 2, nullptr), -16);
    EXPECT_EQ(codes(emu.commands()), (std::vector<std::uint16_t>{vapi::kFcCidDetectControl}));
}

// Built on the board directly: the Signals fixture connects in SetUp, before a test could install
// the refusal of 0x0013.
class SignalsWithoutSpu : public test::VapiBoard {};

TEST_F(SignalsWithoutSpu, DetectionNeedsTheSpuFeature) {
    sim::DspBehaviour refuse;
    refuse.status = 0x0001;
    // Must come before connect, after which the device record shows the feature as 2 and detection
    // is refused without sending.
    emu.set_behaviour(0x0013, refuse);
    ASSERT_NE(connect(1, 4), nullptr);
    EXPECT_EQ(device()->spu_feature, 2);
    EXPECT_EQ(VAPI_EnableCIDDetection(1, 0, 1, nullptr), -68029);
    EXPECT_TRUE(emu.commands().empty());
}

}  // namespace

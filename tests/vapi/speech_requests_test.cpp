/*
 * Records, plays and converts speech through an emulated DSP and compares buffers and commands
 * with known frames. The calls pass no request block, so they block, and the log is complete when
 * one returns. A 0x9400 command starts a stream; recordings and plays end with another of mode 0,
 * while a conversion ends without one. Played data travels as 0x9402 segments, with 0x9403 for the
 * last segment of a frame. The helpers build input frames and turn logged words back into bytes.
 */
#include "vapi/speech_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/bytes.h"
#include "vapi/vapi_board.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kG711 = 8;  // a codec index every device type supports

// The channel-mode commands of a log with their mode (low byte of word 8).
std::vector<std::uint8_t> modes(const std::vector<sim::DspCommand>& log) {
    // Log order is kept, so {1, 0} means one start followed by exactly one stop.
    std::vector<std::uint8_t> out;
    for (const auto& c : log)
        if (c.function_code == 0x9400) out.push_back(static_cast<std::uint8_t>(c.words[1] & 0xFF));
    return out;
}

// A buffer of frames, each an 8-byte header with its payload length, then the payload.
std::vector<std::uint8_t> frames(std::size_t count, std::size_t payload) {
    std::vector<std::uint8_t> out;
    for (std::size_t f = 0; f < count; ++f) {
        std::vector<std::uint8_t> frame(8 + payload);
        bytes::put_le16(frame, 6, static_cast<std::uint16_t>(payload));
        // The frame number shifts the pattern, frame 1 starting at 17, so swapped frames or lost
        // bytes show up in a comparison.
        for (std::size_t i = 0; i < payload; ++i) frame[8 + i] = static_cast<std::uint8_t>(f * 17 + i);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

// The bytes a speech command carried from a command offset on (words from the reserved word).
std::vector<std::uint8_t> carried(const sim::DspCommand& c, std::size_t from) {
    std::vector<std::uint8_t> out;
    // The start offset must be even and at least 6, since bytes are taken a word at a time. From
    // 12 in a 252-byte command this yields 240 bytes; an odd last byte would be left out.
    for (std::size_t off = from; off + 1 < c.length; off += 2) {
        const std::uint16_t w = c.words[(off - 6) / 2];
        out.push_back(static_cast<std::uint8_t>(w));
        out.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    return out;
}

class Speech : public test::VapiBoard {};

TEST_F(Speech, RecordingStoresWholeFramesUntilTheBufferIsFullThenStopsOnce) {
    ASSERT_NE(connect(1, 2), nullptr);
    struct Case {
        const char* name;
        std::size_t frames, payload;
        std::uint32_t buffer;
        std::size_t stored, stored_size;
    };
    // A frame takes 8 + payload bytes, rounded up to a multiple of 4. Five frames of 168 fill 840
    // of 1,000 bytes, and a sixth would need 1,008. A payload of 161 makes 169, stored as 172,
    // which leaves 4 of 176 bytes, too few for a second frame.
    const Case cases[] = {
        {"five of 168 in 1,000 bytes", 8, 160, 1000, 5, 168},
        {"161 bytes take 172", 4, 161, 176, 1, 172},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emu.clear_commands();
        emu.set_record_frames(c.frames, c.payload);
        std::vector<std::uint8_t> buf(c.buffer, 0xEE);
        ASSERT_EQ(VAPI_StartRecording(1, 0, kG711, 1, 0, buf.data(), c.buffer, nullptr, nullptr), 0);
        for (std::size_t f = 0; f < c.stored; ++f) {
            const std::size_t at = f * c.stored_size;
            // The stored header gives the rounded payload length, 164 for a payload of 161.
            EXPECT_EQ(bytes::get_le16(buf, at + 6), c.stored_size - 8) << f;
            for (std::size_t i = 0; i < c.payload; ++i)
                ASSERT_EQ(buf[at + 8 + i], static_cast<std::uint8_t>(f * 31 + i)) << f << " " << i;
        }
        EXPECT_EQ(buf[c.stored * c.stored_size], 0xEE);  // nothing past the stored frames
        const auto log = emu.commands();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0].function_code, 0x9404);
        // The emulator offers more frames than fit, yet the full buffer causes only one stop.
        EXPECT_EQ(modes(log), (std::vector<std::uint8_t>{1, 0}));
        EXPECT_EQ(DMGR_GetConnection(1)->recordings_started, 0u);
    }
}

TEST_F(Speech, PlayingSendsEachFrameInSegmentsThenStops) {
    ASSERT_NE(connect(1, 2), nullptr);
    const std::vector<std::uint8_t> buf = frames(1, 500);
    ASSERT_EQ(VAPI_StartPlaying(1, 0, kG711, 1, 0, buf.data(), static_cast<std::uint32_t>(buf.size()), nullptr), 0);
    const auto log = emu.commands();
    std::vector<std::uint16_t> sent;
    std::vector<std::uint8_t> played;
    for (const auto& c : log) {
        if (c.function_code != 0x9402 && c.function_code != 0x9403) continue;
        sent.push_back(c.function_code);
        // The first segment has 4 more bytes ahead of its data than the later ones.
        const std::size_t header = sent.size() == 1 ? 12 : 8;
        const auto bytes = carried(c, header);
        played.insert(played.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(sent, (std::vector<std::uint16_t>{0x9402, 0x9402, 0x9403}));
    // Mode command, three segments, stop; the segments are therefore entries 1 to 3.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1].length, 252);
    EXPECT_EQ(log[2].length, 252);
    // The segments carry 240, 244 and 24 bytes, together 508: the 8-byte frame header and its 500
    // bytes of payload.
    EXPECT_EQ(log[3].length, 8 + 24);
    played.resize(508);
    EXPECT_EQ(played, buf);
    EXPECT_EQ(modes(log), (std::vector<std::uint8_t>{2, 0}));
}

TEST_F(Speech, ADurationThatRunsOutDuringAPlaySendsOneStop) {
    ASSERT_NE(connect(1, 2), nullptr);
    sim::DspBehaviour slow;
    slow.delay = 150ms;
    emu.set_behaviour(0x9402, slow);
    // Each 488-byte frame goes out as 240 + 244 + 4 bytes, so two slow 0x9402 answers, 300 ms, per
    // frame and 6 s for all 20.
    const std::vector<std::uint8_t> buf = frames(20, 480);  // some 6 s of answers
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(VAPI_StartPlaying(1, 0, kG711, 1, 1, buf.data(), static_cast<std::uint32_t>(buf.size()), nullptr), 0);
    // The limit lies between the duration of 1 and the 6 s a full play would take, so passing it
    // shows that the play was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    const auto log = emu.commands();
    EXPECT_EQ(modes(log), (std::vector<std::uint8_t>{2, 0}));
    std::size_t eofs = 0;
    for (const auto& c : log) eofs += c.function_code == 0x9403;
    // Each finished frame sends one 0x9403; fewer than 20 means that not every frame was played.
    EXPECT_LT(eofs, 20u);
    EXPECT_EQ(VAPI_StopPlaying(1), -68033);  // the duration's stop was the play's one stop
}

TEST_F(Speech, ConversionCollectsTheConvertedFramesAndEndsOnTheLastInputAnswer) {
    ASSERT_NE(connect(1, 2), nullptr);
    const std::vector<std::uint8_t> in = frames(2, 300);
    std::vector<std::uint8_t> out(1000, 0xEE);
    ASSERT_EQ(VAPI_ConvertHostSpeechData(1, in.data(), static_cast<std::uint32_t>(in.size()), 5, out.data(),
                                         static_cast<std::uint32_t>(out.size()), 9, nullptr),
              0);
    // Stored as a recording stores: 300 is a multiple of 4, so each frame as it was.
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
    // The two frames take 2 x 308 = 616 bytes, and the byte behind them must be untouched.
    EXPECT_EQ(out[in.size()], 0xEE);
    const auto log = emu.commands();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].function_code, 0x9400);
    EXPECT_EQ(log[0].words[1], 0x0502);  // play mode, input coding
    EXPECT_EQ(log[0].words[2], 0x0900);  // no source types, output coding
    std::vector<std::uint16_t> sent;
    for (const auto& c : log) sent.push_back(c.function_code);
    // Each 308-byte frame needs two segments, 240 + 68 bytes. No second 0x9400 follows, unlike a
    // play, which stops with mode 0.
    EXPECT_EQ(sent, (std::vector<std::uint16_t>{0x9400, 0x9402, 0x9403, 0x9402, 0x9403}));
}

TEST_F(Speech, EntryPointRefusals) {
    ASSERT_NE(connect(1, 2), nullptr);
    std::uint8_t buf[64] = {};
    struct Case {
        const char* name;
        int got;
        int want;
    };
    // The calls run in row order while the table is being built, before any result is checked.
    // Codec 3 is in range but missing on this device, so it tests a different check from codec 32.
    const Case cases[] = {
        {"stop without a recording", VAPI_StopRecording(1), -68032},
        {"stop without a play", VAPI_StopPlaying(1), -68033},
        {"no buffer and no handler", VAPI_StartRecording(1, 0, kG711, 1, 0, nullptr, 0, nullptr, nullptr),
         vapi::kStatusInvalidParam},
        {"media host 2", VAPI_StartPlaying(1, 2, kG711, 1, 0, buf, 64, nullptr), vapi::kStatusInvalidParam},
        {"source type 4", VAPI_StartPlaying(1, 0, kG711, 4, 0, buf, 64, nullptr), vapi::kStatusInvalidParam},
        {"codec 32", VAPI_StartPlaying(1, 0, 32, 1, 0, buf, 64, nullptr), vapi::kStatusInvalidParam},
        {"codec the device lacks", VAPI_StartPlaying(1, 0, 3, 1, 0, buf, 64, nullptr), vapi::kStatusInvalidParam},
        {"no connection", VAPI_StartPlaying(9, 0, kG711, 1, 0, buf, 64, nullptr), vapi::kStatusInvalidConnection},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_TRUE(emu.commands().empty());
    // A refused start must not count as a running play, or a later stop would find one to end.
    EXPECT_EQ(DMGR_GetConnection(1)->plays_started, 0u);
}

}  // namespace

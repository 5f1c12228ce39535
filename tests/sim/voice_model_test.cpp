#include "dsp/voice_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <vector>

#include "platform/bytes.h"

namespace {

using namespace std::chrono_literals;
using sim::ChannelMode;
using sim::VoiceChannel;
using Time = VoiceChannel::Time;

const Time t0 = Time{} + 1000s;

// The board's speech commands as the feeder writes them, command bytes from byte 6 on.
struct Speech {
    std::uint16_t function_code;
    std::uint8_t length;
    std::vector<std::uint8_t> from6;
};

// A frame of n ≤ 232 bytes in one end-of-frame command (a zero pair after an odd-sized one).
Speech end_of_frame(const std::vector<std::uint8_t>& samples, std::uint32_t total = 0) {
    std::vector<std::uint8_t> b(14, 0);
    bytes::put_le32(b, 6, total);
    bytes::put_le16(b, 10, 1);
    bytes::put_le16(b, 12, static_cast<std::uint16_t>(samples.size()));
    b.insert(b.end(), samples.begin(), samples.end());
    if (samples.size() % 4) b.insert(b.end(), {0, 0});
    return {sim::kSpeechEnd, static_cast<std::uint8_t>(samples.size() + 20), b};
}

// A 240-byte frame: a data command with the first 232 bytes, then the short rest command.
std::vector<Speech> split_frame(const std::vector<std::uint8_t>& samples) {
    std::vector<std::uint8_t> data(14, 0);
    bytes::put_le16(data, 10, 1);
    bytes::put_le16(data, 12, 240);
    data.insert(data.end(), samples.begin(), samples.begin() + 232);
    std::vector<std::uint8_t> rest(2, 0);
    rest.insert(rest.end(), samples.begin() + 232, samples.end());
    return {{sim::kSpeechData, 252, data}, {sim::kSpeechEnd, 16, rest}};
}

std::vector<std::uint8_t> ramp(std::size_t n, std::uint8_t from) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

class Voice : public ::testing::Test {
protected:
    Time send(const Speech& s, Time now) { return ch.take_speech(s.function_code, s.length, s.from6, p, now); }
    void play(Time now) { ch.enter(ChannelMode::kPlay, false, p, now); }
    std::uint64_t gaps() const { return ch.stats().gaps; }
    VoiceChannel::Playout p;  // 8,000 bytes/s, 480 bytes
    VoiceChannel ch;
};

// Frames sent back to back: three fit the empty buffer, each later one waits 20 ms more.
TEST_F(Voice, FramesAreAnsweredAsTheBufferDrains) {
    play(t0);
    const Time want[] = {t0, t0, t0, t0 + 20ms, t0 + 40ms, t0 + 60ms};
    for (const Time w : want) EXPECT_EQ(send(end_of_frame(ramp(160, 0)), t0), w);
    // A frame larger than the whole buffer waits until it has run empty.
    p.buffer = 100;
    EXPECT_EQ(send(end_of_frame(ramp(160, 0)), t0), t0 + 120ms);
    // Off: at once.
    p.rate = 0;
    EXPECT_EQ(send(end_of_frame(ramp(160, 0)), t0), t0);
    EXPECT_EQ(ch.stats().frames, 8u);
}

// As a feeder sends: the next frame comes 10 ms after each answer. The buffer never runs dry.
TEST_F(Voice, AFeederPacedByTheAnswersPlaysWithoutGaps) {
    play(t0);
    Time now = t0 + 150ms;
    for (int i = 0; i < 500; ++i) now = send(end_of_frame(ramp(160, 0)), now) + 10ms;
    ch.advance(p, now - 10ms);
    EXPECT_EQ(gaps(), 0u);
    const auto s = ch.stats();
    EXPECT_EQ(s.frames, 500u);
    EXPECT_EQ(s.bytes, 500u * 160);
    EXPECT_EQ(s.interval_p50_ms, 20.0);
    EXPECT_EQ(s.interval_p99_ms, 20.0);
    EXPECT_EQ(s.interval_max_ms, 20.0);
}

// Every gap scenario from one play: a buffer that runs dry mid-play counts once per empty
// spell, whether seen by the timer or by the next frame; the pre-roll before the first frame
// and the buffer running dry after the play left play mode do not count.
TEST_F(Voice, GapsCountEmptySpellsWithinAPlayOnly) {
    play(t0);
    EXPECT_EQ(ch.next_deadline(p), std::nullopt);  // no frame yet: the pre-roll is no gap
    ch.advance(p, t0 + 150ms);
    EXPECT_EQ(gaps(), 0u);

    const Time start = t0 + 150ms;
    send(end_of_frame(ramp(160, 0)), start);
    send(end_of_frame(ramp(160, 0)), start);
    EXPECT_EQ(ch.next_deadline(p), start + 40ms);
    ch.advance(p, start + 39ms);
    EXPECT_EQ(gaps(), 0u);
    ch.advance(p, start + 40ms);  // the frames stopped: the timer counts it
    EXPECT_EQ(gaps(), 1u);
    EXPECT_EQ(ch.next_deadline(p), std::nullopt);
    ch.advance(p, start + 90ms);
    EXPECT_EQ(gaps(), 1u);  // the same empty spell

    send(end_of_frame(ramp(160, 0)), start + 100ms);  // it plays again
    EXPECT_EQ(gaps(), 1u);
    send(end_of_frame(ramp(160, 0)), start + 150ms);  // late: seen by the frame, not the timer
    EXPECT_EQ(gaps(), 2u);

    send(end_of_frame(ramp(160, 0)), start + 160ms);
    ch.enter(ChannelMode::kVoiceOverPacket, false, p, start + 170ms);  // the play ends before it runs dry
    EXPECT_EQ(ch.next_deadline(p), std::nullopt);
    ch.advance(p, start + 1s);
    EXPECT_EQ(gaps(), 2u);

    // A frame outside play mode starts no play, so nothing there counts either.
    send(end_of_frame(ramp(160, 0)), start + 2s);
    ch.advance(p, start + 3s);
    EXPECT_EQ(gaps(), 2u);

    // A play whose frames carry nothing runs dry at once.
    play(start + 4s);
    send(end_of_frame({}), start + 4s);
    ch.advance(p, start + 4s);
    EXPECT_EQ(gaps(), 3u);
}

// What is played is the speech bytes of every frame in order: whole frames, an odd-sized one
// (without its zero pair), a split 240-byte frame, a frame of a headerless play (no bytes),
// and a size word larger than the command carries.
TEST_F(Voice, StoresTheSpeechBytesOfEveryFrameInOrder) {
    p.rate = 0;
    std::vector<std::uint8_t> want;
    const auto a = ramp(160, 1), b = ramp(37, 100), c = ramp(240, 3);
    send(end_of_frame(a), t0);
    send(end_of_frame(b), t0);
    for (const auto& s : split_frame(c)) send(s, t0);
    send(end_of_frame({}), t0);
    Speech lying = end_of_frame(ramp(8, 50));
    bytes::put_le16(lying.from6, 12, 200);
    send(lying, t0);
    for (const auto* v : {&a, &b, &c}) want.insert(want.end(), v->begin(), v->end());
    const auto eight = ramp(8, 50);
    want.insert(want.end(), eight.begin(), eight.end());
    EXPECT_EQ(ch.played(), want);
    EXPECT_EQ(ch.stats().frames, 5u);
    EXPECT_EQ(ch.stats().bytes, want.size());
    // A short end-of-frame command with no data command before it plays nothing.
    send(split_frame(c)[1], t0);
    EXPECT_EQ(ch.played().size(), want.size());
    ch.clear_played();
    EXPECT_TRUE(ch.played().empty());
    EXPECT_EQ(ch.stats().bytes, want.size());  // the figures stay
    p.keep = false;  // counted, not stored
    send(end_of_frame(a), t0);
    EXPECT_TRUE(ch.played().empty());
    EXPECT_EQ(ch.stats().bytes, want.size() + 160);
}

// A split frame is paced part by part: the data command waits for room for its 232 bytes,
// the rest command for its 8.
TEST_F(Voice, ASplitFrameIsPacedByItsParts) {
    play(t0);
    const auto parts = split_frame(ramp(240, 0));
    const Time want[] = {t0, t0, t0, t0, t0 + 29ms, t0 + 30ms};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(send(parts[i % 2], t0), want[i]) << i;
    EXPECT_EQ(ch.stats().frames, 3u);
    EXPECT_EQ(ch.played().size(), 720u);
}

// The source goes out a frame every 20 ms from entering record mode, from byte 0 at each
// entry, with its byte position; leaving record mode or running out ends it.
TEST_F(Voice, TheRecordSourceSendsOnlyInRecordMode) {
    ch.set_record_source(ramp(400, 0), 160, p, t0);
    EXPECT_TRUE(ch.advance(p, t0 + 1s).empty());
    EXPECT_EQ(ch.next_deadline(p), std::nullopt);

    const Time rec = t0 + 2s;
    ch.enter(ChannelMode::kRecord, false, p, rec);
    EXPECT_TRUE(ch.advance(p, rec + 19ms).empty());
    auto frames = ch.advance(p, rec + 20ms);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, ramp(160, 0));
    EXPECT_EQ(frames[0].position, 0u);
    ch.enter(ChannelMode::kRecord, false, p, rec + 30ms);  // still recording: no restart
    frames = ch.advance(p, rec + 60ms);                    // a late wake sends what fell due
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, ramp(160, 160));
    EXPECT_EQ(frames[1].payload, ramp(80, 64));  // 320..399
    EXPECT_EQ(frames[1].position, 320u);
    EXPECT_EQ(ch.next_deadline(p), std::nullopt);  // used up

    ch.enter(ChannelMode::kVoiceOverPacket, false, p, rec + 1s);
    ch.enter(ChannelMode::kRecord, false, p, rec + 2s);
    frames = ch.advance(p, rec + 2s + 20ms);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].position, 0u);  // a new recording starts from the beginning
    ch.enter(ChannelMode::kIdle, std::nullopt, p, rec + 2s + 30ms);
    EXPECT_TRUE(ch.advance(p, rec + 5s).empty());

    // Set while recording: it starts at once.
    ch.enter(ChannelMode::kRecord, false, p, rec + 6s);
    ch.set_record_source(ramp(10, 7), 160, p, rec + 6s);
    frames = ch.advance(p, rec + 6s + 20ms);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, ramp(10, 7));
}

// Whatever the board's commands claim (lengths, size words, commands cut short), the channel
// keeps no more than the bytes the commands carry and its answer times never go backwards.
TEST(VoiceCommands, ArbitraryCommandsStayWithinWhatTheyCarry) {
    std::uint32_t seed = 12345;
    const auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    VoiceChannel ch;
    VoiceChannel::Playout p;
    Time now = t0;
    std::size_t carried = 0;
    for (int i = 0; i < 20000; ++i) {
        std::vector<std::uint8_t> from6(next() % 260);
        for (auto& b : from6) b = static_cast<std::uint8_t>(next());
        const std::uint16_t fc = next() % 2 ? sim::kSpeechEnd : sim::kSpeechData;
        const auto length = static_cast<std::uint8_t>(next());
        if (next() % 50 == 0) ch.enter(static_cast<ChannelMode>(next() % 4), std::nullopt, p, now);
        std::optional<bool> mu;
        (void)sim::mode_of_command(2, 0, next() % 2 ? sim::kChannelModeCommand : sim::kVoiceEnableCommand, from6, &mu);
        const Time answer = ch.take_speech(fc, length, from6, p, now);
        ASSERT_GE(answer, now);
        carried += from6.size();
        ASSERT_LE(ch.played().size(), carried);
        ch.advance(p, now);
        now += std::chrono::microseconds(next() % 30000);
    }
}

TEST(ModeCommands, DirectionAndLawComeFromTheFifoWord) {
    struct Case {
        const char* name;
        std::uint8_t cls, type;
        std::uint16_t fc;
        std::vector<std::uint16_t> words;
        std::optional<ChannelMode> mode;
        std::optional<bool> mu_law;
    };
    const Case cases[] = {
        {"play, A-law", 2, 0, 0x9400, {0, 0x502, 0x510}, ChannelMode::kPlay, false},
        {"play, mu-law", 2, 0, 0x9400, {0, 0x402, 0x410}, ChannelMode::kPlay, true},
        {"record, mu-law", 2, 0, 0x9400, {0, 0x401, 0x401}, ChannelMode::kRecord, true},
        {"voice over packet, A-law", 2, 0, 0x9400, {0, 0x500, 0x510}, ChannelMode::kVoiceOverPacket, false},
        {"idle", 2, 0, 0x8000, {0, 0}, ChannelMode::kIdle, std::nullopt},
        {"voice enable changes no mode", 2, 0, 0x8000, {0, 1, 0x880}, std::nullopt, std::nullopt},
        {"unknown direction", 2, 0, 0x9400, {0, 0x507, 0x510}, std::nullopt, false},
        {"a device command", 6, 0, 0x9400, {0, 0x502, 0x510}, std::nullopt, std::nullopt},
        {"an indication", 2, 5, 0x9400, {0, 0x502, 0x510}, std::nullopt, std::nullopt},
        {"too short", 2, 0, 0x9400, {0}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> from6(2 * c.words.size());
        for (std::size_t i = 0; i < c.words.size(); ++i) bytes::put_le16(from6, 2 * i, c.words[i]);
        std::optional<bool> mu;
        EXPECT_EQ(sim::mode_of_command(c.cls, c.type, c.fc, from6, &mu), c.mode);
        EXPECT_EQ(mu, c.mu_law);
    }
}

TEST(Intervals, PercentilesReadTheBins) {
    sim::IntervalHistogram h;
    EXPECT_EQ(h.percentile_ms(0.5), 0);
    for (int i = 0; i < 98; ++i) h.add(20ms);
    h.add(35ms);
    h.add(3s);  // beyond the last bin: read as the largest seen
    EXPECT_EQ(h.count(), 100u);
    EXPECT_EQ(h.percentile_ms(0.5), 20.0);
    EXPECT_EQ(h.percentile_ms(0.99), 35.0);
    EXPECT_EQ(h.percentile_ms(1.0), 3000.0);
    EXPECT_EQ(h.max_ms(), 3000.0);
}

}  // namespace

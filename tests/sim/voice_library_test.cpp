// The emulator's voice path met through the real voice-processor library, with the speech and
// mode commands laid out as the board's stored rows lay them out: what a feeder sends is what
// the channel played, and what the emulator records reaches the record hook as the board's
// record writer reads it (size at command bytes 18-19, speech from byte 20).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/bytes.h"
#include "vapi/vapi_board.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kConnection = 3;
constexpr std::uint16_t kDspChannel = 5;

class VoiceThroughTheLibrary : public test::VapiBoard {
protected:
    int send(test::Row& row) { return VAPI_PassThru(kConnection, 0, &row.msg, nullptr, nullptr, nullptr); }
    int mode(std::uint16_t fifo4, std::uint16_t fifo5) {
        test::Row row(2, 0, 0x9400, 14);
        bytes::put_le16(row.data, 8, fifo4);
        bytes::put_le16(row.data, 10, fifo5);
        return send(row);
    }
};

std::vector<std::uint8_t> samples(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13);
    return v;
}

TEST_F(VoiceThroughTheLibrary, AFeedersFramesAreWhatTheChannelPlays) {
    ASSERT_NE(connect(kConnection, kDspChannel), nullptr);
    ASSERT_EQ(mode(0x402, 0x410), 0);  // play, mu-law
    EXPECT_EQ(emu.channel_mode(kDspChannel), sim::ChannelMode::kPlay);
    EXPECT_EQ(emu.played_mu_law(kDspChannel), std::optional<bool>(true));
    std::vector<std::uint8_t> want;
    for (std::uint32_t seq = 0; seq < 8; ++seq) {
        const auto s = samples(160, seq);
        test::Row eof(2, 0, 0x9403, 180);
        bytes::put_le32(eof.data, 12, seq * 160);
        bytes::put_le16(eof.data, 16, 1);
        bytes::put_le16(eof.data, 18, 160);
        std::copy(s.begin(), s.end(), eof.data.begin() + 20);
        ASSERT_EQ(send(eof), 0) << seq;
        want.insert(want.end(), s.begin(), s.end());
    }
    // A 240-byte frame: the data command with 232 bytes, then the rest at bytes 8-15.
    const auto big = samples(240, 99);
    test::Row dat(2, 0, 0x9402, 252);
    bytes::put_le16(dat.data, 16, 1);
    bytes::put_le16(dat.data, 18, 240);
    std::copy(big.begin(), big.begin() + 232, dat.data.begin() + 20);
    ASSERT_EQ(send(dat), 0);
    test::Row rest(2, 0, 0x9403, 16);
    std::copy(big.begin() + 232, big.end(), rest.data.begin() + 8);
    ASSERT_EQ(send(rest), 0);
    want.insert(want.end(), big.begin(), big.end());

    EXPECT_EQ(emu.played(kDspChannel), want);
    const auto stats = emu.playout_stats(kDspChannel);
    EXPECT_EQ(stats.frames, 9u);
    EXPECT_EQ(stats.bytes, want.size());
    ASSERT_EQ(mode(0x400, 0x410), 0);
    EXPECT_EQ(emu.channel_mode(kDspChannel), sim::ChannelMode::kVoiceOverPacket);
}

TEST_F(VoiceThroughTheLibrary, RecordedSpeechReachesTheRecordHook) {
    ASSERT_NE(connect(kConnection, kDspChannel), nullptr);
    const auto source = samples(3 * 160 + 16, 7);
    emu.set_record_source(kDspChannel, source);
    ASSERT_EQ(mode(0x501, 0x501), 0);  // record, A-law
    ASSERT_TRUE(hooks.wait([](const test::HookLog& h) { return h.speech.size() >= 4; }));
    ASSERT_EQ(mode(0x500, 0x510), 0);
    std::vector<std::uint8_t> heard;
    for (const auto& [conn, cmd] : hooks.speech) {
        EXPECT_EQ(conn, kConnection);
        ASSERT_GE(cmd.size(), 20u);
        const std::size_t n = bytes::get_le16(cmd, 18);
        ASSERT_LE(20 + n, cmd.size());
        EXPECT_EQ(bytes::get_le32(cmd, 12), heard.size());  // the frame's position
        heard.insert(heard.end(), cmd.begin() + 20, cmd.begin() + 20 + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(heard, source);
    EXPECT_EQ(emu.record_frames_sent(kDspChannel), 4u);
}

}  // namespace

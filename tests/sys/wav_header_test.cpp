/*
 * Checks the 58-byte WAV header for G.711 audio, once as whole byte images and once field by
 * field. One function picks the law from a nation code, the other is told it directly; both are
 * held to the same A-law image.
 */
#include "sys/wav_header.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

// The header for 100 A-law bytes, written out by hand from the layout.
const std::array<std::uint8_t, 58> kGolden100ALaw = {
    'R', 'I', 'F', 'F', 150, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
    18, 0, 0, 0, 6, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0,
    1, 0, 8, 0, 0, 0, 'f', 'a', 'c', 't', 4, 0, 0, 0, 100, 0,
    0, 0, 'd', 'a', 't', 'a', 100, 0, 0, 0};

TEST(VoiceWavHeader, GoldenBytesFor100ALawBytes) {
    std::array<std::uint8_t, 58> out{};
    // 0x0052 gives A-law, tag 6. The RIFF size is 100 + 50 = 150.
    make_voice_wav_header(out, 100, 0x0052);
    EXPECT_EQ(out, kGolden100ALaw);
}

TEST(VoiceWavHeader, FormatTagFollowsTheNationAndLengthsSpanAllFourBytes) {
    struct Case {
        const char* name;
        std::uint16_t nation;
        std::uint32_t length;
        std::uint8_t tag;
    };
    const Case cases[] = {
        {"0x1FFF is mu-law", 0x1FFF, 24000, 7},
        {"0x1FFE is A-law", 0x1FFE, 24000, 6},
        {"0 is A-law", 0, 0, 6},
        {"a length past 16 bits", 0x1FFF, 0x01020304, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The filler shows up any checked byte left unwritten, and the extra 12 bytes leave room
        // to notice an overrun.
        std::vector<std::uint8_t> out(70, 0xEE);
        make_voice_wav_header(out, c.length, c.nation);
        EXPECT_EQ(out[20], c.tag);
        EXPECT_EQ(out[21], 0);
        // The RIFF size leaves out its own first 8 bytes: 58 - 8 = 50. For 24000 it is 24050, or
        // 0x5DF2, stored as F2 5D 00 00.
        const std::uint32_t riff = c.length + 50;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(out[4 + i], static_cast<std::uint8_t>(riff >> (8 * i)));
            // The sample count in "fact" equals the byte count in "data", since G.711 uses one
            // byte per sample.
            EXPECT_EQ(out[46 + i], static_cast<std::uint8_t>(c.length >> (8 * i)));
            EXPECT_EQ(out[54 + i], static_cast<std::uint8_t>(c.length >> (8 * i)));
        }
        EXPECT_EQ(out[58], 0xEE) << "nothing is written past the header";
    }
}

// The law named directly, as the DSP emulator writes its playout files.
TEST(VoiceWavHeader, G711HeaderTakesTheLawItIsGiven) {
    // 160 bytes are 0xA0, and 160 + 50 = 210 is the 0xD2 in the RIFF size.
    const std::vector<std::uint8_t> mu = {
        'R', 'I', 'F', 'F', 0xD2, 0x00, 0x00, 0x00, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 0x12, 0x00, 0x00, 0x00,
        0x07, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00,
        'f', 'a', 'c', 't', 0x04, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x00, 0x00, 'd', 'a', 't', 'a', 0xA0, 0x00, 0x00, 0x00};
    std::vector<std::uint8_t> out(kVoiceWavHeaderSize);
    make_g711_wav_header(out, 160, true);
    EXPECT_EQ(out, mu);
    std::vector<std::uint8_t> alaw(kGolden100ALaw.begin(), kGolden100ALaw.end());
    // out still holds the mu-law header, so each byte that differs must be overwritten.
    make_g711_wav_header(out, 100, false);
    EXPECT_EQ(out, alaw);
}

}  // namespace

/*
 * Fills in a mono 8 kHz G.711 WAV header at fixed offsets; the nation form just picks the law and
 * passes on to the other.
 */
#include "sys/wav_header.h"

#include <cstring>

#include "platform/bytes.h"

namespace {

constexpr std::uint16_t kMuLawNation = 0x1FFF;
constexpr std::uint16_t kFormatMuLaw = 7;
constexpr std::uint16_t kFormatALaw = 6;

void put_tag(std::span<std::uint8_t> b, std::size_t at, const char* tag) { std::memcpy(&b[at], tag, 4); }

}  // namespace

void make_voice_wav_header(std::span<std::uint8_t> out, std::uint32_t data_length, std::uint16_t nation) {
    make_g711_wav_header(out, data_length, nation == kMuLawNation);
}

void make_g711_wav_header(std::span<std::uint8_t> out, std::uint32_t data_length, bool mu_law) {
    std::span<std::uint8_t> b = out.first(kVoiceWavHeaderSize);
    put_tag(b, 0, "RIFF");
    // Counts everything after the first 8 bytes: 58 - 8 = 50 of header plus the audio, so 8000
    // audio bytes give 8050.
    bytes::put_le32(b, 4, data_length + 50);
    put_tag(b, 8, "WAVE");
    put_tag(b, 12, "fmt ");
    bytes::put_le32(b, 16, 18);
    bytes::put_le16(b, 20, mu_law ? kFormatMuLaw : kFormatALaw);
    bytes::put_le16(b, 22, 1);
    bytes::put_le32(b, 24, 8000);
    bytes::put_le32(b, 28, 8000);
    bytes::put_le16(b, 32, 1);
    bytes::put_le16(b, 34, 8);
    bytes::put_le16(b, 36, 0);
    put_tag(b, 38, "fact");
    bytes::put_le32(b, 42, 4);
    // G.711 uses one byte per sample, so the sample count equals the byte count.
    bytes::put_le32(b, 46, data_length);
    put_tag(b, 50, "data");
    bytes::put_le32(b, 54, data_length);
}

// Prompts and greetings in and out of the voice store: a prompt set or a greeting set as a
// simple pack, a single prompt or greeting as a WAV file, and the export of a greeting set as a
// pack for download. Paths are board paths. Results: 1 success, 0 failure, 4 a WAV file of
// another layout; the export also 2 (no greeting) and 3 (no room in the web root).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace web {

// The WAV header every single voice file carries; the audio starts behind it.
inline constexpr int kWavDataOffset = 58;
inline constexpr std::uint16_t kWavFormatALaw = 6;
inline constexpr std::uint16_t kWavFormatMuLaw = 7;

struct WavFormat {
    std::uint16_t format = 0;  // 6 A-law, 7 mu-law
    std::uint32_t data_length = 0;
};
// The format and data length of a header whose checked fields hold the accepted values;
// nullopt otherwise (also for fewer than 58 bytes).
std::optional<WavFormat> read_wav_header(std::span<const std::uint8_t> header);

// Copies pass through the importers in blocks of at most this size.
inline constexpr int kVoiceCopyBlock = 16384;
// The prompt pack's version entry, always copied with this many bytes.
inline constexpr std::uint32_t kPromptVersionCopy = 200;
inline constexpr std::size_t kPromptPackNameMax = 255;
inline constexpr std::size_t kGreetingPackNameMax = 99;
// Greeting numbers the export looks for.
inline constexpr int kExportGreetingsMax = 100;

enum class VoicePack { kPromptSet, kGreetingSet };
// Walks the whole pack as its importer would take it: every entry holds a plain name (not
// empty, no "/", no NUL, not "." or "..", within the importer's limit) and lies within the
// file. True when the import can only fail on a read or write error.
bool voice_pack_sound(const char* path, VoicePack kind);

}  // namespace web

// The data offset (58) when the file's header has the accepted layout, the format and the
// data length then stored; -1 otherwise. Reads from the start of the file.
int GetDataPoint(int fd, std::uint32_t* dataLength, std::uint16_t* format);
// One prompt (upload number 11 to 13) or one greeting (41 to 43) from a WAV file.
int VSF_IndPptMsgProcess(int number, const char* name, const char* path);
int VSF_IndSgMsgProcess(int number, const char* name, const char* path);
// A prompt-set pack (set 1 to 3) and a greeting-set pack (upload number 31 to 33); both
// remove the pack once opened.
int VSFPromptProcess(int set, const char* packPath);
int VSF_SystemGreetingUpProcess(int number, const char* packPath);
// Builds /home/http/<name> from the greetings of set 1 to 3 for "SGTYPE1.rom" to "SGTYPE3.rom".
int VSF_SystemGreetingDlProcess(const char* name);
// Reads and discards up to length bytes of the file; 0.
int PrcoessThirdparty(const char* path, int length);

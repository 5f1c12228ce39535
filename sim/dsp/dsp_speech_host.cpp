// Speech between the host and a channel through the speech-data commands: a channel the host
// puts into record mode (channel mode 1) sends recorded frames, each one SYNCEOF event whose
// command holds three zero words, the frame's 8-byte header (payload length at its bytes
// 6-7) and the payload.
#include <algorithm>

#include "dsp/dsp_emulator.h"
#include "platform/bytes.h"
#include "platform/dsp_socket.h"

namespace sim {
namespace {

constexpr std::uint16_t kChannelMode = 0x9400;
constexpr std::uint16_t kSyncEof = 0x9403;
constexpr std::uint8_t kModeRecord = 1;
constexpr std::size_t kFrameStart = 20;  // command offset of the frame's payload
constexpr std::size_t kMaxCommand = 254;

std::vector<std::uint8_t> recorded_frame(std::size_t payload, std::size_t number) {
    const std::size_t length = std::min(kFrameStart + payload, kMaxCommand);
    std::vector<std::uint8_t> b(platform::kDspBufferSize, 0);
    b[1] = static_cast<std::uint8_t>(length);
    b[2] = 2;
    b[3] = 3;
    bytes::put_le16(b, 4, kSyncEof);
    bytes::put_le16(b, 6, static_cast<std::uint16_t>((((length + 3) & ~std::size_t{3}) - 6) / 2));
    // Command offset n sits at buffer offset n + 2.
    bytes::put_le16(b, 18 + 2, static_cast<std::uint16_t>(length - kFrameStart));
    for (std::size_t i = 0; i + kFrameStart < length; ++i)
        b[kFrameStart + 2 + i] = static_cast<std::uint8_t>(number * 31 + i);
    return b;
}

}  // namespace

void DspEmulator::set_record_frames(std::size_t frames, std::size_t payload) {
    std::lock_guard<std::mutex> hold(mu_);
    record_frames_ = frames;
    record_payload_ = payload;
}

void DspEmulator::record_mode_locked(const std::vector<DspCommand>& cmds, const std::array<std::uint8_t, 24>& addr,
                                     std::chrono::steady_clock::time_point after) {
    const DspCommand& c = cmds.front();
    if (c.function_code != kChannelMode || c.cmd_class != 2 || c.words.size() < 2 ||
        (c.words[1] & 0xFF) != kModeRecord)
        return;
    for (std::size_t n = 0; n < record_frames_; ++n) {
        std::vector<std::uint8_t> record(platform::kDspMaxRecord);
        record.resize(platform::encode_dsp_record(addr, recorded_frame(record_payload_, n), record));
        pending_.push_back({after + std::chrono::milliseconds(2 * (n + 1)), record});
    }
}

}  // namespace sim

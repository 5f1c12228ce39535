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

namespace {

constexpr std::uint16_t kSyncDat = 0x9402;
constexpr std::uint8_t kModePlay = 2;
constexpr std::size_t kFirstSegmentAt = 12;  // a frame's first segment carries it from here
constexpr std::size_t kLaterSegmentAt = 8;

// The byte at a command offset of a decoded command (its words start at offset 6).
std::uint8_t command_byte(const DspCommand& c, std::size_t offset) {
    const std::size_t w = (offset - 6) / 2;
    return w < c.words.size() ? static_cast<std::uint8_t>(c.words[w] >> (8 * ((offset - 6) % 2))) : 0;
}

// One speech event of frame bytes from a command offset on.
std::vector<std::uint8_t> speech_event(std::uint16_t fc, std::size_t at, const std::uint8_t* bytes_, std::size_t n) {
    const std::size_t length = at + n;
    std::vector<std::uint8_t> b(platform::kDspBufferSize, 0);
    b[1] = static_cast<std::uint8_t>(length);
    b[2] = 2;
    b[3] = 3;
    bytes::put_le16(b, 4, fc);
    bytes::put_le16(b, 6, static_cast<std::uint16_t>((((length + 3) & ~std::size_t{3}) - 6) / 2));
    std::copy_n(bytes_, n, b.begin() + static_cast<std::ptrdiff_t>(at + 2));
    return b;
}

}  // namespace

void DspEmulator::record_mode_locked(const std::vector<DspCommand>& cmds, const std::array<std::uint8_t, 24>& addr,
                                     std::chrono::steady_clock::time_point after) {
    const DspCommand& c = cmds.front();
    const std::uint16_t channel = bytes::get_le16(addr, 22);
    if (c.cmd_class == 2 && c.type == 0 && (c.function_code == kSyncDat || c.function_code == kSyncEof)) {
        const auto it = converting_.find(channel);
        if (it == converting_.end()) return;
        std::vector<std::uint8_t>& frame = it->second;
        for (std::size_t o = frame.empty() ? kFirstSegmentAt : kLaterSegmentAt; o < c.length; ++o)
            frame.push_back(command_byte(c, o));
        if (c.function_code != kSyncEof) return;
        // The frame back, in segments as the DSP sends them, before the answer to its end.
        std::size_t done = 0;
        while (done < frame.size()) {
            const std::size_t at = done == 0 ? kFirstSegmentAt : kLaterSegmentAt;
            const std::size_t chunk = std::min(frame.size() - done, kMaxCommand - at);
            const bool last = done + chunk >= frame.size();
            std::vector<std::uint8_t> record(platform::kDspMaxRecord);
            record.resize(platform::encode_dsp_record(
                addr, speech_event(last ? kSyncEof : kSyncDat, at, frame.data() + done, chunk), record));
            send_locked(record);
            done += chunk;
        }
        frame.clear();
        return;
    }
    if (c.function_code != kChannelMode || c.cmd_class != 2 || c.words.size() < 3) return;
    const std::uint8_t mode = c.words[1] & 0xFF;
    const std::uint8_t play_source = (c.words[2] >> 4) & 0x0F;
    if (mode == kModePlay && play_source == 0) converting_[channel].clear();
    else converting_.erase(channel);
    if (mode != kModeRecord) return;
    for (std::size_t n = 0; n < record_frames_; ++n) {
        std::vector<std::uint8_t> record(platform::kDspMaxRecord);
        record.resize(platform::encode_dsp_record(addr, recorded_frame(record_payload_, n), record));
        pending_.push_back({after + std::chrono::milliseconds(2 * (n + 1)), record});
    }
}

}  // namespace sim

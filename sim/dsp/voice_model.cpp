#include "dsp/voice_model.h"

#include <algorithm>
#include <cmath>

#include "platform/bytes.h"

namespace sim {
namespace {

// Command bytes of a speech frame, counted from command byte 6 (where from6 starts).
constexpr std::size_t kFrameSizeAt = 18 - 6;   // the frame header's size word
constexpr std::size_t kSamplesAt = 20 - 6;     // the speech bytes behind the frame header
constexpr std::size_t kRestAt = 8 - 6;         // the rest of a split frame
constexpr std::uint8_t kFrameHeaderEnd = 20;   // a command of this length carries a frame header
constexpr std::uint8_t kRestStart = 8;

}  // namespace

void IntervalHistogram::add(std::chrono::nanoseconds interval) {
    const std::int64_t ns = std::max<std::int64_t>(0, interval.count());
    if (bins_.empty()) bins_.assign(kBins, 0);
    ++bins_[std::min<std::size_t>(kBins - 1, static_cast<std::size_t>(ns / kBinNs))];
    ++count_;
    max_ms_ = std::max(max_ms_, static_cast<double>(ns) / 1e6);
}

// The lower edge of the bin that holds the q-th interval (exact for whole tenths of a ms).
double IntervalHistogram::percentile_ms(double q) const {
    if (count_ == 0) return 0;
    const auto rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_))));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i + 1 < kBins; ++i) {
        seen += bins_[i];
        if (seen >= rank) return static_cast<double>(i * kBinNs) / 1e6;
    }
    return max_ms_;
}

std::chrono::nanoseconds VoiceChannel::duration_of(std::size_t bytes, std::size_t rate) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(bytes * 1'000'000'000ULL / rate));
}

void VoiceChannel::note_empty(const Playout& p, Time now) {
    if (p.rate > 0 && playing_ && !empty_counted_ && now >= drain_end_) {
        ++gaps_;
        empty_counted_ = true;
    }
}

void VoiceChannel::enter(ChannelMode mode, std::optional<bool> mu_law, const Playout& p, Time now) {
    note_empty(p, now);
    if (mu_law) mu_law_ = mu_law;
    // A mode change ends what the channel was playing: the buffer is dropped, and a play
    // (again) in progress starts with its first frame.
    playing_ = false;
    empty_counted_ = false;
    drain_end_ = now;
    fragment_left_ = 0;
    last_frame_.reset();
    if (mode != ChannelMode::kRecord) {
        record_active_ = false;
    } else if (mode_ != ChannelMode::kRecord) {
        start_source(p, now);
    }
    mode_ = mode;
}

void VoiceChannel::reset(const Playout& p, Time now) { enter(ChannelMode::kIdle, std::nullopt, p, now); }

void VoiceChannel::start_source(const Playout& p, Time now) {
    source_pos_ = 0;
    record_active_ = !source_.empty();
    // The DSP has a frame to send once it has heard a frame's worth.
    next_record_ = now + duration_of(source_frame_, p.rate ? p.rate : kPlayoutRate);
}

void VoiceChannel::set_record_source(std::vector<std::uint8_t> bytes, std::size_t frame_bytes, const Playout& p,
                                     Time now) {
    source_ = std::move(bytes);
    source_frame_ = frame_bytes ? frame_bytes : kRecordFrameBytes;
    record_sent_ = 0;
    record_active_ = false;
    if (mode_ == ChannelMode::kRecord) start_source(p, now);
}

void VoiceChannel::admit(std::span<const std::uint8_t> samples, bool ends_frame, const Playout& p, Time now,
                         Time* answer) {
    if (mode_ == ChannelMode::kPlay && !playing_) {
        playing_ = true;
        empty_counted_ = false;
    } else {
        note_empty(p, now);
    }
    if (p.keep) played_.insert(played_.end(), samples.begin(), samples.end());
    bytes_ += samples.size();
    if (p.rate > 0) {
        const std::size_t n = samples.size();
        // It fits once the buffer holds no more than its room less the frame; a frame larger
        // than the whole buffer waits for it to run empty.
        const Time fits = n <= p.buffer ? drain_end_ - duration_of(p.buffer - n, p.rate) : drain_end_;
        const Time accept = std::max(now, fits);
        drain_end_ = std::max(accept, drain_end_) + duration_of(n, p.rate);
        *answer = std::max(*answer, accept);
        if (n > 0) empty_counted_ = false;
    }
    if (ends_frame) {
        ++frames_;
        if (last_frame_) intervals_.add(now - *last_frame_);
        last_frame_ = now;
    }
}

VoiceChannel::Time VoiceChannel::take_speech(std::uint16_t function_code, std::uint8_t length,
                                             std::span<const std::uint8_t> from6, const Playout& p, Time now) {
    Time answer = now;
    const auto carried = [&](std::size_t at, std::size_t end) {
        return end > at + 6 && from6.size() > at ? std::min(end - 6 - at, from6.size() - at) : std::size_t{0};
    };
    if (length >= kFrameHeaderEnd && from6.size() >= kSamplesAt) {
        const std::size_t size = bytes::get_le16(from6, kFrameSizeAt);
        const std::size_t n = std::min(size, carried(kSamplesAt, length));
        const bool end = function_code == kSpeechEnd;
        fragment_left_ = end ? 0 : size - n;
        admit(from6.subspan(kSamplesAt, n), end, p, now, &answer);
    } else if (function_code == kSpeechEnd) {
        // The short end-of-frame command: the rest of a frame the data command began.
        const std::size_t n = length > kRestStart ? std::min(fragment_left_, carried(kRestAt, length)) : 0;
        fragment_left_ = 0;
        admit(from6.subspan(kRestAt < from6.size() ? kRestAt : from6.size(), n), true, p, now, &answer);
    }
    return answer;
}

std::optional<VoiceChannel::Time> VoiceChannel::next_deadline(const Playout& p) const {
    std::optional<Time> due;
    if (p.rate > 0 && playing_ && !empty_counted_) due = drain_end_;
    if (record_active_) due = due ? std::min(*due, next_record_) : next_record_;
    return due;
}

std::vector<VoiceChannel::RecordFrame> VoiceChannel::advance(const Playout& p, Time now) {
    note_empty(p, now);
    std::vector<RecordFrame> out;
    // Absolute deadlines: a late wake sends every frame that fell due, the pace does not drift.
    while (record_active_ && next_record_ <= now) {
        const std::size_t n = std::min(source_frame_, source_.size() - source_pos_);
        out.push_back({std::vector<std::uint8_t>(source_.begin() + static_cast<std::ptrdiff_t>(source_pos_),
                                                 source_.begin() + static_cast<std::ptrdiff_t>(source_pos_ + n)),
                       static_cast<std::uint32_t>(source_pos_)});
        source_pos_ += n;
        next_record_ += duration_of(source_frame_, p.rate ? p.rate : kPlayoutRate);
        if (source_pos_ >= source_.size()) record_active_ = false;
    }
    return out;
}

PlayoutStats VoiceChannel::stats() const {
    PlayoutStats s;
    s.frames = frames_;
    s.bytes = bytes_;
    s.gaps = gaps_;
    s.interval_p50_ms = intervals_.percentile_ms(0.5);
    s.interval_p99_ms = intervals_.percentile_ms(0.99);
    s.interval_max_ms = intervals_.max_ms();
    return s;
}

std::optional<ChannelMode> mode_of_command(std::uint8_t cmd_class, std::uint8_t type, std::uint16_t function_code,
                                           std::span<const std::uint8_t> from6, std::optional<bool>* mu_law) {
    if (cmd_class != 2 || type != 0 || from6.size() < 4) return std::nullopt;
    const std::uint16_t word2 = bytes::get_le16(from6, 2);  // command bytes 8-9
    if (function_code == kVoiceEnableCommand) {
        if (word2 == 0) return ChannelMode::kIdle;
        return std::nullopt;
    }
    if (function_code != kChannelModeCommand) return std::nullopt;
    // FIFO 4 word: the law in the high byte (4 mu-law, 5 A-law), the direction in the low.
    if (mu_law) {
        const unsigned law = word2 >> 8;
        if (law == 4) *mu_law = true;
        else if (law == 5) *mu_law = false;
    }
    switch (word2 & 0xFF) {
        case 0: return ChannelMode::kVoiceOverPacket;
        case 1: return ChannelMode::kRecord;
        case 2: return ChannelMode::kPlay;
        default: return std::nullopt;
    }
}

}  // namespace sim

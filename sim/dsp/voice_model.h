// The DSP's voice path for one channel, as the board sees it: the channel's mode (from the
// mode commands), a playout buffer that takes the speech frames the board sends and drains at
// a fixed byte rate, the store of everything played, and a recorded-speech source that goes
// out frame by frame while the channel records. Pure state: every call takes the time, the
// caller does the I/O and holds the lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim {

// A 20 ms frame of 8 kHz G.711 every 20 ms, with room for three frames.
inline constexpr std::size_t kPlayoutRate = 8000;    // bytes per second
inline constexpr std::size_t kPlayoutBuffer = 480;   // bytes
inline constexpr std::size_t kRecordFrameBytes = 160;

inline constexpr std::uint16_t kChannelModeCommand = 0x9400;
inline constexpr std::uint16_t kVoiceEnableCommand = 0x8000;
inline constexpr std::uint16_t kSpeechData = 0x9402;
inline constexpr std::uint16_t kSpeechEnd = 0x9403;

enum class ChannelMode { kIdle, kVoiceOverPacket, kPlay, kRecord };

struct PlayoutStats {
    std::uint64_t frames = 0, bytes = 0, gaps = 0;
    double interval_p50_ms = 0, interval_p99_ms = 0, interval_max_ms = 0;
};

// Frame arrival intervals in 0.1 ms bins up to 2 s (longer ones share the last bin, whose
// percentile reads as the largest seen): fixed memory however long a play runs.
class IntervalHistogram {
public:
    void add(std::chrono::nanoseconds interval);
    std::uint64_t count() const { return count_; }
    double percentile_ms(double q) const;  // q in (0, 1]; 0 when empty
    double max_ms() const { return max_ms_; }

private:
    static constexpr std::size_t kBins = 20000;
    static constexpr std::int64_t kBinNs = 100'000;
    std::vector<std::uint32_t> bins_;
    std::uint64_t count_ = 0;
    double max_ms_ = 0;
};

class VoiceChannel {
public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;

    struct Playout {
        std::size_t rate = kPlayoutRate;  // bytes per second; 0: frames are taken at once, no buffer
        std::size_t buffer = kPlayoutBuffer;
        bool keep = true;  // store what is played
    };
    // One recorded frame due to the board: its bytes and its byte position in the recording.
    struct RecordFrame {
        std::vector<std::uint8_t> payload;
        std::uint32_t position = 0;
    };

    // A mode command: mu_law is the law its words state, when they state one.
    void enter(ChannelMode mode, std::optional<bool> mu_law, const Playout& p, Time now);
    // The DSP restarted: idle, buffer empty; the store, the figures and the source stay.
    void reset(const Playout& p, Time now);

    // One speech command the board sent (function 0x9402 or 0x9403, its length byte and the
    // command bytes from byte 6 on). Returns when the DSP answers it: now, or when its
    // bytes fit the buffer.
    Time take_speech(std::uint16_t function_code, std::uint8_t length, std::span<const std::uint8_t> from6,
                     const Playout& p, Time now);

    // The next time advance() has something to do.
    std::optional<Time> next_deadline(const Playout& p) const;
    // Counts a buffer that ran empty by now and returns the recorded frames due by now.
    std::vector<RecordFrame> advance(const Playout& p, Time now);

    // Replaces the source (from its start) and its count of frames sent; in record mode it
    // starts at once.
    void set_record_source(std::vector<std::uint8_t> bytes, std::size_t frame_bytes, const Playout& p, Time now);
    void note_record_frame_sent() { ++record_sent_; }

    ChannelMode mode() const { return mode_; }
    std::optional<bool> mu_law() const { return mu_law_; }
    const std::vector<std::uint8_t>& played() const { return played_; }
    void clear_played() { played_.clear(); }
    PlayoutStats stats() const;
    std::uint64_t record_frames_sent() const { return record_sent_; }
    bool recording_source_active() const { return record_active_; }

private:
    void note_empty(const Playout& p, Time now);
    void start_source(const Playout& p, Time now);
    void admit(std::span<const std::uint8_t> samples, bool ends_frame, const Playout& p, Time now, Time* answer);
    static std::chrono::nanoseconds duration_of(std::size_t bytes, std::size_t rate);

    ChannelMode mode_ = ChannelMode::kIdle;
    std::optional<bool> mu_law_;
    std::vector<std::uint8_t> played_;
    Time drain_end_{};           // when the buffer runs empty with what it has taken
    bool playing_ = false;       // a play is in progress: a frame came since play mode began
    bool empty_counted_ = false; // the current empty spell is counted already
    std::size_t fragment_left_ = 0;
    std::optional<Time> last_frame_;
    std::uint64_t frames_ = 0, bytes_ = 0, gaps_ = 0;
    IntervalHistogram intervals_;

    std::vector<std::uint8_t> source_;
    std::size_t source_frame_ = kRecordFrameBytes;
    std::size_t source_pos_ = 0;
    bool record_active_ = false;
    Time next_record_{};
    std::uint64_t record_sent_ = 0;
};

// The mode a command puts a channel in (class 2 request: 0x9400 by the direction in the low
// byte of its FIFO 4 word, 0x8000 with word 2 = 0 is idle), or none; mu_law from the high byte.
std::optional<ChannelMode> mode_of_command(std::uint8_t cmd_class, std::uint8_t type, std::uint16_t function_code,
                                           std::span<const std::uint8_t> from6, std::optional<bool>* mu_law);


}  // namespace sim

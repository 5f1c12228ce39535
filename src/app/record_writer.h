// The record writer and the library hooks: received speech of a recording channel gathered
// into 2,048-byte blocks and written to its file (on the DSP receive thread), the answers to
// the feeders' speech commands, the DSP's memory alarm, the record mode of a channel and the
// record thread that stops a recording whose drive has filled.
#pragma once

#include <atomic>
#include <cstdint>

struct GtlMsg;

namespace app {

inline constexpr std::uint64_t kRecordDriveFullKb = 2048;  // at or below: the recording stops
inline constexpr unsigned kRecordThreadStepMs = 10;
inline constexpr unsigned kAckFailPauseMs = 100;
inline constexpr std::size_t kSpeechAt = 20;  // speech bytes of a received frame

// Ends the record thread and joins it (tests and shutdown); RecordThreadStart may follow.
void record_thread_stop();

}  // namespace app

// The record thread runs while this is non-zero.
extern std::atomic<std::uint8_t> gbRecordMsg;

// Library hooks (the DSP receive thread). None makes a blocking library call.
int app_mm_fcdRxHandle(std::uint32_t connection_id, GtlMsg* msg);
void app_mm_fcdHandleAck(std::uint32_t connection_id, int ok);
void app_mm_fcdMemFull();

// Appends one received frame to the channel's block; writes a full block to the file.
void write_msg_buf(int channel, std::uint32_t connection_id, const GtlMsg* msg);
// Voice enable, seq 0, flow control off, record mode.
void mm_set_channel_record(int channel);
void record_connect_voice(int channel);
// Creates the record thread: 0 on success.
int RecordThreadStart();

// The two resets of a voice channel record (VsfChan, app/voice_channel.h).
#pragma once

namespace vsf {
// The text a record's and a message header's preamble field hold when there is none.
inline constexpr char kNoPreamble[] = "empty";

// The record's file name (fname) is read by the USB backup and upload threads: it is written
// only here, under the channel's record_lock (path cut to the field), and read there by
// file_in_use. The main thread, its only writer, reads it as it likes.
void set_file_name(int channel, const char* path);
// True when a channel's record names path as its file; takes each record's lock in turn.
bool file_in_use(const char* path);
}  // namespace vsf

// Full reset of channel 0..7 (any other number does nothing): the play and record part as
// init_channel_flags, the connection id to -1, ind_word to 0x9403, created to 0; buf_len and
// buf_pos are left as they are. Once per channel at start-up.
void init_channel(int channel);
// Reset of the play and record part of channel 0..7: type, numbers, flags, state, frame
// parameters (pack and frame_size too: the next voice connect sets them again), texts,
// preamble "empty", reserved bytes 0xFF, buf_len and buf_pos 0, the speech frame to silence.
// Does not close the file (callers close it first) and does not touch buf, the connection id,
// ind_word or created. Takes the channel's record_lock.
void init_channel_flags(int channel);

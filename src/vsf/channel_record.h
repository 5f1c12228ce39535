// The two resets of a voice channel record (VsfChan, app/voice_channel.h), under the names the
// engine knows them by; the channel's owner in app/voice_channel.h does the work, and its file
// name and in-use question serve the engine and the delivery threads under these names too.
#pragma once

#include "app/voice_channel.h"

namespace vsf {
// The text a record's and a message header's preamble field hold when there is none.
using app::kNoPreamble;
// The record's file name (fname), read by the USB backup and upload threads (file_in_use).
using app::file_in_use;
using app::set_file_name;
}  // namespace vsf

// Full reset of channel 0..7 (app::reset_channel_fully; any other number does nothing).
void init_channel(int channel);
// Reset of the play and record part of channel 0..7 (app::reset_channel). Does not close the
// file: callers close it first.
void init_channel_flags(int channel);

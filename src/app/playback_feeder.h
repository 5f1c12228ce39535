// The playback feeders: one thread per playing channel that streams the channel's file into
// its DSP channel as speech frames, one frame per step, a step every 10 ms after a 150 ms
// pre-roll, paced by the blocking send of each frame; and the main loop's reaper.
//
// Ending a play: only the channel's own feeder ends a play (kolb_end_play, event 164) — at
// the end of the file list, when the link navigation cannot open the next file, or at its
// next step after the DSP's memory alarm asked for the end. Every other path that stops a
// play clears tx_flag and joins the feeder (mm_fcdTX_reset) before it closes the file.
#pragma once

#include <cstdint>

namespace app {

inline constexpr int kFeederPriority = 3;
inline constexpr unsigned kFeederStepMs = 10;
inline constexpr int kPreRollRounds = 15;
inline constexpr std::uint16_t kMaxEofSamples = 232;  // larger frames go as data + rest
inline constexpr std::uint16_t kDataFrameSize = 240;
inline constexpr std::uint16_t kRestSamples = 8;

// The feeder of the channel has ended and waits to be joined (tests).
bool feeder_finished(int channel);

}  // namespace app

// Prepares the channel and starts its feeder: 0, or 255 when the thread could not be made.
int set_channel_playback(int channel);
// Creates the channel's feeder thread: 0 or 255.
int mm_fcdTX_Init(int channel);
// One feeder step: 1 while the play goes on, 0 at its end.
int mm_fcdTX(int channel);
int send_synceof_data(int channel, int size);
int send_synceof_frag_data(int channel, int size);
// Waits for the channel's feeder to end (the caller cleared tx_flag) and forgets it. 1.
// Never called by a feeder for its own channel.
int mm_fcdTX_reset(int channel);
// Main loop, once a tick: joins the feeders that have ended; never waits for a running one.
void check_fcdTxRx_reset();

// Hands the voice-mail engine's functions to the application core's voice paths (feeders,
// record thread, voice disconnect): the board's main calls this once at start-up.
#pragma once

namespace vsf {
void install_voice_engine();
// Every channel record to its start state (start-up).
void reset_channel_records();
}  // namespace vsf

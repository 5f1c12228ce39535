// The board's voice channels (one per DSP channel and TDM port): every per-channel table of the
// application core and the voice-mail engine is this long.
#pragma once

namespace app {

inline constexpr int kChannels = 8;

}  // namespace app

#include "app/voice_channel.h"

VsfChan vsf_chan[app::kChannels];
HostSpeechFrame gHostSpeechFrame[app::kChannels];

namespace app {
namespace {
VoiceEngineHooks g_hooks;
}  // namespace

void install_voice_engine_hooks(const VoiceEngineHooks& h) { g_hooks = h; }
const VoiceEngineHooks& voice_engine_hooks() { return g_hooks; }

bool valid_voice_channel(int channel) { return channel >= 0 && channel < kChannels; }

}  // namespace app

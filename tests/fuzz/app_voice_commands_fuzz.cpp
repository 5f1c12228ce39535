// The application core's voice-path commands as the dispatcher hands them on: the RTP band
// command 73 (its element searches) and the time-slot command 97, from the code byte on (exact
// size, so a read past it is caught). Input: channel and assignments so far, then the command. Kinds 2 and 3 of
// command 97 are a voice connect and disconnect, which need the DSP: only their kind is read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "app/app_state.h"
#include "app/voice_connect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int channel = static_cast<int>(data[0] % 10) - 1;
    const std::vector<std::uint8_t> command(data + 1, data + size);
    const int declared = command.size() >= 3 ? command[1] << 8 | command[2] : 0;
    const int length = std::min<int>(declared, static_cast<int>(command.size()) - 3);
    cmd_dev_rtp_band(channel, command, length);
    const std::uint8_t kind = command.size() > 3 ? command[3] : 0;
    if (kind != 2 && kind != 3) {
        g_maxTdmAssgin = data[0] / 10 % 9;  // assignments so far: the last port's is reachable
        FXS_Cmd_Ptt_Attrubute_process(channel, command, length);
    }
    return 0;
}

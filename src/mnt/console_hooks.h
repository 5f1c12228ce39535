// What the console's commands reach in parts of the board that sit beside the application
// core (the DSP pass-through and trace glue, the voice path, the prompt command, the upload
// client). The board's main installs them; a member left null keeps the default named beside it.
#pragma once

#include <atomic>
#include <cstdint>

namespace mnt {

struct ConsoleBoardHooks {
    // The voice-processor library's log threshold for every module. Default: the library's
    // UT_SetDebugLevel.
    void (*set_dbgmode)(int module, int level) = nullptr;
    // The DSP gain words the connection gain commands carry. Default: the application core's
    // g_usTxGain and g_usRxGain.
    std::atomic<std::int16_t>* tx_gain = nullptr;
    std::atomic<std::int16_t>* rx_gain = nullptr;
    // The upload client's trace switch. Default: a switch of the console's own.
    std::atomic<std::uint8_t>* upload_trace = nullptr;
    // The voice test's calls: a timeslot-attribute command and a prompt command for a channel.
    // Default: that step is left out.
    void (*ptt_attribute)(int channel, const std::uint8_t* command, int length) = nullptr;
    void (*prompt_command)(int channel, const std::uint8_t* command, int length) = nullptr;
};
void install_console_board_hooks(const ConsoleBoardHooks& hooks);
const ConsoleBoardHooks& console_board_hooks();

}  // namespace mnt

// Switches the console sets that nothing else in the board owns.
extern std::atomic<std::uint8_t> g_MultiCmd;

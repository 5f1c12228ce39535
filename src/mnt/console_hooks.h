// What the console's commands reach through the board's main: the upload client's trace switch
// (delivery, which the console does not link) and the voice test's two calls. The board's main
// installs them; a member left null keeps the default named beside it.
#pragma once

#include <atomic>
#include <cstdint>

namespace mnt {

struct ConsoleBoardHooks {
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

// What the console's commands reach through the board's main: the upload client's trace switch,
// in delivery, which the console does not link. The board's main installs it; a member left
// null keeps the default named beside it.
#pragma once

#include <atomic>
#include <cstdint>

namespace mnt {

struct ConsoleBoardHooks {
    // The upload client's trace switch. Default: a switch of the console's own.
    std::atomic<std::uint8_t>* upload_trace = nullptr;
};
void install_console_board_hooks(const ConsoleBoardHooks& hooks);
const ConsoleBoardHooks& console_board_hooks();

}  // namespace mnt

// Switches the console sets that nothing else in the board owns.
extern std::atomic<std::uint8_t> g_MultiCmd;

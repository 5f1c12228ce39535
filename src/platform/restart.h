// The board's reboot: journal the cause, sync, and end the process with the restart status.
// The supervisor (scripts/run, the system-test fixture) starts the board again.
#pragma once

#include <string_view>

namespace platform {

inline constexpr int kRestartStatus = 75;

[[noreturn]] void restart(std::string_view cause);

// sync(): flushes the board's own files (those under the board root) and journals it.
void sync_board_files();

}  // namespace platform

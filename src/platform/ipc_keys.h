// System V keys of the board, offset per board root so two boards (or two tests) on one
// host never share a queue. Every key the board code uses goes through ipc_key().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace platform {

// Board key -> host key. The offset comes from VMBOARD_IPC_BASE when set, else from the
// board root's path; the result is never IPC_PRIVATE. Each key handed out is also recorded
// in <root>/sim/ipc_keys so purge_board_queues() can remove the board's queues.
key_t ipc_key(std::uint32_t board_key);

// Sets the offset base explicitly (tests that want a private key space).
void set_ipc_key_base(std::uint32_t base);

// Removes every System V queue this root's board has created (simulated power cycle).
// Returns the number removed.
int purge_board_queues();

}  // namespace platform

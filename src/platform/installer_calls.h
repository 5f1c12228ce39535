// What the image installer asks of the system besides files: device nodes and the shell
// script an image may carry. Neither is performed on this machine; both are journaled so
// tests and operators see exactly what a real board would have done.
#pragma once

#include <string_view>

namespace platform {

enum class DeviceNodeKind { block, character };

// mknod(path, kind | mode, device): journaled ("mknod": board path, kind, mode, device
// number), never performed. 0.
int make_device_node(std::string_view board_path, DeviceNodeKind kind, unsigned mode, unsigned device);

// "sh PATH" of a script delivered inside an image: journaled ("shell_script": board path,
// size and an FNV-1a 64 hash of its bytes, as 16 hex digits), never run. 0, or -1 when the
// file cannot be read.
int run_shell_script(std::string_view board_path);

}  // namespace platform

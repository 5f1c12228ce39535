/*
 * Stands in for two installer actions by journaling them: a device node is recorded as asked,
 * while a script is read through and recorded by size and hash.
 */
#include "platform/installer_calls.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/journal.h"
#include "platform/root.h"

namespace platform {

int make_device_node(std::string_view board_path, DeviceNodeKind kind, unsigned mode, unsigned device) {
    journal("mknod", {{"path", board_path},
                      {"kind", kind == DeviceNodeKind::block ? "block" : "character"},
                      {"mode", mode},
                      {"device", device}});
    return 0;
}

int run_shell_script(std::string_view board_path) {
    std::ifstream in(map_path(board_path), std::ios::binary);
    if (!in) return -1;
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    std::int64_t size = 0;
    char buf[4096];
    // The last read usually fails for being short yet still delivers bytes, hence the gcount test:
    // 5000 bytes arrive as 4096 and then 904. An empty file is journaled with size 0.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) {
            hash = (hash ^ static_cast<unsigned char>(buf[i])) * 0x100000001b3ULL;
        }
        size += in.gcount();
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    journal("shell_script", {{"path", board_path}, {"size", size}, {"fnv1a64", std::string(hex)}});
    return 0;
}

}  // namespace platform

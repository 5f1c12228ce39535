/*
 * Turns a board path into the host path it reaches, or an empty string when inside_root rejects
 * it.
 */
#include "platform/root_links.h"

#include <filesystem>

#include "platform/root.h"

namespace platform {

std::string resolve_in_root(std::string_view board_path) {
    const std::filesystem::path host = map_path(board_path);
    if (!inside_root(host)) return "";
    return real_path(host).string();
}

}  // namespace platform

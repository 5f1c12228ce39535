// Following links under the board root. map_path is lexical: a link inside the root can still
// lead out of it. Work that must not leave the root resolves its path here first.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The host path a board path really reaches: map_path's, with every link on the way followed
// as the kernel would; empty when that leads out of the root (or the links loop). Parts that
// do not exist are taken as written.
std::string resolve_in_root(std::string_view board_path);

}  // namespace platform

#include "platform/root_links.h"

#include <deque>
#include <filesystem>
#include <vector>

#include "platform/root.h"

namespace platform {

std::string resolve_in_root(std::string_view board_path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path real_root = fs::canonical(root(), ec);
    if (ec) return "";
    std::deque<fs::path> todo;
    for (const auto& part : fs::path(map_path(board_path)).lexically_relative(root())) todo.push_back(part);
    fs::path at = real_root;
    constexpr int kMaxLinks = 40;  // the kernel's own limit
    for (int links = 0; !todo.empty();) {
        const fs::path part = todo.front();
        todo.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            at = at.parent_path();
            continue;
        }
        const fs::path next = at / part;
        if (!fs::is_symlink(fs::symlink_status(next, ec))) {
            at = next;
            continue;
        }
        if (++links > kMaxLinks) return "";
        const fs::path target = fs::read_symlink(next, ec);
        if (ec) return "";
        // An absolute link starts again from the host's "/", a relative one from its directory.
        if (target.is_absolute()) at = target.root_path();
        const fs::path rest = target.relative_path();
        todo.insert(todo.begin(), rest.begin(), rest.end());
    }
    const fs::path rel = at.lexically_relative(real_root);
    if (rel.empty() || *rel.begin() == "..") return "";
    return at.string();
}

}  // namespace platform

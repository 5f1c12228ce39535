/*
 * Holds the one root directory of the process and turns board paths into host paths below it.
 * map_path works on text alone; real_path and inside_root ask the file system where links lead.
 * set_root has to run before paths are mapped, and before other threads read the root, because
 * root() returns a reference that outlasts its lock.
 */
#include "platform/root.h"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform {
namespace {

std::mutex g_root_mutex;
std::filesystem::path g_root;

}  // namespace

bool set_root(const std::filesystem::path& dir) {
    if (dir.empty()) return false;
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(dir, ec).lexically_normal();
    // Normalising first catches a root written another way: "/tmp/.." becomes "/" and is refused.
    if (ec || abs == abs.root_path()) return false;
    std::string s = abs.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    std::lock_guard lock(g_root_mutex);
    g_root = s;
    return true;
}

bool root_from_env() {
    const char* env = std::getenv("VMBOARD_ROOT");
    return env != nullptr && *env != '\0' && set_root(env);
}

bool has_root() {
    std::lock_guard lock(g_root_mutex);
    return !g_root.empty();
}

const std::filesystem::path& root() {
    std::lock_guard lock(g_root_mutex);
    return g_root;
}

// For "/home/../../etc//x", home is pushed and popped, the second ".." finds nothing to pop, the
// empty part is skipped, and the result is the root plus "/etc/x".
std::string map_path(std::string_view board_path) {
    // Resolve "." and ".." against the board's own "/" before joining, so the result
    // always stays inside the root.
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= board_path.size()) {
        std::size_t j = board_path.find('/', i);
        if (j == std::string_view::npos) j = board_path.size();
        std::string_view part = board_path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = root().string();
    for (auto p : parts) {
        out += '/';
        out += p;
    }
    if (parts.empty()) out += '/';
    return out;
}

std::string sim_path(std::string_view name) {
    return map_path(std::string("/sim/") + std::string(name));
}

namespace fs = std::filesystem;

fs::path real_path(fs::path p) {
    std::error_code ec;
    p = p.lexically_normal();
    // Each hop resolves the parent, then follows the last component by hand, so a dangling link
    // still yields its target. A link loop uses up the 40 hops and gives an empty path.
    for (int hops = 0; hops < 40; ++hops) {
        if (p.filename().empty()) p = p.parent_path();
        const fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
        if (ec) return {};
        p = parent / p.filename();
        if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
        const fs::path target = fs::read_symlink(p, ec);
        if (ec) return {};
        p = (target.is_absolute() ? target : parent / target).lexically_normal();
    }
    return {};
}

bool inside_root(const fs::path& p) {
    std::error_code ec;
    const fs::path real_root = fs::canonical(root(), ec);
    const fs::path real = real_path(p);
    if (ec || real.empty()) return false;
    // Compared by path component: with the root /srv/board, /srv/board2 gives "../board2" and is
    // outside, though a string prefix test would accept it.
    const fs::path rel = real.lexically_relative(real_root);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace platform

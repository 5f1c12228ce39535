#include "mnt/console_files.h"

#include <fcntl.h>
#include <fnmatch.h>

#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/console_secrets.h"
#include "platform/root.h"
#include "platform/root_links.h"

namespace mnt {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSimulation = "/sim";
constexpr const char* kUsbMount = "/mnt/usb";

bool within(const fs::path& p, const fs::path& dir) {
    const fs::path rel = p.lexically_relative(dir);
    return !rel.empty() && *rel.begin() != "..";
}

// The refused host paths, resolved as the files are reached: the secrets file and /sim.
std::vector<fs::path> refused_paths() {
    std::vector<fs::path> v;
    for (const char* p : {platform::kConsoleSecretsBoardPath, kSimulation}) {
        const std::string host = platform::resolve_in_root(p);
        if (!host.empty()) v.emplace_back(host);
    }
    return v;
}

// The mounted stick's own directory, when it is mounted (its mount point leads elsewhere).
fs::path usb_stick() {
    const std::string host = platform::resolve_in_root(kUsbMount);
    if (host.empty() || fs::path(host) == fs::path(platform::map_path(kUsbMount))) return {};
    return host;
}

bool lexically_in_simulation(std::string_view board_path) {
    const fs::path p = (fs::path("/") / fs::path(board_path)).lexically_normal();
    return within(p, kSimulation);
}

// Whether a resolved host path is, lies in or holds a refused one.
bool touches_refused(const fs::path& p) {
    const fs::path stick = usb_stick();
    for (const auto& r : refused_paths()) {
        if (!stick.empty() && within(p, stick)) continue;
        if (within(p, r) || within(r, p)) return true;
    }
    return false;
}

// A source with a pattern: its directory holds a refused path whose first name there the
// pattern matches, or the directory itself is refused.
bool pattern_touches_refused(const fs::path& dir, const std::string& pattern) {
    const fs::path stick = usb_stick();
    for (const auto& r : refused_paths()) {
        if (!stick.empty() && within(dir, stick)) continue;
        if (within(dir, r)) return true;
        const fs::path rel = r.lexically_relative(dir);
        if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") continue;
        if (::fnmatch(pattern.c_str(), rel.begin()->c_str(), FNM_PERIOD) == 0) return true;
    }
    return false;
}

bool side_allowed(const char* board_path) {
    if (board_path == nullptr) return true;
    if (lexically_in_simulation(board_path)) return false;
    const fs::path p(board_path);
    const std::string name = p.filename().string();
    if (name.find_first_of("*?") != std::string::npos) {
        const std::string dir = platform::resolve_in_root(p.parent_path().string());
        return !dir.empty() && !pattern_touches_refused(dir, name);
    }
    const std::string host = platform::resolve_in_root(board_path);
    return !host.empty() && !touches_refused(host);
}

}  // namespace

std::string console_file_path(const char* board_path) {
    if (board_path == nullptr || lexically_in_simulation(board_path)) return "";
    const std::string host = platform::resolve_in_root(board_path);
    if (host.empty()) return "";
    const fs::path stick = usb_stick();
    if (!stick.empty() && within(host, stick)) return host;
    for (const auto& r : refused_paths()) {
        if (within(host, r)) return "";
    }
    return host;
}

int console_open(const char* board_path, int flags) {
    const std::string host = console_file_path(board_path);
    if (host.empty()) return -1;
    // The path is resolved already: a link that appears in its place since is not followed.
    return ::open(host.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
}

bool console_shell_files_allowed(const char* src, const char* dst) { return side_allowed(src) && side_allowed(dst); }

}  // namespace mnt

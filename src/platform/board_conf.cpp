#include "platform/board_conf.h"

#include <cstdlib>

#include "platform/root.h"
#include "platform/sim_files.h"

namespace platform {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string board_conf(std::string_view key, std::string_view fallback) {
    if (!has_root()) return std::string(fallback);
    auto text = read_whole_file(sim_path("board.conf"));
    if (!text) return std::string(fallback);
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (trim(line.substr(0, eq)) == key) return std::string(trim(line.substr(eq + 1)));
    }
    return std::string(fallback);
}

long board_conf_int(std::string_view key, long fallback) {
    std::string v = board_conf(key, "");
    if (v.empty()) return fallback;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 0);
    return (end == v.c_str() || *end != '\0') ? fallback : n;
}

}  // namespace platform

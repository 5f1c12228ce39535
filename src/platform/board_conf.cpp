#include "platform/board_conf.h"

#include <cerrno>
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

std::optional<std::string> read_board_conf() {
    if (!has_root()) return std::nullopt;
    auto text = read_whole_file(sim_path("board.conf"), kBoardConfFileMax);
    if (text && text->size() > kBoardConfFileMax) {
        report_refused("board.conf", "longer than " + std::to_string(kBoardConfFileMax) +
                                         " bytes; every input takes its default");
        return std::nullopt;
    }
    return text;
}

}  // namespace

std::optional<std::string> board_conf_value(std::string_view text, std::string_view key) {
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (trim(line.substr(0, eq)) == key) return std::string(trim(line.substr(eq + 1)));
    }
    return std::nullopt;
}

std::optional<long> board_conf_parse_int(std::string_view value, long min, long max, std::string* reason) {
    const std::string v(value);
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v.c_str(), &end, 0);
    std::string why;
    if (v.empty() || end == v.c_str() || *end != '\0') {
        why = "\"" + v + "\" is not an integer";
    } else if (errno == ERANGE || n < min || n > max) {
        why = v + " lies outside " + std::to_string(min) + " .. " + std::to_string(max);
    } else {
        return n;
    }
    if (reason != nullptr) *reason = why;
    return std::nullopt;
}

std::string board_conf(std::string_view key, std::string_view fallback) {
    auto text = read_board_conf();
    if (!text) return std::string(fallback);
    auto value = board_conf_value(*text, key);
    return value ? *value : std::string(fallback);
}

long board_conf_int(std::string_view key, long fallback, long min, long max) {
    auto text = read_board_conf();
    if (!text) return fallback;
    auto value = board_conf_value(*text, key);
    if (!value) return fallback;
    std::string reason;
    if (auto n = board_conf_parse_int(*value, min, max, &reason)) return *n;
    report_refused("board.conf", std::string(key) + ": " + reason + "; it takes " + std::to_string(fallback));
    return fallback;
}

}  // namespace platform

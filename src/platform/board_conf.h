// <root>/sim/board.conf: the simulated board's fixed inputs, "key = value" lines.
//   board_type = 1        (0 auto-attendant, 1 voice-mail)
//   pld_version = 0x12
//   service_switch = 0
//   watchdog_timeout_ms = 10000
// The file is parsed once per content and looked up from then on; every lookup stats it, so a
// rewrite (in place or renamed over, within the same second too) is seen by the next lookup.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Longest board.conf the board reads; a longer one is refused whole.
inline constexpr std::size_t kBoardConfFileMax = 16384;

// The value of a key, or fallback when the file or the key is missing.
std::string board_conf(std::string_view key, std::string_view fallback);
// The value of an integer key (decimal, 0x hex or 0 octal) within min .. max. fallback when
// the file or the key is missing; a value that is no such integer is refused with a report.
long board_conf_int(std::string_view key, long fallback, long min, long max);

// The parsing rules over a file's text: the value on the first line of the key, nullopt when none.
std::optional<std::string> board_conf_value(std::string_view text, std::string_view key);
// An integer value within min .. max; nullopt, with the reason, otherwise.
std::optional<long> board_conf_parse_int(std::string_view value, long min, long max, std::string* reason = nullptr);

}  // namespace platform

// <root>/sim/board.conf: the simulated board's fixed inputs, "key = value" lines.
//   board_type = 1        (0 auto-attendant, 1 voice-mail)
//   pld_version = 0x12
//   service_switch = 0
//   watchdog_timeout_ms = 10000
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The value of a key, or fallback when the file or the key is missing.
std::string board_conf(std::string_view key, std::string_view fallback);
long board_conf_int(std::string_view key, long fallback);

}  // namespace platform

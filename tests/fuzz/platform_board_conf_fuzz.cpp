// board.conf as the simulated devices read it: any text, any key; an integer value is only
// ever given inside the bounds asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/board_conf.h"
#include "platform/watchdog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    struct Key {
        const char* name;
        long min, max;
    };
    const Key kKeys[] = {
        {"board_type", 0, 1},
        {"pld_version", 0, 0xFF},
        {"service_switch", 0, 0xFF},
        {"watchdog_timeout_ms", platform::kWatchdogMinTimeout.count(), platform::kWatchdogMaxTimeout.count()},
    };
    for (const auto& k : kKeys) {
        const auto value = platform::board_conf_value(text, k.name);
        if (!value) continue;
        if (value->find('\n') != std::string::npos) std::abort();
        if (auto n = platform::board_conf_parse_int(*value, k.min, k.max)) {
            if (*n < k.min || *n > k.max) std::abort();
        }
    }
    return 0;
}

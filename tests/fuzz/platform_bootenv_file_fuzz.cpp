// The boot environment's backing file as the device loads it: whatever the text, what is
// kept fits the environment sector and the request records, and writing it out and loading it
// again gives the same environment with nothing refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/bootenv_file.h"
#include "platform/bootenv_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = platform::parse_bootenv_file(text);
    if (platform::bootenv_stored_bytes(parsed.env.vars) > platform::kFlashSectorBytes) std::abort();
    for (const auto& [name, value] : parsed.env.vars) {
        if (name.empty() || name.size() >= platform::bootenv_record::kText) std::abort();
        if (value.size() >= platform::bootenv_record::kText) std::abort();
        if (name.find_first_of(std::string_view("=\n\0", 3)) != std::string::npos) std::abort();
        if (value.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) std::abort();
    }
    const auto again = platform::parse_bootenv_file(platform::format_bootenv_file(parsed.env));
    if (!again.refused.empty() || !(again.env == parsed.env)) std::abort();
    return 0;
}

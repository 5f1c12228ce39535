// The request records of the boot-environment device, shared by the device (platform/bootenv)
// and its callers (sys/boot_env): request numbers, the 516-byte variable record and the
// three-word flash-sector record, with the text helpers both sides read and write them by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace platform::bootenv_record {

inline constexpr unsigned long kGetVariable = 6;
inline constexpr unsigned long kSetVariable = 7;
inline constexpr unsigned long kSectorSize = 100;
inline constexpr unsigned long kEnvSector = 101;
inline constexpr unsigned long kReadFlash = 102;
inline constexpr unsigned long kWriteFlash = 103;

// Variable record (requests 6 and 7): index (signed, host order; -1 = by name), name, value.
inline constexpr std::size_t kIndex = 0;
inline constexpr std::size_t kName = 4;
inline constexpr std::size_t kValue = 260;
inline constexpr std::size_t kText = 256;  // each text area, terminator included
inline constexpr std::size_t kSize = 516;
static_assert(kName + kText == kValue && kValue + kText == kSize);

// Flash-sector record (requests 100 to 103): three 32-bit words in host order.
inline constexpr std::size_t kFlashAddress = 0;
inline constexpr std::size_t kFlashLength = 4;
inline constexpr std::size_t kFlashSize = 12;

// Writes s and its terminator into the text area at `at`; false, the area untouched, when s
// needs more than the area holds.
inline bool put_text(std::span<std::uint8_t> rec, std::size_t at, std::string_view s) {
    if (s.size() >= kText) return false;
    std::memcpy(rec.data() + at, s.data(), s.size());
    std::memset(rec.data() + at + s.size(), 0, kText - s.size());
    return true;
}

// The text area at `at` up to its terminator; nullopt when the area holds none.
inline std::optional<std::string_view> text(std::span<const std::uint8_t> rec, std::size_t at) {
    const void* end = std::memchr(rec.data() + at, 0, kText);
    if (end == nullptr) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(rec.data() + at),
                            static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - (rec.data() + at)));
}

}  // namespace platform::bootenv_record

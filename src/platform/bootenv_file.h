// <root>/sim/bootenv, the boot-environment device's backing file: "ident.<field>=<value>"
// lines for the identity records and "var.<name>=<value>" lines for the variables, in the
// device's order. It holds what the board's environment sector holds: each variable fits a
// request record, and the set, counted as the boot loader stores it (a 32-bit CRC, then
// "name=value" and a zero for each variable, then one more zero), fits the sector.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// The simulated flash: eight sectors, the environment's the third.
inline constexpr std::uint32_t kFlashSectorBytes = 0x20000;
inline constexpr std::uint32_t kFlashBytes = 8 * kFlashSectorBytes;
inline constexpr std::uint32_t kEnvSectorAddress = 2 * kFlashSectorBytes;
// Longest backing file read: a full sector of the shortest variables, in the file's text.
inline constexpr std::size_t kBootEnvFileMax = 2 * kFlashSectorBytes + 1024;

using BootEnvVariables = std::vector<std::pair<std::string, std::string>>;

struct BootEnvFile {
    std::uint32_t lan_address = 0, lan_router = 0, lan_netmask = 0, internal_address = 0, server_address = 0;
    std::array<std::uint8_t, 6> lan_mac{}, internal_mac{};
    BootEnvVariables vars;
    bool operator==(const BootEnvFile&) const = default;
};

// Bytes the variables take in the environment sector.
std::size_t bootenv_stored_bytes(const BootEnvVariables& vars);

// What a file's text gives, and one reason for each part of it that was refused: a line that
// is no identity field or variable, a variable that cannot be stored whole, and the variables
// beyond what the sector holds.
struct BootEnvParse {
    BootEnvFile env;
    std::vector<std::string> refused;
};
BootEnvParse parse_bootenv_file(std::string_view text);
std::string format_bootenv_file(const BootEnvFile& env);

// The file's forms of an address (host order, dotted) and of a MAC (colon-separated hex),
// which the device's journal records use too.
std::string format_bootenv_ip(std::uint32_t address);
std::string format_bootenv_mac(const std::array<std::uint8_t, 6>& mac);

}  // namespace platform

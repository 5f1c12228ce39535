// The command dispatcher: a table of 178 entries indexed by the command code. Entries of this
// folder call its handlers; entries of the folders above call what main installed
// (app/extensions.h). Around some handlers the table switches the watchdog off and on again
// or sets the channel's prompt bit afterwards.
#pragma once

#include <cstdint>
#include <span>

namespace app {

inline constexpr int kCommandCodes = 178;

// What the table holds for a code, for tests and the console.
enum class EntryKind { none, core, installable };
struct EntryInfo {
    EntryKind kind = EntryKind::none;
    const char* name = nullptr;
    bool watchdog_around = false;  // watchdog off before, on after
    bool prompt_bit_after = false;
    std::uint16_t min_payload = 0;  // shorter payloads are not handed on
};
EntryInfo command_entry(int code);

}  // namespace app

// message: the ZolanMsg from its first byte, cut to the usable payload; length: payload bytes.
void process_kolb_cmdevt(int channel, std::span<const std::uint8_t> message, std::uint16_t length);

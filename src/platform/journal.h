// The simulation's journal: <root>/sim/journal.jsonl, one JSON object a line, each with a
// monotonic stamp ("mono_us"), the boot number ("boot") and the event ("event").
// Tests read it to see what the board did to its (simulated) hardware.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

struct JournalField {
    std::string key;
    std::variant<std::int64_t, std::string, bool> value;

    JournalField(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
    JournalField(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
    JournalField(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
    JournalField(std::string k, bool v) : key(std::move(k)), value(v) {}
    template <typename I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
    JournalField(std::string k, I v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
};

// Appends one record; does nothing while no root is set. Thread-safe; each record is
// written with one write(2) so records of concurrent writers never interleave.
void journal(std::string_view event, std::initializer_list<JournalField> fields = {});

// Boot number of this process (0 until record_boot()).
std::uint32_t boot_number();
// Raises the persistent boot counter (<root>/sim/boot_count), journals "boot", returns it.
std::uint32_t record_boot();

// JSON string escaping, shared with whatever else writes JSON.
std::string json_escape(std::string_view s);

}  // namespace platform

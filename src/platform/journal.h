// The simulation's journal: <root>/sim/journal.jsonl, one JSON object a line, each with a
// monotonic stamp ("mono_us"), the boot number ("boot") and the event ("event").
// Tests read it to see what the board did to its (simulated) hardware. It is bounded: a record
// that would take the file past kJournalLimitBytes first moves it to journal.jsonl.1 (replacing
// the older one there), so at most twice the limit is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// Some hours of the board's own records, some tens of minutes at a 1 ms tick: a test run's
// whole journal fits in the two files.
inline constexpr std::size_t kJournalLimitBytes = 8u << 20;
inline constexpr const char* kJournalFile = "journal.jsonl";
inline constexpr const char* kJournalOlderFile = "journal.jsonl.1";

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

// Every line the journal of the board root root_dir holds, oldest first: the older file's, then
// the current one's (read again should a rotation come between the two).
std::vector<std::string> read_journal(const std::filesystem::path& root_dir);

// Test seam: the size limit (0: back to kJournalLimitBytes).
void set_journal_limit_for_test(std::size_t bytes);

// Boot number of this process (0 until record_boot()).
std::uint32_t boot_number();
// Raises the persistent boot counter (<root>/sim/boot_count), journals "boot", returns it.
std::uint32_t record_boot();

// JSON string escaping, shared with whatever else writes JSON.
std::string json_escape(std::string_view s);

}  // namespace platform

// The remote console's passwords, the serial line's stop words and the maintenance console's
// login password. They are provisioned: one
// owner-only file under the board root (/etc/consoleauth) holding, for each secret, its length
// and a salted SHA-256 of it; the factory words apply only when that file is absent. Neither
// the words nor their hashes are ever printed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline constexpr const char* kConsoleSecretsBoardPath = "/etc/consoleauth";

enum ConsoleSecretId {
    kPasswordShort,
    kPasswordLong,
    kStopWordShort,
    kStopWordLong,
    kConsolePassword,  // the maintenance console's login
    kConsoleSecretCount
};

struct ConsoleSecrets {
    struct Entry {
        std::size_t length = 0;
        std::array<std::uint8_t, 32> hash{};
    };
    bool usable = false;  // false: nothing matches
    std::array<std::uint8_t, 16> salt{};
    std::array<Entry, kConsoleSecretCount> entries{};
};

// The factory words, hashed with a fresh salt.
ConsoleSecrets factory_console_secrets();
// Hashes the given words (lowercase letters) with a fresh salt.
ConsoleSecrets make_console_secrets(const std::array<std::string_view, kConsoleSecretCount>& words);

// A typed word matches a secret of length N when its first N characters are the secret (a
// longer word that begins with it matches too). The comparison takes the same time wherever
// the word differs.
bool console_secret_matches(const ConsoleSecrets& s, ConsoleSecretId id, std::string_view word);

bool write_console_secrets_file(const std::string& host_path, const ConsoleSecrets& s, std::string* error);
// false with a reason (never a value) when the file is missing, unreadable or malformed.
bool load_console_secrets_file(const std::string& host_path, ConsoleSecrets* out, std::string* error);
// A file written before the console password was kept there lacks its entry: loading gives it
// the factory word, and provisioning adds it.
// Provisioning step: writes the factory secrets unless the root has the file; adds the console
// password's entry to a file that lacks it.
bool provision_console_secrets(std::string* error);

// The secrets in force: the root's file, or the factory words when it is absent. A file that
// is there but unusable is reported once and matches nothing.
ConsoleSecrets console_secrets();

}  // namespace platform

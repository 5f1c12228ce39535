// The remote console's passwords, the serial line's stop words and the maintenance console's
// login password. They are provisioned: one owner-only file under the board root
// (/etc/consoleauth) holding, for each secret, its length and a crypt(3) hash (as the web
// password's) of the secret in small letters; the factory words apply only when that file is
// absent. Neither the words nor their hashes are ever printed.
//
// A typed word matches when its first characters, as many as the secret has, are the secret in
// either case: the length is kept beside the hash, the typed word's first that many characters
// are lowercased and hashed. A file from before held a salted SHA-256 instead: it still works,
// and each entry is hashed anew, and the file rewritten, the first time its word is given.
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
        std::string hash;                       // crypt(3) form
        bool legacy = false;                    // held as the older salted SHA-256 instead
        std::array<std::uint8_t, 32> digest{};  // that SHA-256
    };
    bool usable = false;  // false: nothing matches
    std::array<std::uint8_t, 16> salt{};  // of the older entries
    std::array<Entry, kConsoleSecretCount> entries{};
    std::string path;  // host path of the file they came from; empty for the factory words
};

// The factory words, hashed (once per process: the words are public anyway).
const ConsoleSecrets& factory_console_secrets();
// Hashes the given words, each with a fresh salt.
ConsoleSecrets make_console_secrets(const std::array<std::string_view, kConsoleSecretCount>& words);

// A typed word matches a secret of length N when its first N characters are the secret, in
// either case (a longer word that begins with it matches too).
bool console_secret_matches(const ConsoleSecrets& s, ConsoleSecretId id, std::string_view word);
// The same; an older entry that matches is hashed anew in s and in the file s came from.
bool console_secret_check(ConsoleSecrets* s, ConsoleSecretId id, std::string_view word);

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

/*
 * Holds the console's secret words as a length and a hash each, and decides whether a typed word
 * matches. console_secrets() takes the set from the board root's file, or the factory set when
 * there is none, and the checks work on the caller's copy. console_secret_matches() only compares;
 * console_secret_check() also moves a matching older entry to the newer hash, in that copy and in
 * the file. Loading fills a local set and hands it over once the whole file is accepted, so a
 * refused file leaves the caller's set as it was.
 */
#include "platform/console_secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/root.h"
#include "platform/secret_hash.h"
#include "platform/sim_files.h"

namespace platform {
namespace {

// Indexed by ConsoleSecretId and used as the first word of each entry's line. The loader refuses a
// name it does not find here, so renaming one makes existing files unreadable.
const char* const kNames[kConsoleSecretCount] = {"password_short", "password_long", "stop_short", "stop_long",
                                                "console_password"};
// Must stay in the order of ConsoleSecretId: make_console_secrets pairs words and entries by
// position.
constexpr std::array<std::string_view, kConsoleSecretCount> kFactoryWords = {"rvomelk", "ruxilavomelk", "rhalt",
                                                                            "ruxilahalt", "zulmo"};
// Entries a file may lack: they keep the factory word.
constexpr unsigned kOptionalEntries = 1u << kConsolePassword;
// Limits the length a file may state for an entry, in characters; words given to
// make_console_secrets are not measured against it.
constexpr std::size_t kMaxSecret = 64;

std::mutex g_file_lock;  // rewrites of the secrets file

// The older files' hash: SHA-256 over the salt and the word.
std::array<std::uint8_t, 32> legacy_digest(const std::array<std::uint8_t, 16>& salt, std::string_view text) {
    std::array<std::uint8_t, 32> out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned len = 0;
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, salt.data(), salt.size());
    EVP_DigestUpdate(ctx, text.data(), text.size());
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    return out;
}

std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0xF];
    }
    return s;
}

template <std::size_t N>
bool unhex(const std::string& s, std::array<std::uint8_t, N>* out) {
    // The exact length is required first, so the loop stays inside s: the 16-byte salt takes 32
    // digits, a 32-byte digest 64.
    if (s.size() != N * 2) return false;
    for (std::size_t i = 0; i < N; ++i) {
        unsigned v = 0;
        // sscanf's %x alone would accept leading blanks or a sign, so both characters must be hex
        // digits before it runs.
        if (!std::isxdigit(static_cast<unsigned char>(s[i * 2])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i * 2 + 1])) || std::sscanf(s.c_str() + i * 2, "%2x", &v) != 1) {
            return false;
        }
        (*out)[i] = static_cast<std::uint8_t>(v);
    }
    return true;
}

// What is hashed of a word: as many characters as the secret has, in small letters.
std::string normalised(std::string_view word, std::size_t length) {
    // A word shorter than length is taken whole, so the result may be shorter than asked;
    // console_secret_matches tests the length separately.
    std::string s(word.substr(0, std::min(word.size(), length)));
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The entry starts with legacy false, so assigning it over an older entry also switches the check
// to the new hash.
ConsoleSecrets::Entry hashed_entry(std::string_view word) {
    ConsoleSecrets::Entry e;
    e.length = word.size();
    e.hash = secret_hash(normalised(word, word.size()));
    return e;
}

}  // namespace

ConsoleSecrets make_console_secrets(const std::array<std::string_view, kConsoleSecretCount>& words) {
    ConsoleSecrets s;
    bool all = true;
    for (int i = 0; i < kConsoleSecretCount; ++i) {
        s.entries[static_cast<std::size_t>(i)] = hashed_entry(words[static_cast<std::size_t>(i)]);
        // An empty hash means hashing failed. One such entry makes the whole set unusable, and
        // console_secret_matches then refuses every word.
        all = all && !s.entries[static_cast<std::size_t>(i)].hash.empty();
    }
    s.usable = all;
    return s;
}

const ConsoleSecrets& factory_console_secrets() {
    // Built on the first call and kept, so the slow hashing is paid once; initialisation of a
    // local static is thread-safe.
    static const ConsoleSecrets s = make_console_secrets(kFactoryWords);
    return s;
}

// With a stored length of 5, "ABCDEfg" is cut and lowered to "abcde" and compared, while "abcd" is
// hashed too but fails on long_enough.
bool console_secret_matches(const ConsoleSecrets& s, ConsoleSecretId id, std::string_view word) {
    if (!s.usable || id < 0 || id >= kConsoleSecretCount) return false;
    const auto& e = s.entries[static_cast<std::size_t>(id)];
    // Hashed over as many characters as the secret has, so a longer word that begins with it
    // matches and a shorter one cannot; the hash is taken either way.
    const bool long_enough = word.size() >= e.length && e.length > 0;
    const std::string typed = normalised(word, e.length);
    bool same;
    if (e.legacy) {
        const auto h = legacy_digest(s.salt, typed);
        // CRYPTO_memcmp takes the same time wherever the digests differ, so timing does not tell
        // how many leading bytes agreed.
        same = CRYPTO_memcmp(h.data(), e.digest.data(), h.size()) == 0;
    } else {
        same = secret_hash_matches(typed, e.hash);
    }
    return same && long_enough;
}

// Returns whether the word matched, and nothing else: once it has, a failure to hash it anew or to
// rewrite the file still gives true, and the older entry in the file goes on working.
bool console_secret_check(ConsoleSecrets* s, ConsoleSecretId id, std::string_view word) {
    if (s == nullptr || !console_secret_matches(*s, id, word)) return false;
    auto& e = s->entries[static_cast<std::size_t>(id)];
    if (!e.legacy) return true;
    // The word is known now: the entry takes the slow hash, here and in its file.
    const auto old_digest = e.digest;
    // Only the secret's own characters are hashed, not what was typed after them; otherwise the
    // new entry would carry a greater length and refuse the plain word later.
    ConsoleSecrets::Entry fresh = hashed_entry(normalised(word, e.length));
    if (fresh.hash.empty()) return true;
    e = fresh;
    if (s->path.empty()) return true;
    std::lock_guard g(g_file_lock);
    // The file is read again under the lock instead of writing *s out: the caller's copy may be
    // old, and writing it would undo entries upgraded since it was loaded.
    ConsoleSecrets on_disk;
    if (!load_console_secrets_file(s->path, &on_disk, nullptr)) return true;
    auto& d = on_disk.entries[static_cast<std::size_t>(id)];
    if (!d.legacy || d.digest != old_digest) return true;  // changed meanwhile: left as it is
    d = fresh;
    // The result is ignored on purpose of the return value's meaning: the word has matched whether
    // or not the file could be written.
    write_console_secrets_file(s->path, on_disk, nullptr);
    return true;
}

bool write_console_secrets_file(const std::string& host_path, const ConsoleSecrets& s, std::string* error) {
    std::error_code ec;
    // An error here is not examined; if the directory is still lacking, the write below fails and
    // reports it.
    std::filesystem::create_directories(std::filesystem::path(host_path).parent_path(), ec);
    std::string text = "# console passwords and stop words: length and crypt(3) hash of the word in small letters\n";
    bool any_legacy = false;
    // The salt line is written only while an older entry remains, and the loader demands it in
    // just that case. Once the last one is upgraded, the salt leaves the file.
    for (const auto& e : s.entries) any_legacy = any_legacy || e.legacy;
    if (any_legacy) text += "salt " + hex(s.salt.data(), s.salt.size()) + "\n";
    for (int i = 0; i < kConsoleSecretCount; ++i) {
        const auto& e = s.entries[static_cast<std::size_t>(i)];
        text += std::string(kNames[i]) + " " + std::to_string(e.length) + " " +
                (e.legacy ? hex(e.digest.data(), e.digest.size()) : e.hash) + "\n";
    }
    // Owner-only from creation on.
    if (!write_file_atomic(host_path, text, 0600)) {
        if (error) *error = "cannot write console secrets file";
        return false;
    }
    return true;
}

// Reads "name length hash" lines, skipping empty ones and those that begin with '#'. Any malformed
// line refuses the whole file, and the reasons given are fixed texts that do not quote it.
bool load_console_secrets_file(const std::string& host_path, ConsoleSecrets* out, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    std::ifstream in(host_path);
    if (!in) return fail("console secrets file missing or unreadable");
    ConsoleSecrets s;
    unsigned seen = 0;
    bool has_salt = false, any_legacy = false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string name, a, b;
        ls >> name >> a;
        if (name == "salt") {
            if (!unhex(a, &s.salt)) return fail("console secrets file malformed");
            has_salt = true;
            continue;
        }
        ls >> b;
        int id = -1;
        for (int i = 0; i < kConsoleSecretCount; ++i) {
            if (name == kNames[i]) id = i;
        }
        char* end = nullptr;
        const unsigned long length = std::strtoul(a.c_str(), &end, 10);
        // strtoul accepts a sign, so the first character must be a digit; *end catches trailing
        // characters as in "12x". An overflowing number comes back as ULONG_MAX and fails the
        // upper limit.
        if (id < 0 || a.empty() || !std::isdigit(static_cast<unsigned char>(a[0])) || *end != 0 || length == 0 ||
            length > kMaxSecret) {
            return fail("console secrets file malformed");
        }
        auto& e = s.entries[static_cast<std::size_t>(id)];
        // A leading '$' marks the crypt(3) form; anything else must be the 64 hex digits of the
        // older digest.
        if (b.rfind("$", 0) == 0) {
            // Only the methods and costs the board makes: a check must not be made to run for ever.
            if (!secret_hash_acceptable(b)) return fail("console secrets file malformed");
            e.hash = b;
        } else if (unhex(b, &e.digest)) {
            e.legacy = true;
            any_legacy = true;
        } else {
            return fail("console secrets file malformed");
        }
        e.length = length;
        // One bit per secret found, for the completeness test after the loop.
        seen |= 1u << id;
    }
    const unsigned all = (1u << kConsoleSecretCount) - 1;
    // With five secrets all is 31 and the optional bit is 16. The first four entries give 15 | 16
    // = 31, which passes; without stop_long it is 7 | 16 = 23, which is refused.
    if ((seen | kOptionalEntries) != all || (any_legacy && !has_salt)) return fail("console secrets file incomplete");
    for (int i = 0; i < kConsoleSecretCount; ++i) {
        if (seen & (1u << i)) continue;
        s.entries[static_cast<std::size_t>(i)] = factory_console_secrets().entries[static_cast<std::size_t>(i)];
    }
    s.usable = true;
    s.path = host_path;
    *out = s;
    return true;
}

bool provision_console_secrets(std::string* error) {
    const std::string path = map_path(kConsoleSecretsBoardPath);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return write_console_secrets_file(path, factory_console_secrets(), error);
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // The space after the name keeps a longer name with the same beginning from counting as
        // this entry.
        if (line.rfind(std::string(kNames[kConsolePassword]) + " ", 0) == 0) return true;
    }
    // An older file: rewritten with its own entries and the factory console password.
    ConsoleSecrets s;
    // Loading has already put the factory entry where the console password was lacking, so writing
    // s back is all that adds it.
    if (!load_console_secrets_file(path, &s, nullptr)) return true;  // unusable: left for the operator
    return write_console_secrets_file(path, s, error);
}

ConsoleSecrets console_secrets() {
    if (!has_root()) return factory_console_secrets();
    const std::string path = map_path(kConsoleSecretsBoardPath);
    struct stat st{};
    // Only a file that does not exist brings the factory words. Any other stat failure goes on to
    // the load, so an unreadable file does not bring the factory words back into force.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return factory_console_secrets();
    ConsoleSecrets s;
    std::string error;
    if (load_console_secrets_file(path, &s, &error)) return s;
    std::printf("%s: remote console closed to every password\n", error.c_str());
    std::fflush(stdout);
    // A default set has usable false, which closes every check.
    return ConsoleSecrets{};
}

}  // namespace platform

#include "platform/console_secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/root.h"
#include "platform/sim_files.h"

namespace platform {
namespace {

const char* const kNames[kConsoleSecretCount] = {"password_short", "password_long", "stop_short", "stop_long",
                                                "console_password"};
constexpr std::array<std::string_view, kConsoleSecretCount> kFactoryWords = {"rvomelk", "ruxilavomelk", "rhalt",
                                                                            "ruxilahalt", "zulmo"};
// Entries a file may lack: they keep the factory word.
constexpr unsigned kOptionalEntries = 1u << kConsolePassword;
constexpr std::size_t kMaxSecret = 64;

std::array<std::uint8_t, 32> digest(const std::array<std::uint8_t, 16>& salt, std::string_view text) {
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
    if (s.size() != N * 2) return false;
    for (std::size_t i = 0; i < N; ++i) {
        unsigned v = 0;
        if (std::sscanf(s.c_str() + i * 2, "%2x", &v) != 1) return false;
        (*out)[i] = static_cast<std::uint8_t>(v);
    }
    return true;
}

}  // namespace

ConsoleSecrets make_console_secrets(const std::array<std::string_view, kConsoleSecretCount>& words) {
    ConsoleSecrets s;
    std::size_t got = 0;
    while (got < s.salt.size()) {
        ssize_t n = ::getrandom(s.salt.data() + got, s.salt.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    for (int i = 0; i < kConsoleSecretCount; ++i) {
        s.entries[i].length = words[i].size();
        s.entries[i].hash = digest(s.salt, words[i]);
    }
    s.usable = true;
    return s;
}

ConsoleSecrets factory_console_secrets() { return make_console_secrets(kFactoryWords); }

bool console_secret_matches(const ConsoleSecrets& s, ConsoleSecretId id, std::string_view word) {
    if (!s.usable || id < 0 || id >= kConsoleSecretCount) return false;
    const auto& e = s.entries[id];
    // The hash is taken over as many characters as the secret has, so a longer word that
    // begins with it matches and a shorter one cannot.
    const bool long_enough = word.size() >= e.length && e.length > 0;
    const auto h = digest(s.salt, word.substr(0, std::min(word.size(), e.length)));
    return (CRYPTO_memcmp(h.data(), e.hash.data(), h.size()) == 0) && long_enough;
}

bool write_console_secrets_file(const std::string& host_path, const ConsoleSecrets& s, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(host_path).parent_path(), ec);
    std::string text = "# console passwords and stop words: length and salted SHA-256\n";
    text += "salt " + hex(s.salt.data(), s.salt.size()) + "\n";
    for (int i = 0; i < kConsoleSecretCount; ++i) {
        text += std::string(kNames[i]) + " " + std::to_string(s.entries[i].length) + " " +
                hex(s.entries[i].hash.data(), s.entries[i].hash.size()) + "\n";
    }
    // Owner-only from creation on.
    if (!write_file_atomic(host_path, text, 0600)) {
        if (error) *error = "cannot write console secrets file";
        return false;
    }
    return true;
}

bool load_console_secrets_file(const std::string& host_path, ConsoleSecrets* out, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    std::ifstream in(host_path);
    if (!in) return fail("console secrets file missing or unreadable");
    ConsoleSecrets s;
    unsigned seen = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string name, a, b;
        ls >> name >> a;
        if (name == "salt") {
            if (!unhex(a, &s.salt)) return fail("console secrets file malformed");
            seen |= 1u << kConsoleSecretCount;
            continue;
        }
        ls >> b;
        int id = -1;
        for (int i = 0; i < kConsoleSecretCount; ++i) {
            if (name == kNames[i]) id = i;
        }
        char* end = nullptr;
        const unsigned long length = std::strtoul(a.c_str(), &end, 10);
        if (id < 0 || end == a.c_str() || *end != 0 || length == 0 || length > kMaxSecret ||
            !unhex(b, &s.entries[static_cast<std::size_t>(id)].hash)) {
            return fail("console secrets file malformed");
        }
        s.entries[static_cast<std::size_t>(id)].length = length;
        seen |= 1u << id;
    }
    const unsigned all = (1u << (kConsoleSecretCount + 1)) - 1;
    if ((seen | kOptionalEntries) != all) return fail("console secrets file incomplete");
    for (int i = 0; i < kConsoleSecretCount; ++i) {
        if (seen & (1u << i)) continue;
        s.entries[static_cast<std::size_t>(i)].length = kFactoryWords[static_cast<std::size_t>(i)].size();
        s.entries[static_cast<std::size_t>(i)].hash = digest(s.salt, kFactoryWords[static_cast<std::size_t>(i)]);
    }
    s.usable = true;
    *out = s;
    return true;
}

bool provision_console_secrets(std::string* error) {
    const std::string path = map_path(kConsoleSecretsBoardPath);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return write_console_secrets_file(path, factory_console_secrets(), error);
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(std::string(kNames[kConsolePassword]) + " ", 0) == 0) return true;
    }
    // An older file: rewritten with its own entries and the factory console password.
    ConsoleSecrets s;
    if (!load_console_secrets_file(path, &s, nullptr)) return true;  // unusable: left for the operator
    return write_console_secrets_file(path, s, error);
}

ConsoleSecrets console_secrets() {
    if (!has_root()) return factory_console_secrets();
    const std::string path = map_path(kConsoleSecretsBoardPath);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return factory_console_secrets();
    ConsoleSecrets s;
    std::string error;
    if (load_console_secrets_file(path, &s, &error)) return s;
    std::printf("%s: remote console closed to every password\n", error.c_str());
    std::fflush(stdout);
    return ConsoleSecrets{};
}

}  // namespace platform

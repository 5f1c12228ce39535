/*
 * Makes and checks salted crypt(3) hashes. secret_hash tries the methods in kMethods in order and
 * returns the first hash libcrypt produces; secret_hash_matches hashes the text again with the
 * stored value's own method, cost and salt, then compares. Because those parameters set the work
 * done, secret_hash_acceptable judges a stored hash from its text, without hashing, and belongs
 * before the match.
 */
#include "platform/secret_hash.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {
namespace {

constexpr const char* kMethods[] = {"$y$", "$5$"};
// Costs a stored yescrypt hash may have: up to libcrypt's default, a few tens of ms a check.
constexpr unsigned long kMaxYescryptCost = 5;

std::atomic<unsigned long> g_cost{0};

// The parameter fields ("$y$j9T$") of the yescrypt costs that are accepted.
const std::vector<std::string>& yescrypt_params() {
    // Built once, by asking libcrypt for a salt at each cost from 1 to 5. Of a salt such as
    // "$y$j9T$abc" the first 7 characters are kept, closing '$' included, so a longer parameter
    // field cannot match by prefix.
    static const std::vector<std::string> params = [] {
        std::vector<std::string> v;
        for (unsigned long cost = 1; cost <= kMaxYescryptCost; ++cost) {
            char salt[CRYPT_GENSALT_OUTPUT_SIZE];
            if (crypt_gensalt_rn("$y$", cost, nullptr, 0, salt, sizeof salt) == nullptr) continue;
            const char* end = std::strchr(salt + 3, '$');
            if (end != nullptr) v.emplace_back(salt, static_cast<std::size_t>(end + 1 - salt));
        }
        return v;
    }();
    return params;
}

bool same_text(const char* a, const std::string& b) {
    return std::strlen(a) == b.size() && CRYPTO_memcmp(a, b.data(), b.size()) == 0;
}

}  // namespace

std::string secret_hash(std::string_view text) {
    // crypt reads up to the first NUL, so "ab", NUL, "cd" would get the hash of "ab".
    if (text.find('\0') != std::string_view::npos) return "";
    const std::string phrase(text);
    auto data = std::make_unique<crypt_data>();
    for (const char* method : kMethods) {
        char salt[CRYPT_GENSALT_OUTPUT_SIZE];
        const unsigned long cost = std::strcmp(method, "$y$") == 0 ? g_cost.load() : 0;
        if (crypt_gensalt_rn(method, cost, nullptr, 0, salt, sizeof salt) == nullptr) continue;
        const char* h = crypt_rn(phrase.c_str(), salt, data.get(), sizeof *data);
        // libcrypt can report failure as a text starting with '*', which must not be taken for a
        // hash.
        if (h != nullptr && h[0] == '$') return h;
    }
    return "";
}

bool secret_hash_matches(std::string_view text, const std::string& stored) {
    if (stored.empty() || stored[0] != '$' || text.find('\0') != std::string_view::npos) return false;
    const std::string phrase(text);
    auto data = std::make_unique<crypt_data>();
    const char* h = crypt_rn(phrase.c_str(), stored.c_str(), data.get(), sizeof *data);
    return h != nullptr && h[0] == '$' && same_text(h, stored);
}

bool secret_hash_acceptable(const std::string& stored) {
    // Without "rounds=" SHA-256-crypt runs its default 5000 rounds; with it the stored hash would
    // choose the count.
    if (stored.rfind("$5$", 0) == 0) return stored.find("rounds=") == std::string::npos;
    if (stored.rfind("$y$", 0) != 0) return false;
    for (const auto& p : yescrypt_params()) {
        if (stored.compare(0, p.size(), p) == 0) return true;
    }
    return false;
}

void set_secret_hash_cost(unsigned long cost) { g_cost = cost; }

}  // namespace platform

/*
 * Supports the web log-in with three groups of functions: reading fields from a request head,
 * making and comparing secrets, and slowing down repeated failures. The head functions build on
 * head_field, which looks no further than the blank line. The throttle keeps one entry per recent
 * address and one for all addresses together, behind a single lock. A caller asks login_allowed
 * before comparing a password and then reports the outcome through login_failed or
 * login_succeeded.
 */
#include "web/web_session.h"

#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/secret_hash.h"
#include "sys/config_store.h"

namespace web {
namespace {

std::string trim(std::string s) {
    std::size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.substr(a, b - a);
}

// The host[:port] of an Origin or Referer value, lower case; empty when it has none.
std::string authority(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return "";
    std::string a = url.substr(scheme + 3);
    a = a.substr(0, a.find_first_of("/?#"));
    for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return a;
}

// A failure count of 0 marks a free entry; the address cannot, since 0 is also used for posts
// without a slot.
struct ThrottleEntry {
    std::uint32_t address = 0;
    int failures = 0;
    std::uint32_t until = 0;         // no comparison before this second
    std::uint32_t last_failure = 0;
};
std::mutex g_throttle_lock;
ThrottleEntry g_throttle_by_address[kLoginThrottleEntries];  // guarded by g_throttle_lock
ThrottleEntry g_throttle_all;                                // guarded by g_throttle_lock

// An entry whose failures no longer count: none, or quiet for long after its wait.
bool forgotten(const ThrottleEntry& e, std::uint32_t now) {
    // With a third failure at second 1000 the wait ends at 1001, and the entry is forgotten from
    // second 4600 on.
    return e.failures == 0 || (now >= e.until && now - e.last_failure >= kLoginForgetSeconds);
}

// The caller holds g_throttle_lock and uses the returned pointer only while holding it. A
// forgotten entry counts as absent even if its address matches.
ThrottleEntry* entry_of(std::uint32_t address, std::uint32_t now) {
    for (ThrottleEntry& e : g_throttle_by_address)
        if (e.address == address && !forgotten(e, now)) return &e;
    return nullptr;
}

void count_failure(ThrottleEntry* e, std::uint32_t now) {
    // Needed above all for g_throttle_all, which is not looked up through entry_of and so starts
    // over here.
    if (forgotten(*e, now)) e->failures = 0;
    ++e->failures;
    e->last_failure = now;
    if (e->failures >= kLoginFreeFailures) {
        // The third failure waits 1 second, the fourth 2, the fifth 4; the eleventh waits 256 and
        // the twelfth, at 512, is cut to 300. The limit of 16 keeps the shift within 32 bits
        // however high the count climbs.
        const int doublings = std::min(e->failures - kLoginFreeFailures, 16);
        e->until = now + std::min<std::uint32_t>(1u << doublings, kLoginMaxWait);
    }
}

}  // namespace

bool head_field(const char* head, const char* name, std::string* value) {
    const std::size_t n = std::strlen(name);
    // Starting at the first line break skips the request line.
    const char* line = std::strchr(head, '\n');
    while (line != nullptr) {
        ++line;
        if (*line == '\r' || *line == '\n' || *line == '\0') return false;  // the blank line
        const char* next = std::strchr(line, '\n');
        // The colon must follow the name directly, so "Host" does not match "Hostname:". The first
        // matching line wins, and *value is left untouched when none does.
        if (strncasecmp(line, name, n) == 0 && line[n] == ':') {
            std::string v(line + n + 1, next ? next : line + std::strlen(line));
            // trim removes blanks and tabs only, so the carriage return has to go first.
            if (!v.empty() && v.back() == '\r') v.pop_back();
            *value = trim(v);
            return true;
        }
        line = next;
    }
    return false;
}

std::string head_cookie(const char* head, const char* name) {
    std::string cookies;
    if (!head_field(head, "Cookie", &cookies)) return "";
    const std::string want = std::string(name) + "=";
    std::size_t at = 0;
    while (at < cookies.size()) {
        std::size_t end = cookies.find(';', at);
        if (end == std::string::npos) end = cookies.size();
        const std::string piece = trim(cookies.substr(at, end - at));
        // The "=" is part of the comparison, so "vmsession2=x" is not taken for "vmsession".
        if (piece.compare(0, want.size(), want) == 0) return piece.substr(want.size());
        at = end + 1;
    }
    return "";
}

// A head with neither Origin nor Referer is not foreign. The port takes part in the comparison:
// "board:8080" and "board" are different hosts.
bool foreign_origin(const char* head) {
    std::string host, origin, referer;
    const bool has_host = head_field(head, "Host", &host);
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head_field(head, "Origin", &origin) && (!has_host || authority(origin) != host)) return true;
    if (head_field(head, "Referer", &referer) && (!has_host || authority(referer) != host)) return true;
    return false;
}

std::string new_session_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        // getrandom may deliver fewer bytes than asked for or fail when interrupted; the loop asks
        // again for the rest.
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    char text[33];
    // Each step writes two digits and a NUL that the next step overwrites; the last NUL lands in
    // text[32].
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

bool same_secret(const std::string& a, const std::string& b) {
    // The lengths are compared separately because the shorter text is padded with zeros below,
    // which alone would make "a" equal to "a" followed by a NUL byte.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

std::string password_hash(const char* password) {
    std::string h = platform::secret_hash(password);
    // A hash too long for a configuration value is refused, since a shortened one could not match
    // again. Callers take the empty result as failure and keep what is stored.
    return h.size() <= static_cast<std::size_t>(kConfigMaxText) ? h : "";
}

bool password_matches(const char* password, const char* stored, bool* legacy) {
    *legacy = false;
    // A leading "$" tells a crypt hash from the older decimal text, which starts with a digit.
    if (stored[0] == '$') return platform::secret_hash_matches(password, stored);
    // The older check value: the decimal text of the password's CRC-16.
    *legacy = true;
    const unsigned long want = std::strtoul(stored, nullptr, 0);
    const std::uint16_t crc = EccCrc16(0, reinterpret_cast<const std::uint8_t*>(password), std::strlen(password));
    return same_secret(std::to_string(crc), std::to_string(want));
}

bool login_allowed(std::uint32_t address, std::uint32_t now) {
    std::lock_guard g(g_throttle_lock);
    if (!forgotten(g_throttle_all, now) && now < g_throttle_all.until) return false;
    const ThrottleEntry* e = entry_of(address, now);
    // The wait ends at the second `until` itself: with until at 1001, an attempt at 1001 is
    // compared again.
    return e == nullptr || now >= e->until;
}

void login_failed(std::uint32_t address, std::uint32_t now, bool compared) {
    std::lock_guard g(g_throttle_lock);
    if (compared) count_failure(&g_throttle_all, now);
    ThrottleEntry* e = entry_of(address, now);
    if (e == nullptr) {
        // A free entry, else the one quiet longest whose wait has passed. An entry still in
        // its wait is never given up: that would end the wait early.
        for (ThrottleEntry& c : g_throttle_by_address) {
            // A forgotten entry ends the search at once, even if a quiet but still counting one
            // was already picked.
            if (forgotten(c, now)) {
                e = &c;
                break;
            }
            if (now >= c.until && (e == nullptr || c.last_failure < e->last_failure)) e = &c;
        }
        // Every entry waits: this address is held by the wait of all addresses alone.
        if (e == nullptr) return;
        *e = ThrottleEntry{address, 0, 0, 0};
    }
    count_failure(e, now);
}

// Clears this address only. The count in g_throttle_all stays, so one successful log-in does not
// shorten the common wait.
void login_succeeded(std::uint32_t address) {
    std::lock_guard g(g_throttle_lock);
    // Goes through the whole table because a forgotten entry may still carry the same address
    // beside the current one.
    for (ThrottleEntry& e : g_throttle_by_address)
        if (e.address == address) e = ThrottleEntry{};
}

void login_throttle_reset() {
    std::lock_guard g(g_throttle_lock);
    for (ThrottleEntry& e : g_throttle_by_address) e = ThrottleEntry{};
    g_throttle_all = ThrottleEntry{};
}

}  // namespace web

// The log-in of the web pages: the session cookie beside the one authenticated address, the
// check that a post comes from the board's own pages, the password's check value and the
// throttle on failed log-ins.
#pragma once

#include <cstdint>
#include <string>

namespace web {

inline constexpr char kSessionCookie[] = "vmsession";
// Log-in failures before a wait starts, and the longest wait in seconds. The same waits hold
// per address and for all addresses together, so that no spread of sources guesses faster
// than one address may.
inline constexpr int kLoginFreeFailures = 3;
inline constexpr std::uint32_t kLoginMaxWait = 300;
inline constexpr int kLoginThrottleEntries = 16;
// Failures are forgotten after this long without one, once their wait has passed: slower than
// the longest wait allows, so forgetting never speeds guessing up.
inline constexpr std::uint32_t kLoginForgetSeconds = 3600;

// The value of header `name` (case ignored) in a NUL-terminated head, blanks trimmed; false
// when the head has no such line.
bool head_field(const char* head, const char* name, std::string* value);
// The value of cookie `name` in the head's Cookie lines; empty when absent.
std::string head_cookie(const char* head, const char* name);
// true when the head's Origin or Referer names another host than its Host line (or there is
// no Host line to compare with).
bool foreign_origin(const char* head);

// A fresh random session token: 32 hexadecimal digits.
std::string new_session_token();
// Compares two secrets in a time that does not depend on where they differ.
bool same_secret(const std::string& a, const std::string& b);

// The check value $PWVAL holds for a password: a salted slow hash of crypt(3) ("$y$", else
// "$5$"); empty when none can be made.
std::string password_hash(const char* password);
// Whether a password matches a stored check value: a crypt(3) hash, or the older decimal
// CRC-16 (*legacy is then set, so the caller can store a hash in its place).
bool password_matches(const char* password, const char* stored, bool* legacy);

// Failed log-ins per peer address and in all, on the web server's wall clock. A password is
// compared only while login_allowed; login_failed is told whether it was (`compared`): an
// attempt refused in a wait lengthens its own address's wait only, so that nobody can keep
// every address out by posting during the common wait.
bool login_allowed(std::uint32_t address, std::uint32_t now);
void login_failed(std::uint32_t address, std::uint32_t now, bool compared);
void login_succeeded(std::uint32_t address);
void login_throttle_reset();

}  // namespace web

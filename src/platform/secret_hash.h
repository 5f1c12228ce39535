// The one-way hash of the board's stored secrets (the web password's check value, the console
// passwords): crypt(3) with a fresh salt, yescrypt ("$y$") where libcrypt has it, else
// SHA-256-crypt ("$5$").
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The hash of text; empty when none can be made (or text holds a NUL byte).
std::string secret_hash(std::string_view text);
// Whether text matches a stored hash; the comparison takes the same time wherever they differ.
bool secret_hash_matches(std::string_view text, const std::string& stored);
// Whether a stored hash has a method and cost secret_hash makes, so that a file cannot make a
// check take for ever.
bool secret_hash_acceptable(const std::string& stored);
// The cost secret_hash gives new hashes; 0 is libcrypt's default (tests take a cheap one).
void set_secret_hash_cost(unsigned long cost);

}  // namespace platform

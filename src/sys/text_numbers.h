// Small readers of typed and received number texts, shared by the console commands and the
// FTP clients.
#pragma once

#include <cstdint>

// Decimal text to a number: "" gives 0; a character that is not a digit prints
// " invalid message number\r\n\r\n" and gives 0. At most the first 255 characters are read,
// accumulated in 32 bits (callers keep the low 16).
std::uint32_t char2num(const char* text);
// The value 0 to 15 of one hexadecimal digit; 65535 for any other character.
std::uint16_t deximalToHex(char c);

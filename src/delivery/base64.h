// Base64 (RFC 4648, "=" padding) for the mail attachment and the SMTP AUTH LOGIN texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// The text of length bytes into out, NUL-terminated; no character is written at or past
// outSize (the terminator included). The number of characters written, "=" included; 0 for
// a length below 1 or no room.
int Base64_encode_Bin(char* out, int outSize, const std::uint8_t* in, int length);

// The Base64 text of the bytes, in one line.
std::string base64_encode(std::span<const std::uint8_t> in);

// The Base64 text of length bytes in a buffer of its own, NUL-terminated, which the caller
// releases with free; its length goes to outLengthOut when that is not null. Null for a
// length below 0 or no memory. With the mail trace on it logs the buffer's size, the input's
// length, a partial last group and the text's length.
char* base64_encode(const std::uint8_t* in, int length, int* outLengthOut);

namespace delivery {

// Lines of the attachment's Base64 text: 76 characters and CR LF, as MIME wants them.
inline constexpr std::size_t kBase64LineLength = 76;

// Encodes a stream given in pieces whose lengths are multiples of 3 (but the last), breaking
// the text into lines across pieces.
class Base64Lines {
public:
    // Appends the piece's text, with CR LF after every full line, to out.
    void append(std::span<const std::uint8_t> piece, std::string& out);
    void reset() { column_ = 0; }

private:
    std::size_t column_ = 0;
};

}  // namespace delivery

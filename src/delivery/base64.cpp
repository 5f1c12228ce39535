/*
 * Turns bytes into Base64 text over one shared encoder, delivering it to a caller's fixed buffer,
 * a std::string or a malloc buffer. The encode template takes the input in groups of three and
 * hands every character to a callback, so the callbacks alone decide about room and line breaks.
 * Base64Lines keeps its column between calls, which lets a long attachment be encoded in pieces.
 */
#include "delivery/base64.h"

#include <cstdlib>

#include "app/app_state.h"
#include "sys/logger.h"

namespace {

constexpr char base64_table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char base64_pad = '=';

// Calls put for each character of the text.
template <typename Put>
void encode(const std::uint8_t* in, std::size_t length, Put put) {
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        put(base64_table[(v >> 18) & 63]);
        put(base64_table[(v >> 12) & 63]);
        put(base64_table[(v >> 6) & 63]);
        put(base64_table[v & 63]);
    }
    const std::size_t rest = length - i;
    if (rest == 0) return;
    // Missing bytes count as zero bits. One byte left, 0x4D, gives indexes 19 and 16 and so
    // "TQ=="; two, 0x4D 0x61, give "TWE=".
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    put(base64_table[(v >> 18) & 63]);
    put(base64_table[(v >> 12) & 63]);
    put(rest == 2 ? base64_table[(v >> 6) & 63] : base64_pad);
    put(base64_pad);
}

}  // namespace

int Base64_encode_Bin(char* out, int outSize, const std::uint8_t* in, int length) {
    if (length < 1 || out == nullptr || outSize < 1 || in == nullptr) {
        if (out != nullptr && outSize > 0) out[0] = 0;
        return 0;
    }
    int n = 0;
    encode(in, static_cast<std::size_t>(length), [&](char c) {
        // Characters past outSize - 1 are dropped, so a small buffer gets a cut text and n counts
        // only what was stored.
        if (n < outSize - 1) out[n++] = c;
    });
    out[n] = 0;
    return n;
}

std::string base64_encode(std::span<const std::uint8_t> in) {
    std::string s;
    s.reserve((in.size() + 2) / 3 * 4);
    encode(in.data(), in.size(), [&](char c) { s += c; });
    return s;
}

char* base64_encode(const std::uint8_t* in, int length, int* outLengthOut) {
    if (length < 0 || (in == nullptr && length > 0)) return nullptr;
    // Four characters a group, with room for a line break every 80 and the terminator.
    const int text = ((length / 3) * 12 + 12) / 3 + 1;
    // Length 5 gives text 9 and size 11, for 8 characters and the NUL.
    const int size = text + (text / 80) * 2 + 2;
    char* out = static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
    if (out == nullptr) return nullptr;
    if (tr1_Flag) mt_printf("\r\nalloc size %02d> length %02d> ", size, length);
    if (tr1_Flag && length % 3 != 0) mt_printf(" length is no ZERO ");
    int n = 0;
    encode(in, static_cast<std::size_t>(length), [&](char c) { out[n++] = c; });
    out[n] = 0;
    if (tr1_Flag) mt_printf("return length %02d>\r\n", n);
    if (outLengthOut != nullptr) *outLengthOut = n;
    return out;
}

namespace delivery {

// A piece other than the last whose length is no multiple of 3 would put "=" in the middle of the
// text.
void Base64Lines::append(std::span<const std::uint8_t> piece, std::string& out) {
    encode(piece.data(), piece.size(), [&](char c) {
        out += c;
        if (++column_ == kBase64LineLength) {
            out += "\r\n";
            column_ = 0;
        }
    });
}

}  // namespace delivery

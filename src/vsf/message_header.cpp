/*
 * Turns a message header into its 132 file bytes and back, and reads one from a message file.
 * Encoding and decoding use the same fixed offsets, so a change to one must be made in the other
 * or stored messages will be misread.
 */
#include "vsf/message_header.h"

#include <fcntl.h>

#include <cstring>

#include "platform/bytes.h"
#include "sys/vm_file.h"

namespace vsf {
namespace {

// A text field is the array's bytes but its last, which stays the NUL that ends a full field.
template <std::size_t N>
void put_text(std::span<std::uint8_t> b, std::size_t at, const char (&text)[N]) {
    // N is deduced from the array, so a 7-byte station text writes 6 bytes, including any NULs
    // after a shorter text.
    for (std::size_t i = 0; i + 1 < N; ++i) b[at + i] = static_cast<std::uint8_t>(text[i]);
}

template <std::size_t N>
void get_text(std::span<const std::uint8_t> b, std::size_t at, char (&text)[N]) {
    for (std::size_t i = 0; i + 1 < N; ++i) text[i] = static_cast<char>(b[at + i]);
    text[N - 1] = '\0';
}

}  // namespace

std::array<std::uint8_t, kMsgHeaderSize> encode_msg_header(const UsrMsgHeader& h) {
    // The fields are placed one by one because the record in memory has longer texts than the
    // file, so copying it whole would shift what follows.
    std::array<std::uint8_t, kMsgHeaderSize> b{};
    put_text(b, 0, h.callee_str);
    bytes::put_le32(b, 6, h.callee);
    put_text(b, 10, h.caller_str);
    bytes::put_le32(b, 16, h.caller);
    put_text(b, 20, h.cli_info);
    put_text(b, kHeaderPreambleOffset, h.preamble);
    for (std::size_t i = 0; i < sizeof h.reserved; ++i) b[84 + i] = h.reserved[i];
    const std::uint8_t tail[8] = {h.day, h.month, h.year, h.week, h.hour, h.min, h.sec, h.flag};
    for (std::size_t i = 0; i < 8; ++i) b[kHeaderDateOffset + i] = tail[i];
    return b;
}

bool decode_msg_header(std::span<const std::uint8_t> b, UsrMsgHeader* out) {
    if (b.size() < kMsgHeaderSize || out == nullptr) return false;
    UsrMsgHeader h;
    get_text(b, 0, h.callee_str);
    h.callee = bytes::get_le32(b, 6);
    get_text(b, 10, h.caller_str);
    h.caller = bytes::get_le32(b, 16);
    get_text(b, 20, h.cli_info);
    get_text(b, kHeaderPreambleOffset, h.preamble);
    for (std::size_t i = 0; i < sizeof h.reserved; ++i) h.reserved[i] = b[84 + i];
    std::size_t at = kHeaderDateOffset;
    // This order must match the tail array in encode_msg_header.
    for (std::uint8_t* f : {&h.day, &h.month, &h.year, &h.week, &h.hour, &h.min, &h.sec, &h.flag}) *f = b[at++];
    *out = h;
    return true;
}

bool read_msg_header(const char* board_path, UsrMsgHeader* out) {
    const int fd = VmFileOpen(board_path, O_RDONLY);
    if (fd < 0) return false;
    std::array<std::uint8_t, kMsgHeaderSize> b{};
    std::size_t got = 0;
    // One read may return fewer bytes than asked, so reading goes on until 132 are in; end of file
    // or an error stops it, and the short count then fails.
    while (got < b.size()) {
        const int n = VmFileRead(fd, static_cast<int>(b.size() - got), b.data() + got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    VmFileClose(fd);
    if (got < b.size()) return false;
    return decode_msg_header(b, out);
}

}  // namespace vsf

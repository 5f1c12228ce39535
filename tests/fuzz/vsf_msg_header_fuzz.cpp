// The message header as the mail, upload, backup and console readers decode it from a file:
// any bytes. A decoded header's texts end in a NUL, and encoding it again gives the input's
// first 132 bytes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "vsf/message_header.h"

namespace {
template <std::size_t N>
void check_text(const char (&t)[N]) {
    if (std::memchr(t, 0, N) == nullptr) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vsf::UsrMsgHeader h;
    const bool ok = vsf::decode_msg_header(std::span<const std::uint8_t>(data, size), &h);
    if (ok != (size >= vsf::kMsgHeaderSize)) std::abort();
    if (!ok) return 0;
    check_text(h.callee_str);
    check_text(h.caller_str);
    check_text(h.cli_info);
    check_text(h.preamble);
    const auto again = vsf::encode_msg_header(h);
    if (std::memcmp(again.data(), data, vsf::kMsgHeaderSize) != 0) std::abort();
    return 0;
}

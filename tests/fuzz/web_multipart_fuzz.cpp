// The multipart reader: a POST head and body as a peer sends them, cut into receives of the
// sizes the input's first bytes choose.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "web/multipart_reader.h"

namespace {

// Holds the reader to its side of the bargain: each piece has a length within the buffer, a file
// name that is not null and no flags but first and last, and nothing follows the piece marked
// last.
class Sink : public web::MultipartSink {
public:
    bool authenticated() override { return logged_in; }
    int piece(MultipartInfo& info, int flags, const std::uint8_t*, int length) override {
        if (length < 0 || length > kMultipartBuffer || info.pchUploadFile == nullptr) std::abort();
        if (done || (flags & ~(kPieceFirst | kPieceLast)) != 0) std::abort();
        if (flags & kPieceLast) done = true;
        return 1;
    }
    bool logged_in = true;
    bool done = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The operators bind left to right, so this is 1 + (data[0] % 64) * 32: from 1 to 2017 bytes,
    // and 97 for a first byte of 3.
    const std::size_t receive = 1 + data[0] % 64 * 32;
    Sink sink;
    sink.logged_in = (data[1] & 1) == 0;
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::size_t blank = text.find("\r\n\r\n");
    if (blank == std::string::npos) return 0;
    const std::string head = text.substr(0, blank + 4);
    const std::string body = text.substr(blank + 4);
    MultipartInfo info;
    // The first receive goes in through multipart_begin, as body bytes that came along with the
    // head; the loop below copies in the rest.
    const std::size_t first = std::min<std::size_t>(body.size(), receive);
    if (!web::multipart_begin(&info, head.c_str(), body.data(), static_cast<int>(first))) return 0;
    if (std::strlen(info.acBoundary) > 2 + kMultipartMaxBoundary) std::abort();
    std::size_t at = first;
    for (;;) {
        const web::MultipartResult r = web::multipart_step(&info, sink);
        if (info.iWriteLocation < 0 || info.iWriteLocation > kMultipartBuffer) std::abort();
        if (info.xVars.vars.count > kPostVarsMax) std::abort();
        if (r.outcome != web::MultipartOutcome::kWait || at >= body.size()) break;
        if (info.iWriteLocation >= kMultipartBuffer) std::abort();  // a full buffer is always acted on
        // The copy is cut to the room left. None of the three sizes can be zero here, so each pass
        // moves forward.
        const std::size_t n = std::min({receive, body.size() - at, static_cast<std::size_t>(kMultipartBuffer - info.iWriteLocation)});
        std::memcpy(info.buffer + info.iWriteLocation, body.data() + at, n);
        info.iWriteLocation += static_cast<int>(n);
        // The terminator may land at index kMultipartBuffer, so the buffer needs one byte more
        // than that.
        info.buffer[info.iWriteLocation] = '\0';
        at += n;
    }
    return 0;
}

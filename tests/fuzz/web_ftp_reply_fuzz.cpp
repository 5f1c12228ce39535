// Fuzzes the FTP download client's reading of the control connection: the input, cut into
// receives by its own first bytes, goes through the reply reader; every reply's words, its
// announced size and its passive-mode address are taken as the client takes them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/ftp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cut = 1 + data[0] % 64;
    web::FtpReplyReader reader;
    const char* text = reinterpret_cast<const char*>(data + 1);
    for (std::size_t at = 0; at < size - 1; at += cut) {
        const std::size_t n = std::min(cut, size - 1 - at);
        reader.feed(text + at, n);
        web::FtpReply r;
        while (reader.next(&r)) {
            if (r.code.size() > web::kFtpCodeMax || r.word.size() > web::kFtpWordMax) std::abort();
            if (r.line.size() > web::kFtpLineMax) std::abort();
            if (web::ftp_announced_size(r.word) < 0) std::abort();
            std::uint32_t address = 0;
            std::uint16_t port = 0;
            _FTPGetDataServInfo(r.line.c_str(), &address, &port);
        }
    }
    return 0;
}

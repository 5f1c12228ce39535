// Fuzzes the FTP side of the reply reader and the passive-mode parser: the input is what an FTP
// server sends on the control connection, fed in chunks the first byte chooses; the text of
// every reply taken goes through the passive-mode parser, which must give -1 or a 16-bit port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "delivery/ftp_upload.h"
#include "delivery/smtp_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t step = size > 0 ? data[0] % 32 + 1 : 1;
    delivery::SmtpReplyReader r(delivery::SmtpReplyReader::Dialect::ftp);
    for (std::size_t at = 0; at < size; at += step) {
        r.feed({data + at, std::min(step, size - at)});
        const int code = r.take();
        if (code == delivery::kNoReply) continue;
        if (code != delivery::kMalformedReply && (code < 100 || code > 999)) std::abort();
        const int port = SpBackup_GetPasvDataPort(r.text());
        if (port < -1 || port > 65535) std::abort();
    }
    return 0;
}

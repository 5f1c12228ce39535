// Fuzzes the SMTP reply reader: the input is what a server sends. Byte by byte (a reply taken
// as soon as it completes) the reader must give the codes of a small model that splits the
// text into lines; in the chunks the first input byte chooses, every complete reply is either
// taken or counted as surplus.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "delivery/smtp_reply.h"

namespace {

std::vector<int> model(const std::uint8_t* data, std::size_t size) {
    std::vector<int> codes;
    std::string line;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] != '\n') {
            line += static_cast<char>(data[i]);
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const bool coded = line.size() >= 3 && line[0] >= '1' && line[0] <= '9' && line[1] >= '0' && line[1] <= '9' &&
                           line[2] >= '0' && line[2] <= '9';
        if (!(coded && line.size() >= 4 && line[3] == '-'))
            codes.push_back(coded ? std::stoi(line.substr(0, 3)) : delivery::kMalformedReply);
        line.clear();
    }
    return codes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<int> want = model(data, size);

    delivery::SmtpReplyReader one;
    std::vector<int> got;
    for (std::size_t i = 0; i < size; ++i) {
        one.feed({data + i, 1});
        for (int c = one.take(); c != delivery::kNoReply; c = one.take()) got.push_back(c);
    }
    if (got != want || one.surplus() != 0) std::abort();

    const std::size_t step = size > 0 ? data[0] % 64 + 1 : 1;
    delivery::SmtpReplyReader chunked;
    std::size_t taken = 0;
    for (std::size_t at = 0; at < size; at += step) {
        chunked.feed({data + at, std::min(step, size - at)});
        const int c = chunked.take();
        if (c != delivery::kNoReply) {
            if (c != delivery::kMalformedReply && (c < 100 || c > 999)) std::abort();
            ++taken;
        }
    }
    if (taken + chunked.surplus() != want.size()) std::abort();
    return 0;
}

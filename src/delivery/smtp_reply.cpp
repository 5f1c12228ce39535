#include "delivery/smtp_reply.h"

namespace delivery {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void SmtpReplyReader::feed(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        if (b == '\n') {
            cr_ = false;
            end_line();
            continue;
        }
        // A CR is part of the line only when something other than LF follows it.
        if (cr_ && length_ < sizeof head_) head_[length_] = '\r';
        if (cr_) ++length_;
        cr_ = b == '\r';
        if (cr_) continue;
        if (length_ < sizeof head_) head_[length_] = static_cast<char>(b);
        ++length_;
    }
}

void SmtpReplyReader::end_line() {
    const bool coded = length_ >= 3 && digit(head_[0]) && head_[0] != '0' && digit(head_[1]) && digit(head_[2]);
    const bool continues = coded && length_ >= 4 && head_[3] == '-';
    length_ = 0;
    if (continues) return;
    const int code = coded ? (head_[0] - '0') * 100 + (head_[1] - '0') * 10 + (head_[2] - '0')
                                             : kMalformedReply;
    if (pending_ == kNoReply) pending_ = code;
    else ++surplus_;
}

int SmtpReplyReader::take() {
    const int code = pending_;
    pending_ = kNoReply;
    return code;
}

void SmtpReplyReader::clear() {
    length_ = 0;
    cr_ = false;
    pending_ = kNoReply;
}

}  // namespace delivery

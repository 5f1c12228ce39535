/*
 * Turns a stream of bytes into reply codes. feed() gathers a line's first characters and its full
 * length, and end_line() decides at each LF whether that line completes a reply. The result stays
 * pending until take() fetches it, so at most one untaken reply is held.
 */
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
        if (cr_ && length_ < kKeep - 1) head_[length_] = '\r';
        if (cr_) ++length_;
        cr_ = b == '\r';
        if (cr_) continue;
        if (length_ < kKeep - 1) head_[length_] = static_cast<char>(b);
        // Counts on beyond the kept characters, so a long line is measured without writing past
        // head_.
        ++length_;
    }
}

void SmtpReplyReader::end_line() {
    // A leading 0 is refused, which keeps codes within 100 to 999. "250-SIZE" continues a reply;
    // "250 OK" ends it.
    const bool coded = length_ >= 3 && digit(head_[0]) && head_[0] != '0' && digit(head_[1]) && digit(head_[2]);
    const bool continues = coded && length_ >= 4 && head_[3] == '-';
    const int code = coded ? (head_[0] - '0') * 100 + (head_[1] - '0') * 10 + (head_[2] - '0') : kMalformedReply;
    const bool blank_after = length_ == 3 || (length_ >= 4 && head_[3] == ' ');
    const std::size_t kept = length_ < kKeep - 1 ? length_ : kKeep - 1;
    // Reset before the early returns, so each path starts the next line afresh.
    length_ = 0;
    if (dialect_ == Dialect::ftp && open_code_ != kNoReply) {
        // Inside a multi-line reply only its closing line counts.
        if (!(coded && code == open_code_ && blank_after)) return;
        open_code_ = kNoReply;
    } else if (continues) {
        if (dialect_ == Dialect::ftp) open_code_ = code;
        return;
    }
    if (pending_ != kNoReply) {
        ++surplus_;
        return;
    }
    pending_ = code;
    std::memcpy(pending_text_, head_, kept);
    pending_text_[kept] = 0;
}

int SmtpReplyReader::take() {
    const int code = pending_;
    if (code != kNoReply) std::memcpy(taken_text_, pending_text_, kKeep);
    pending_ = kNoReply;
    return code;
}

void SmtpReplyReader::clear() {
    length_ = 0;
    open_code_ = kNoReply;
    cr_ = false;
    pending_ = kNoReply;
}

}  // namespace delivery

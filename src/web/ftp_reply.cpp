/*
 * Turns the raw bytes of an FTP control connection into replies and reads the values they carry.
 * Bytes gather in a partial line until a line feed or the length limit, then pass through
 * take_line, which drops blank lines and the inner lines of multi-line replies and queues the rest
 * for next(). That state outlives each feed() call, so a reply may arrive in pieces of any size.
 * The two number readers keep no state and answer 0 for malformed text.
 */
#include "web/ftp_reply.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

namespace web {
namespace {

bool starts_with_code(std::string_view line) {
    return line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) && std::isdigit(static_cast<unsigned char>(line[2]));
}

std::string_view word_at(std::string_view s, std::size_t* at) {
    while (*at < s.size() && (s[*at] == ' ' || s[*at] == '\t')) ++*at;
    const std::size_t from = *at;
    while (*at < s.size() && s[*at] != ' ' && s[*at] != '\t') ++*at;
    return s.substr(from, *at - from);
}

}  // namespace

FtpReply ftp_reply_words(std::string_view line) {
    FtpReply r;
    r.line.assign(line);
    std::size_t at = 0;
    // "150 5242880 bytes" gives code "150" and word "5242880"; a line with one word leaves the
    // second empty.
    r.code.assign(word_at(line, &at).substr(0, kFtpCodeMax));
    r.word.assign(word_at(line, &at).substr(0, kFtpWordMax));
    return r;
}

void FtpReplyReader::take_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!multi_code_.empty()) {
        // Inside a multi-line reply only its closing line counts.
        if (line.size() >= 4 && line.substr(0, 3) == multi_code_ && line[3] == ' ') {
            multi_code_.clear();
            ready_.push_back(ftp_reply_words(line));
        } else if (line == multi_code_) {
            multi_code_.clear();
            ready_.push_back(ftp_reply_words(line));
        }
        return;
    }
    // "220-Hello" only opens the reply and is not queued; lines are then swallowed until "220 " or
    // a bare "220".
    if (starts_with_code(line) && line.size() >= 4 && line[3] == '-') {
        multi_code_.assign(line.substr(0, 3));
        return;
    }
    if (line.empty()) return;
    ready_.push_back(ftp_reply_words(line));
}

void FtpReplyReader::feed(const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (data[i] == '\n') {
            // The view points into partial_, so take_line must copy what it keeps before the clear
            // that follows.
            take_line(partial_);
            partial_.clear();
            continue;
        }
        partial_.push_back(data[i]);
        // A line that does not end is taken at the buffer's length.
        if (partial_.size() >= kFtpLineMax) {
            take_line(partial_);
            partial_.clear();
        }
    }
}

bool FtpReplyReader::next(FtpReply* out) {
    if (ready_.empty()) return false;
    *out = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

void FtpReplyReader::clear() {
    partial_.clear();
    // An open code left here would make the reader swallow later replies while it waited for the
    // old closing line.
    multi_code_.clear();
    ready_.clear();
}

long ftp_announced_size(const std::string& word) {
    // Ten digits cannot overflow the long long; 2147483647 is the largest value returned, and
    // 2147483648 gives 0.
    if (word.empty() || word.size() > 10) return 0;
    long long v = 0;
    for (char c : word) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
        v = v * 10 + (c - '0');
    }
    return v > 0x7FFFFFFFLL ? 0 : static_cast<long>(v);
}

}  // namespace web

int _FTPGetDataServInfo(const char* reply, std::uint32_t* address, std::uint16_t* port) {
    if (reply == nullptr) return 0;
    const char* open = std::strchr(reply, '(');
    const char* close = open ? std::strchr(open, ')') : nullptr;
    if (close == nullptr) return 0;
    unsigned v[6] = {};
    int n = 0;
    const char* p = open + 1;
    while (n < 6) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
        unsigned x = 0;
        int digits = 0;
        // At most four digits are taken, enough for the range check below to refuse "1234" without
        // overflow.
        while (std::isdigit(static_cast<unsigned char>(*p)) && digits < 4) {
            x = x * 10 + static_cast<unsigned>(*p - '0');
            ++p;
            ++digits;
        }
        if (x > 255) return 0;
        v[n++] = x;
        if (n < 6) {
            if (*p != ',') return 0;
            ++p;
        }
    }
    if (p != close) return 0;
    const std::uint32_t host = v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3];
    if (address != nullptr) *address = htonl(host);
    if (port != nullptr) *port = htons(static_cast<std::uint16_t>(v[4] * 256 + v[5]));
    return 1;
}

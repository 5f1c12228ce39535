// Reads an SMTP or FTP server's replies from the bytes as they arrive: lines end at LF (a CR
// before it is dropped), "ddd-" lines continue a reply, and the code of its final line is the
// reply's code. SMTP: the first line that is not "ddd-" ends the reply. FTP: once a reply has
// begun with "ddd-", only a line "ddd" with that code (then a blank or nothing) ends it, and
// the lines between are text. Bytes may come split anywhere; a line of any length is read,
// keeping only its first characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <cstring>

namespace delivery {

inline constexpr int kNoReply = -1;
// The code of a final line that does not start with three digits.
inline constexpr int kMalformedReply = 0;

class SmtpReplyReader {
public:
    enum class Dialect { smtp, ftp };
    explicit SmtpReplyReader(Dialect d = Dialect::smtp) : dialect_(d) {}

    // Takes received bytes. A reply that completes while an earlier one is still untaken is
    // counted as surplus and dropped.
    void feed(std::span<const std::uint8_t> bytes);
    // The code of the oldest complete reply (100 to 999, or kMalformedReply), which is then
    // taken; kNoReply while no reply is complete.
    int take();
    bool has_reply() const { return pending_ != kNoReply; }
    // The first characters of the last line of the reply take() gave last.
    const char* text() const { return taken_text_; }
    // Replies dropped because one was still untaken.
    unsigned surplus() const { return surplus_; }
    // Forgets everything, a line half read included.
    void clear();

private:
    void end_line();

    static constexpr std::size_t kKeep = 128;
    char head_[kKeep] = {};  // the line's first characters
    char pending_text_[kKeep] = {};
    char taken_text_[kKeep] = {};
    std::size_t length_ = 0;  // characters of the line so far (CR excluded)
    bool cr_ = false;        // the last byte was a CR not yet known to end the line
    int pending_ = kNoReply;
    unsigned surplus_ = 0;
    Dialect dialect_;
    int open_code_ = kNoReply;  // FTP: the code of the multi-line reply under way
};

using ReplyReader = SmtpReplyReader;

}  // namespace delivery

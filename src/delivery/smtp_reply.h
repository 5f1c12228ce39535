// Reads an SMTP server's replies from the bytes as they arrive: lines end at LF (a CR before
// it is dropped), "ddd-" lines continue a reply and the first other line ends it, and the code
// of that final line is the reply's code. Bytes may come split anywhere; a line of any length
// is read, keeping only its first characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace delivery {

inline constexpr int kNoReply = -1;
// The code of a final line that does not start with three digits.
inline constexpr int kMalformedReply = 0;

class SmtpReplyReader {
public:
    // Takes received bytes. A reply that completes while an earlier one is still untaken is
    // counted as surplus and dropped.
    void feed(std::span<const std::uint8_t> bytes);
    // The code of the oldest complete reply (100 to 999, or kMalformedReply), which is then
    // taken; kNoReply while no reply is complete.
    int take();
    bool has_reply() const { return pending_ != kNoReply; }
    // Replies dropped because one was still untaken.
    unsigned surplus() const { return surplus_; }
    // Forgets everything, a line half read included.
    void clear();

private:
    void end_line();

    char head_[4] = {};      // the line's first four characters
    std::size_t length_ = 0;  // characters of the line so far (CR excluded)
    bool cr_ = false;        // the last byte was a CR not yet known to end the line
    int pending_ = kNoReply;
    unsigned surplus_ = 0;
};

}  // namespace delivery

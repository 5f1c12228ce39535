// Reading the control connection of the FTP download client: the text received is cut into
// replies, one a line; a multi-line reply ("123-" up to "123 ") counts once, as its last line.
// Each reply gives its first two words. Pure: the client and the fuzz target share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace web {

// The client's text buffer: a line longer than this is taken as a reply at this length.
inline constexpr std::size_t kFtpLineMax = 511;
inline constexpr std::size_t kFtpCodeMax = 15;
inline constexpr std::size_t kFtpWordMax = 127;

struct FtpReply {
    std::string line;  // without its line end
    std::string code;  // the first word, at most kFtpCodeMax characters
    std::string word;  // the second word, at most kFtpWordMax characters
};

// The first two words of a line (blank-separated).
FtpReply ftp_reply_words(std::string_view line);

class FtpReplyReader {
public:
    void feed(const char* data, std::size_t n);
    // The next whole reply; false when none is complete yet.
    bool next(FtpReply* out);
    void clear();

private:
    void take_line(std::string_view line);

    std::string partial_;
    std::string multi_code_;  // the code of an open multi-line reply
    std::deque<FtpReply> ready_;
};

// The announced size of a "150" reply's second word: its decimal value, 0 when it is missing
// or not a number that fits.
long ftp_announced_size(const std::string& word);

}  // namespace web

// The six numbers between "(" and ")" of a "227" reply: address h1.h2.h3.h4 and port
// p1 * 256 + p2, both in network order. 1, or 0 when there is no such group of bytes.
int _FTPGetDataServInfo(const char* reply, std::uint32_t* address, std::uint16_t* port);

// Reading the FTP control connection: replies cut out of receives of any size, multi-line
// replies, the announced size and the passive-mode address.
#include "web/ftp_reply.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Cuts the text into slices of cut bytes and empties the reader after each one, because a receive
// may finish several replies or none. The min keeps the last slice inside the text. A cut of 0
// would never advance.
std::vector<std::string> codes_of(const std::string& text, std::size_t cut) {
    web::FtpReplyReader r;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size(); at += cut) {
        r.feed(text.data() + at, std::min(cut, text.size() - at));
        web::FtpReply reply;
        while (r.next(&reply)) out.push_back(reply.code + "|" + reply.word);
    }
    return out;
}

TEST(FtpReply, RepliesWhateverTheReceivesAre) {
    // The line that starts with a blank does not end the multi-line reply although it holds 220;
    // "220 ready" does. "331 pw" ends in a bare newline, which is accepted too.
    const std::string text =
        "220-Welcome\r\n 220 inside the text\r\n220 ready\r\n331 pw\n150 1048576 bytes\r\n226 done\r\n";
    const std::vector<std::string> want = {"220|ready", "331|pw", "150|1048576", "226|done"};
    for (std::size_t cut : {1u, 2u, 7u, 511u}) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(codes_of(text, cut), want);
    }
    // A line that never ends is taken at the buffer's length; nothing is kept beyond it.
    const auto long_line = codes_of("150 " + std::string(600, '9'), 600);
    ASSERT_EQ(long_line.size(), 1u);
    // The 4 is "150|"; the digits after it are cut at kFtpWordMax.
    EXPECT_EQ(long_line[0].size(), 4 + web::kFtpWordMax);
}

TEST(FtpReply, AnnouncedSize) {
    struct Case {
        const char* word;
        long want;
    };
    // The whole word must be digits, and 2147483647 is the largest size taken. Anything else gives
    // 0, the same as no size.
    const Case kCases[] = {{"1048576", 1048576}, {"", 0}, {"Opening", 0}, {"12a", 0}, {"2147483647", 2147483647},
                           {"2147483648", 0},    {"99999999999", 0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(web::ftp_announced_size(c.word), c.want);
    }
}

TEST(FtpReply, PassiveAddress) {
    struct Case {
        const char* reply;
        bool ok;
        const char* address;
        std::uint16_t port;
    };
    // The port is high * 256 + low: 26 * 256 + 133 = 6789. Exactly six numbers, both parentheses
    // and no blanks are required.
    const Case kCases[] = {
        {"227 Entering Passive Mode (10,1,1,1,26,133)", true, "10.1.1.1", 6789},
        {"227 (127,0,0,1,0,0)", true, "127.0.0.1", 0},
        {"227 (256,0,0,1,0,0)", false, "", 0},
        {"227 (1,2,3,4,5)", false, "", 0},
        {"227 (1,2,3,4,5,6,7)", false, "", 0},
        {"227 1,2,3,4,5,6)", false, "", 0},
        {"227 (1,2,3,4,5,6", false, "", 0},
        {"227 (1, 2,3,4,5,6)", false, "", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.reply);
        std::uint32_t a = 0;
        std::uint16_t p = 0;
        ASSERT_EQ(_FTPGetDataServInfo(c.reply, &a, &p), c.ok ? 1 : 0);
        if (!c.ok) continue;
        in_addr ia{};
        // Both results are in network byte order, so the address goes in unchanged and the port
        // passes through ntohs.
        ia.s_addr = a;
        EXPECT_STREQ(inet_ntoa(ia), c.address);
        EXPECT_EQ(ntohs(p), c.port);
    }
}

}  // namespace

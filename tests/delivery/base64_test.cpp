/*
 * Checks the Base64 encoders against fixed texts and against a separate decoder. Short inputs are
 * compared with literal strings, while long patterned input goes piece by piece through the
 * line-breaking encoder and is decoded back. The trace test turns on the global tr1_Flag and
 * empties the captured log after each encoder call, so a call added in between would shift the
 * expected lines.
 */
#include "delivery/base64.h"

#include <gtest/gtest.h>

#include "delivery/base64_decode.h"
#include "app/app_state.h"
#include "delivery/mail_body.h"
#include "sys/log_capture.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }


TEST(Base64, Rfc4648Vectors) {
    // Lengths 0 to 6 meet each padding case: 1 and 4 bytes end in two "=", 2 and 5 in one, the
    // rest in none.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(base64_encode(bytes_of(in)), want);
        char out[16];
        const std::string s(in);
        EXPECT_EQ(Base64_encode_Bin(out, sizeof out, reinterpret_cast<const std::uint8_t*>(s.data()), static_cast<int>(s.size())),
                  static_cast<int>(std::string(want).size()));
        EXPECT_STREQ(out, want);
    }
}

TEST(Base64, EncodeBinNeverWritesPastItsBuffer) {
    const auto in = bytes_of("foobar");
    char out[8];
    std::memset(out, '#', sizeof out);
    // Six bytes need 8 characters and a NUL. With room for 5, one group of 4 and the NUL fit, so
    // encoding stops after "foo", and out[5], the first byte past the limit, keeps its '#'.
    EXPECT_EQ(Base64_encode_Bin(out, 5, in.data(), 6), 4);
    EXPECT_STREQ(out, "Zm9v");
    EXPECT_EQ(out[5], '#');
    EXPECT_EQ(Base64_encode_Bin(out, 5, in.data(), 0), 0);
    EXPECT_STREQ(out, "");
}

TEST(Base64Lines, LinesOf76AcrossPiecesDecodeToTheBytes) {
    struct Case {
        const char* name;
        std::vector<std::size_t> pieces;
    };
    // A 76-character line holds 57 bytes. In the third case 174 bytes leave 4 characters on a
    // fourth line, which the next pieces must continue: 4 + 40 + 12 + 4 = 60. Pieces before the
    // last are multiples of 3 long, as padding inside the text would stop decode_base64 early.
    const Case cases[] = {
        {"one chunk of 6144", {6144}},
        {"two chunks and a tail of 2", {6144, 6144, 158}},
        {"pieces that end mid-line", {57 * 3 + 3, 30, 9, 1}},
        {"exactly one line", {57}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> all;
        delivery::Base64Lines lines;
        std::string text;
        for (std::size_t n : c.pieces) {
            std::vector<std::uint8_t> p(n);
            // all still has its old length here, so the pattern runs on across pieces.
            for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>((all.size() + i) * 131 + 7);
            all.insert(all.end(), p.begin(), p.end());
            lines.append(p, text);
        }
        EXPECT_EQ(mail_test::decode_base64(text), all);
        std::size_t start = 0;
        while (start < text.size()) {
            const auto crlf = text.find("\r\n", start);
            const std::size_t len = (crlf == std::string::npos ? text.size() : crlf) - start;
            EXPECT_LE(len, 76u);
            if (crlf != std::string::npos) {
                EXPECT_EQ(len, 76u) << "a full line before every break";
            }
            start = crlf == std::string::npos ? text.size() : crlf + 2;
        }
    }
}

// The allocating encoder of the AUTH LOGIN texts and the attachment buffer's encoder: the
// text, its length, and the mail trace's lines with the sizes they report.
TEST(Base64, AllocatingAndAttachmentEncodersTraceTheirSizesWithTheMailTrace) {
    struct Case {
        const char* in;
        const char* want;
        int alloc;  // ((n / 3) * 12 + 12) / 3 + 1, plus 2 for every 80 of those, plus 2
    };
    // For 16 bytes: 16 / 3 = 5, (60 + 12) / 3 + 1 = 25, no full 80, plus 2 gives 27.
    const Case cases[] = {
        {"", "", 7},
        {"f", "Zg==", 7},
        {"foobar", "Zm9vYmFy", 15},
        {"user@example.com", "dXNlckBleGFtcGxlLmNvbQ==", 27},
    };
    test::LogCapture log;
    tr1_Flag = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string in(c.in);
        const int n = static_cast<int>(in.size());
        int len = -1;
        char* text = base64_encode(reinterpret_cast<const std::uint8_t*>(in.data()), n, &len);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.want);
        EXPECT_EQ(len, static_cast<int>(std::strlen(c.want)));
        std::free(text);
        std::vector<std::string> want_log = {"\r\nalloc size " + std::string(c.alloc < 10 ? "0" : "") + std::to_string(c.alloc) +
                                             "> length " + (n < 10 ? "0" : "") + std::to_string(n) + "> "};
        if (n % 3 != 0) want_log.push_back(" length is no ZERO ");
        want_log.push_back("return length " + std::string(len < 10 ? "0" : "") + std::to_string(len) + ">\r\n");
        EXPECT_EQ(log.take(), want_log);

        // wav_base64_encode gets only the length; its input is the global uc_file_buf.
        std::memcpy(uc_file_buf, in.data(), in.size());
        len = -1;
        EXPECT_STREQ(wav_base64_encode(n, &len), c.want);
        EXPECT_EQ(len, static_cast<int>(std::strlen(c.want)));
        const auto wav_log = log.take();
        ASSERT_GE(wav_log.size(), 3u);
        // The bytes in whole groups of 3, padded to two digits: 16 gives 15, 1 gives "00".
        EXPECT_EQ(wav_log[1], "k " + std::string(n / 3 * 3 < 10 ? "0" : "") + std::to_string(n / 3 * 3) + "> ");
        EXPECT_EQ(wav_log.back(), want_log.back());
    }
    tr1_Flag = 0;
    char* quiet = base64_encode(reinterpret_cast<const std::uint8_t*>("fo"), 2, nullptr);
    EXPECT_STREQ(quiet, "Zm8=");
    std::free(quiet);
    EXPECT_TRUE(log.take().empty()) << "no trace with the mail trace off";
    EXPECT_EQ(base64_encode(nullptr, -1, nullptr), nullptr);
}

}  // namespace

#include "delivery/base64.h"

#include <gtest/gtest.h>

#include "delivery/base64_decode.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }


TEST(Base64, Rfc4648Vectors) {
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

}  // namespace

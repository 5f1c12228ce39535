/*
 * Checks the string helpers that take apart an HTTP request: picking the nth token, decoding an
 * escaped string in place and searching without regard to case.
 */
#include "web/http_strings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HttpGetToken, CountsOnlyTokensASeparatorCloses) {
    struct Case {
        const char* text;
        int n;
        int want_len;
        const char* want;
    };
    // A run of separators counts as one, and a question mark closes a token as a space does, so
    // the second token of "GET /?x=1 HTTP/1.0" is just "/".
    const Case kCases[] = {
        {"GET /index.htm HTTP/1.0", 1, 3, "GET"},
        {"GET /index.htm HTTP/1.0", 2, 10, "/index.htm"},
        {"GET /?x=1 HTTP/1.0", 2, 1, "/"},
        {"GET   //a.htm  x", 2, 7, "//a.htm"},
        {"GET /index.htm", 2, -1, nullptr},  // the path has not ended yet
        {"GET", 1, -1, nullptr},
        {"", 1, -1, nullptr},
        {"a b ", 3, -1, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.text) + " #" + std::to_string(c.n));
        const char* start = nullptr;
        EXPECT_EQ(_HttpGetToken(c.text, c.n, &start), c.want_len);
        if (c.want) {
            // The token is handed back as a start and a length inside the request text, so it has
            // to be cut out before comparing.
            EXPECT_EQ(std::string(start, static_cast<std::size_t>(c.want_len)), c.want);
        }
    }
}

TEST(HttpDecodeString, PlusEscapesAndACutEscape) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case kCases[] = {
        {"x%41+y", "xA y"}, {"a%2", "a"}, {"a%", "a"}, {"%zz", "\0"}, {"100%25", "100%"}, {"plain", "plain"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        // Decoding writes into its argument, so the literal is copied first.
        std::string s = c.in;
        _HttpDecodeString(s.data());
        // The comparison stops at the first zero byte, so the "\0" expected for "%zz" means an
        // empty C string.
        EXPECT_STREQ(s.c_str(), c.want);
    }
}

TEST(HttpStrStrNoCase, IgnoresCase) {
    const char* head = "POST / HTTP/1.0\r\ncontent-length: 12\r\n";
    EXPECT_EQ(_HttpStrStrNoCase(head, "Content-Length:"), head + 17);
    EXPECT_EQ(_HttpStrStrNoCase(head, "multipart"), nullptr);
}

}  // namespace

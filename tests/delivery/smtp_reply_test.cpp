/*
 * Checks how SmtpReplyReader turns a stream of bytes into reply codes, independent of how the
 * bytes are split over feed() calls. The reader collects a line until LF, judges it by its first
 * characters, and hands a finished reply out once through take(), which otherwise gives kNoReply.
 * It keeps one reply at a time, so a caller has to take it before feeding the next. The FTP
 * dialect differs in how a multi-line reply ends.
 */
#include "delivery/smtp_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using delivery::kMalformedReply;
using delivery::kNoReply;
using delivery::SmtpReplyReader;

// The span only points into the string. A temporary argument lives until the end of the full
// expression, so it may be passed straight to feed(), but the span must not be stored.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every code the reader gives for the text, fed whole and then one byte at a time.
std::vector<int> codes(const std::string& text, bool bytewise) {
    SmtpReplyReader r;
    std::vector<int> out;
    // Taking until kNoReply after each feed leaves the reader empty, so no later reply is counted
    // as surplus.
    auto drain = [&] {
        for (int c = r.take(); c != kNoReply; c = r.take()) out.push_back(c);
    };
    if (!bytewise) {
        r.feed(as_bytes(text));
        drain();
        return out;
    }
    for (char ch : text) {
        r.feed(as_bytes(std::string(1, ch)));
        drain();
    }
    return out;
}

TEST(SmtpReplyReader, FinalLineDecidesWhereverTheBytesSplit) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<int> want;
    };
    // A hyphen after the code marks a line as continued, and its code is ignored: 220- followed by
    // "554 no" gives 554. The first digit may not be 0, whether or not a hyphen follows. A CR
    // counts as part of the line unless LF comes next, so "2\r50" has no valid code, while
    // "250\r-" has a CR in the fourth place, not a hyphen, and is final.
    const Case cases[] = {
        {"one line", "220 mail.test ESMTP\r\n", {220}},
        {"bare LF ends a line", "250 ok\n", {250}},
        {"no text after the code", "354\r\n", {354}},
        {"multi-line reply gives the last line's code", "250-mail.test\r\n250-AUTH LOGIN\r\n250 HELP\r\n", {250}},
        {"continuation codes do not count", "220-first 250\r\n554 no\r\n", {554}},
        {"a code inside the text is not a code", "250 hello 220 there\r\n", {250}},
        {"half a reply is no reply", "250-more to come\r\n", {}},
        {"no line end yet", "220 waiting", {}},
        {"text without digits", "hello\r\n", {kMalformedReply}},
        {"two digits", "25 ok\r\n", {kMalformedReply}},
        {"leading zero is no code", "050 ok\r\n", {kMalformedReply}},
        {"nor does it continue a reply", "050-ok\r\n", {kMalformedReply}},
        {"empty line", "\r\n", {kMalformedReply}},
        {"CR inside a line stays in it", "2\r50 x\r\n", {kMalformedReply}},
        {"a lone CR then the code", "250\r-\r\n", {250}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codes(c.text, false), c.want);
        EXPECT_EQ(codes(c.text, true), c.want);
    }
}

TEST(FtpReplyReader, MultiLineRepliesEndAtTheirOwnCode) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<int> want;
    };
    // After "220-" just a line with 220 and a blank or nothing behind it closes the reply. "230
    // not the end", "220-b" and "220x" are therefore passed over, and free text is allowed in
    // between, though on its own it is malformed.
    const Case cases[] = {
        {"banner of several lines", "220-welcome\r\nsome text\r\n230 not the end\r\n220 ready\r\n", {220}},
        {"the closing code needs its blank", "220-a\r\n220-b\r\n220x\r\n220\r\n", {220}},
        {"one line", "227 Entering Passive Mode (1,2,3,4,5,6)\r\n", {227}},
        {"text line alone", "hello\r\n", {kMalformedReply}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool bytewise : {false, true}) {
            SmtpReplyReader r(SmtpReplyReader::Dialect::ftp);
            std::vector<int> got;
            // The step is 1 or the whole length, so the same loop feeds byte by byte or runs
            // exactly once.
            for (std::size_t at = 0; at < c.text.size(); at += bytewise ? 1 : c.text.size()) {
                r.feed(as_bytes(c.text.substr(at, bytewise ? 1 : std::string::npos)));
                for (int code = r.take(); code != kNoReply; code = r.take()) got.push_back(code);
            }
            EXPECT_EQ(got, c.want);
        }
    }
    SmtpReplyReader r(SmtpReplyReader::Dialect::ftp);
    r.feed(as_bytes("227 Entering Passive Mode (10,1,1,5,19,137).\r\n"));
    r.take();
    // The final line stays readable after take(), without its CR LF.
    EXPECT_STREQ(r.text(), "227 Entering Passive Mode (10,1,1,5,19,137).");
}

TEST(SmtpReplyReader, AVeryLongLineKeepsItsCode) {
    SmtpReplyReader r;
    r.feed(as_bytes("250-" + std::string(100000, 'x') + "\r\n"));
    EXPECT_FALSE(r.has_reply());
    // 70004 characters are more than 16 bits can count, and the code from the start of the line
    // must survive them. No reply exists before the line end arrives.
    r.feed(as_bytes("235 " + std::string(70000, 'y')));
    EXPECT_FALSE(r.has_reply());
    r.feed(as_bytes("\r\n"));
    EXPECT_EQ(r.take(), 235);
}

TEST(SmtpReplyReader, ASecondReplyBeforeTheFirstIsTakenIsSurplus) {
    SmtpReplyReader r;
    r.feed(as_bytes("250 one\r\n354 two\r\n"));
    // The first reply is kept and the second is merely counted, so the next take() finds nothing.
    EXPECT_EQ(r.surplus(), 1u);
    EXPECT_EQ(r.take(), 250);
    EXPECT_EQ(r.take(), kNoReply);
}

TEST(SmtpReplyReader, ClearForgetsAHalfReadLine) {
    SmtpReplyReader r;
    r.feed(as_bytes("55"));
    r.clear();
    // With "55" still held this would read as 550. After clear() the line starts at "0 ok" and has
    // no valid code.
    r.feed(as_bytes("0 ok\r\n"));
    EXPECT_EQ(r.take(), kMalformedReply);
    r.feed(as_bytes("22"));
    r.clear();
    r.feed(as_bytes("220 ok\r\n"));
    EXPECT_EQ(r.take(), 220);
}

}  // namespace

/*
 * Checks the two steps that turn the start of an HTTP request into a file to serve.
 * read_request_head sorts the text by method and extracts the name, and check_request_name then
 * judges such a name and finds its type from the extension. Both tests walk a table, so a new rule
 * usually means a new row.
 */
#include "web/request_head.h"

#include <gtest/gtest.h>

namespace {

using web::HeadKind;
using web::NameVerdict;

TEST(ReadRequestHead, Cases) {
    struct Case {
        const char* head;
        HeadKind kind;
        const char* name;
    };
    // The name loses its leading slash and anything from the question mark on, and an empty name
    // becomes index.htm. A line that has not ended gives kWait, so a partial name is not reported.
    // The space after GET decides between kUndecodable and kGetWithoutName.
    const Case kCases[] = {
        {"GET / HTTP/1.0\r\n", HeadKind::kGet, "index.htm"},
        {"GET /?x=1 HTTP/1.0\r\n", HeadKind::kGet, "index.htm"},
        {"get /style.css HTTP/1.1\r\n", HeadKind::kGet, "style.css"},
        {"GET /a.htm?b HTTP/1.0\r\n", HeadKind::kGet, "a.htm"},
        {"GET /a.htm\r\nHost: x \r\n", HeadKind::kGet, "a.htm"},
        {"GET /index", HeadKind::kWait, ""},  // the rest of the line is on its way
        {"GE", HeadKind::kWait, ""},
        {"GET\r\n\r\n", HeadKind::kUndecodable, ""},
        {"GET \r\n\r\n", HeadKind::kGetWithoutName, ""},
        {"POST / HTTP/1.0\r\n", HeadKind::kPost, ""},
        {"PUT / HTTP/1.0\r\n", HeadKind::kUnknown, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.head);
        const auto r = web::read_request_head(c.head);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.name, c.name);
    }
}

TEST(CheckRequestName, TypesAndRefusals) {
    struct Case {
        std::string name;
        NameVerdict verdict;
        HttpFileType type;
    };
    // A ".." counts as climbing out only when it is a whole path component, after either kind of
    // slash; "a..b.htm" passes. The longest accepted name has 127 characters: 123 + 4 passes, 124
    // + 4 does not.
    const Case kCases[] = {
        {"index.htm", NameVerdict::kOk, kFileHtm},
        {"page.HTML", NameVerdict::kOk, kFileHtm},
        {"data.json", NameVerdict::kOk, kFileJs},
        {"a.b.css", NameVerdict::kOk, kFileCss},
        {"1_5.wav", NameVerdict::kOk, kFileWav},
        {"SGTYPE1.rom", NameVerdict::kOk, kFileRom},
        {"x.png", NameVerdict::kOk, kFilePng},
        {"README", NameVerdict::kUnknownType, kFileHtm},
        {"a.txt", NameVerdict::kUnknownType, kFileHtm},
        {"../etc/passwd.htm", NameVerdict::kClimbsOut, kFileHtm},
        {"sub/../../x.htm", NameVerdict::kClimbsOut, kFileHtm},
        {"..\\x.htm", NameVerdict::kClimbsOut, kFileHtm},
        {"..", NameVerdict::kClimbsOut, kFileHtm},
        {"a..b.htm", NameVerdict::kOk, kFileHtm},
        {"%2e%2e/x.htm", NameVerdict::kOk, kFileHtm},  // not decoded: a plain file name
        {std::string(123, 'a') + ".htm", NameVerdict::kOk, kFileHtm},
        {std::string(124, 'a') + ".htm", NameVerdict::kTooLong, kFileHtm},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        HttpFileType t = kFileHtm;
        EXPECT_EQ(web::check_request_name(c.name, &t), c.verdict);
        // The type is compared only for accepted names; in the other rows kFileHtm is just a
        // filler.
        if (c.verdict == NameVerdict::kOk) {
            EXPECT_EQ(t, c.type);
        }
    }
}

}  // namespace

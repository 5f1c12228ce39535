/*
 * Feeds multipart form posts to the reader the way a server would, in receives of chosen sizes,
 * and checks what comes out. Small builders put a body together from variable parts, file parts
 * and a closing boundary. feed() copies it piecemeal into the reader's buffer and steps the reader
 * until it stops waiting, while a Recorder stands in for the sink and keeps the file pieces. What
 * is expected must not depend on how the bytes were split, so several tests repeat one body with
 * different sizes. The last tests call the boundary parsing and the boundary search directly.
 */
#include "web/multipart_reader.h"

#include <gtest/gtest.h>

#include "sys/log_capture.h"
#include "web/web_trace.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Piece {
    int flags;
    std::string data;
};

// Records what the reader hands on; answers the last piece with `result`.
class Recorder : public web::MultipartSink {
public:
    bool authenticated() override { return logged_in; }
    int piece(MultipartInfo& info, int flags, const std::uint8_t* data, int length) override {
        // The bytes are copied, so the record stays valid after the reader reuses its buffer.
        pieces.push_back({flags, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length))});
        // Assigning a null pointer to a std::string is undefined, so a missing name is recorded as
        // a word.
        file_name = info.pchUploadFile ? info.pchUploadFile : "(null)";
        return result;
    }
    std::string file() const {
        std::string all;
        for (const Piece& p : pieces) all += p.data;
        return all;
    }
    bool logged_in = true;
    int result = 1;
    std::vector<Piece> pieces;
    std::string file_name;
};

// This is the value as the header gives it. In the body each boundary line puts two more dashes in
// front, and the closing line adds two behind.
const std::string kBoundary = "----formb0undary";

// The length stays 99 whatever body a test feeds, so the end of a post has to be recognised by its
// closing boundary.
std::string head(const std::string& boundary = kBoundary) {
    return "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + boundary +
           "\r\nContent-Length: 99\r\n\r\n";
}
// The line end after the value belongs to the boundary line that follows and is not part of the
// value. That is why a value may hold line ends of its own.
std::string var_part(const std::string& name, const std::string& value) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}
std::string file_part(const std::string& name, const std::string& file, const std::string& data) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + file +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}
std::string closing() { return "--" + kBoundary + "--\r\n"; }

// A byte pattern without line ends, so only the boundary lines the test writes are found.
std::string data_of(std::size_t n) {
    std::string s(n, 'x');
    // 7 * i alone would repeat every 26 bytes. Adding i / 13 moves the letters on by two per 26,
    // so byte 0 is 'a' and byte 26 is 'c', and a lost or repeated stretch shows up.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return s;
}

struct Outcome {
    web::MultipartOutcome outcome = web::MultipartOutcome::kWait;
    int result = 0;
    Pairs vars;
    int kind = -1, number = -1;
};

// Feeds body to the reader: `first` bytes arrive with the head, the rest in receives of at
// most `receive` bytes (each as large as the buffer has room for), as the server would.
Outcome feed(const std::string& body, Recorder& rec, std::size_t first, std::size_t receive) {
    MultipartInfo info;
    const std::string h = head();
    // Clipping lets a test pass a large number, such as 100000, to say that the whole body comes
    // with the head.
    first = std::min(first, body.size());
    EXPECT_TRUE(web::multipart_begin(&info, h.c_str(), body.data(), static_cast<int>(first)));
    Outcome run;
    std::size_t at = first;
    for (;;) {
        const web::MultipartResult r = web::multipart_step(&info, rec);
        // The reader is stepped once more after the last bytes are in. If it still waits then, the
        // run ends with kWait instead of looping.
        if (r.outcome != web::MultipartOutcome::kWait || at >= body.size()) {
            run.outcome = r.outcome;
            run.result = r.result;
            break;
        }
        // The loop relies on the reader to free space or to give up when its buffer is full. With
        // no room left, n is 0 and nothing would advance.
        const std::size_t room = static_cast<std::size_t>(kMultipartBuffer - info.iWriteLocation);
        const std::size_t n = std::min({room, receive, body.size() - at});
        std::memcpy(info.buffer + info.iWriteLocation, body.data() + at, n);
        info.iWriteLocation += static_cast<int>(n);
        at += n;
    }
    // The variables live inside info, which ends with this function, so they are copied out.
    for (int i = 0; i < info.xVars.vars.count; ++i)
        run.vars.emplace_back(info.xVars.vars.pairs[i].name, info.xVars.vars.pairs[i].value);
    run.kind = info.iUploadKind;
    run.number = info.iUploadNumber;
    return run;
}

TEST(MultipartReader, VariablesOnlyEndAtTheClosingBoundary) {
    Recorder rec;
    const std::string body = var_part("IF0DHCP", "1") + var_part("REDIRECT", "settings.htm") +
                             var_part("NOTE", "two\r\nlines") + var_part("EMPTY", "") + closing();
    // One byte at a time cuts each boundary line at every possible place, 7 cuts at shifting ones,
    // and 2000 lets several parts arrive together.
    for (std::size_t receive : {std::size_t{1}, std::size_t{7}, std::size_t{2000}}) {
        SCOPED_TRACE(receive);
        const Outcome r = feed(body, rec, 0, receive);
        EXPECT_EQ(r.outcome, web::MultipartOutcome::kVariables);
        EXPECT_EQ(r.vars, (Pairs{{"IF0DHCP", "1"}, {"REDIRECT", "settings.htm"}, {"NOTE", "two\r\nlines"}, {"EMPTY", ""}}));
    }
    EXPECT_TRUE(rec.pieces.empty());
    EXPECT_EQ(feed(closing(), rec, 0, 2000).outcome, web::MultipartOutcome::kVariables);  // no parts at all
}

TEST(MultipartReader, TheWebTraceNamesEachBoundaryLineStillHeldBehindAVariable) {
    test::LogCapture log;
    tr3_Flag = 1;
    Recorder rec;
    // Held at once: behind the first value two more boundary lines, behind the second one,
    // behind the third only the closing line, which is the front.
    const std::string body = var_part("A", "1") + var_part("B", "22") + var_part("C", "333") + closing();
    EXPECT_EQ(feed(body, rec, body.size(), 2000).outcome, web::MultipartOutcome::kVariables);
    // Switched off before the first ASSERT, which would leave the test early and keep the trace on
    // for later tests.
    tr3_Flag = 0;
    std::vector<std::string> ends;
    for (const auto& t : log.take())
        if (t.rfind("boundary end founded[", 0) == 0) ends.push_back(t);
    // Two lines are named behind A, one behind B and none behind C.
    ASSERT_EQ(ends.size(), 3u);
    // The buffer starts with a line end of its own in front of the first boundary line.
    const std::size_t second = 2 + var_part("A", "1").size() - 2;
    char want[64];
    // The first line named is the one behind B's value. Part A takes 67 bytes and part B 68, so
    // the line end before C's boundary lies at 67 + 68 = 135, printed as 00000087.
    std::snprintf(want, sizeof want, "boundary end founded[%08zx]\r\n", second + var_part("B", "22").size());
    EXPECT_EQ(ends[0], want);
}

// Data goes out in blocks of 1024 bytes as soon as they are certain to be file content, so 5000
// bytes need several pieces. Only the first and the last carry a flag.
TEST(MultipartReader, FileGoesOutInPiecesOfFirstMiddleAndLast) {
    const std::string data = data_of(5000);
    const std::string body = var_part("VSFPT_UPLOAD", "42") + file_part("uploadfile", "C:\\dir\\15.wav", data) + closing();
    Recorder rec;
    const Outcome r = feed(body, rec, 300, 2000);
    EXPECT_EQ(r.outcome, web::MultipartOutcome::kUploadDone);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.kind, kUploadVoice);
    // The number comes from the VSFPT_UPLOAD variable sent ahead of the file, not from the 15 in
    // the file name.
    EXPECT_EQ(r.number, 42);
    EXPECT_EQ(rec.file_name, "C:\\dir\\15.wav");
    ASSERT_GE(rec.pieces.size(), 3u);
    EXPECT_EQ(rec.pieces.front().flags, kPieceFirst);
    EXPECT_EQ(rec.pieces.front().data.size(), 1024u);
    // Writing the bound as i + 1 < size() leaves out the last piece, which has its own flag and
    // may be shorter.
    for (std::size_t i = 1; i + 1 < rec.pieces.size(); ++i) {
        EXPECT_EQ(rec.pieces[i].flags, 0);
        EXPECT_EQ(rec.pieces[i].data.size(), 1024u);
    }
    EXPECT_EQ(rec.pieces.back().flags, kPieceLast);
    EXPECT_EQ(rec.file(), data);
}

TEST(MultipartReader, SmallFileIsOnePieceWithBothFlags) {
    struct Case {
        const char* name;
        std::size_t first, receive;
    };
    const Case kCases[] = {
        {"data and closing boundary with the head", 100000, 2000},
        {"the rest in later receives", 150, 10},
        {"one byte at a time", 0, 1},
    };
    // The data ends in a line end and the first 8 characters of a real boundary line, which must
    // come through as content. At 1000 + 4 + 6 = 1010 bytes it still fits in one piece of 1024.
    const std::string data = data_of(1000) + "\r\n--" + kBoundary.substr(0, 6);  // a near-boundary inside
    const std::string body = file_part("uploadfile", "img.rom", data) + closing();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        const Outcome r = feed(body, rec, c.first, c.receive);
        EXPECT_EQ(r.outcome, web::MultipartOutcome::kUploadDone);
        ASSERT_EQ(rec.pieces.size(), 1u);
        EXPECT_EQ(rec.pieces[0].flags, kPieceFirst | kPieceLast);
        EXPECT_EQ(rec.pieces[0].data, data);
        EXPECT_EQ(r.kind, kUploadImage);
    }
}

// An empty file still produces one piece, of length zero, so the sink gets its chance to finish.
// The sink's answer, 4 here, reaches the caller unchanged.
TEST(MultipartReader, EmptyFileAndResultOfTheLastPiece) {
    Recorder rec;
    rec.result = 4;
    const Outcome r = feed(file_part("uploadfile", "a.wav", "") + closing(), rec, 5000, 2000);
    EXPECT_EQ(r.result, 4);
    ASSERT_EQ(rec.pieces.size(), 1u);
    EXPECT_EQ(rec.pieces[0].data, "");
}

// The login is asked for before anything is stored, so even a .PASSWORD variable in the same post
// is not kept.
TEST(MultipartReader, StrangerEndsThePostBeforeAnyVariableOrPiece) {
    Recorder rec;
    rec.logged_in = false;
    const Outcome r = feed(var_part(".PASSWORD", "x") + file_part("uploadfile", "a.rom", data_of(3000)) + closing(), rec, 0,
                       2000);
    EXPECT_EQ(r.outcome, web::MultipartOutcome::kStranger);
    EXPECT_TRUE(r.vars.empty());
    EXPECT_TRUE(rec.pieces.empty());
}

// File data can leave the buffer in pieces, but a part header or a value has to be held whole
// until its end is seen. One that fills the buffer can never be completed, so the post is closed.
TEST(MultipartReader, PartHeaderThatDoesNotFitCloses) {
    Recorder rec;
    const std::string body = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(2100, 'n') +
                             "\"\r\n\r\nv\r\n" + closing();
    EXPECT_EQ(feed(body, rec, 0, 2000).outcome, web::MultipartOutcome::kClose);
    // A value that never ends fills the buffer the same way.
    EXPECT_EQ(feed(var_part("A", std::string(2500, 'v')), rec, 0, 2000).outcome, web::MultipartOutcome::kClose);
}

// K0 to K49 take the 50 places, and K50 to K54 are dropped without ending the post. VSFPT_UPLOAD
// comes as the 56th variable, so it is missing from the list and yet sets the upload number.
TEST(MultipartReader, FiftyVariablesAreKeptAndTheRestDropped) {
    std::string body;
    for (int i = 0; i < 55; ++i) body += var_part("K" + std::to_string(i), "v");
    body += var_part("VSFPT_UPLOAD", "11") + file_part("uploadfile", "7.wav", "abc") + closing();
    Recorder rec;
    const Outcome r = feed(body, rec, 0, 2000);
    EXPECT_EQ(r.outcome, web::MultipartOutcome::kUploadDone);
    ASSERT_EQ(r.vars.size(), 50u);
    EXPECT_EQ(r.vars.back().first, "K49");
    EXPECT_EQ(r.number, 11);  // still read: it selects what the file is
    EXPECT_EQ(rec.file_name, "7.wav");
    EXPECT_EQ(rec.file(), "abc");
}

TEST(MultipartReader, BoundaryValues) {
    struct Case {
        const char* name;
        std::string content_type;
        bool ok;
        std::string boundary;
    };
    const std::string b70(70, 'b');
    // The stored boundary already has the two leading dashes of a body line. The limit of 70
    // characters, which RFC 2046 sets, applies to the value without them and without quotes.
    const Case kCases[] = {
        {"plain", "multipart/form-data; boundary=abc", true, "--abc"},
        {"quoted", "multipart/form-data; boundary=\"abc\"", true, "--abc"},
        {"followed by a parameter", "multipart/form-data; boundary=abc; charset=x", true, "--abc"},
        {"70 characters", "multipart/form-data; boundary=" + b70, true, "--" + b70},
        {"71 characters", "multipart/form-data; boundary=" + b70 + "b", false, ""},
        {"empty", "multipart/form-data; boundary=", false, ""},
        {"missing", "multipart/form-data", false, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MultipartInfo info;
        const std::string h = "POST / HTTP/1.0\r\nContent-Type: " + c.content_type + "\r\n\r\n";
        EXPECT_EQ(web::multipart_begin(&info, h.c_str(), "", 0), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(info.acBoundary), c.boundary);
        }
    }
}

TEST(MultipartReader, FindBoundaryNeedsTheLineEndAndTheWholeBoundary) {
    const std::string b = "--xy";
    struct Case {
        std::string text;
        int want;
    };
    // The result points at the line end before the boundary, hence 2 for "ab\r\n--xy". A boundary
    // at the very start has no line end before it and is passed over, which is why the second case
    // gives 4 and not 0.
    const Case kCases[] = {{"ab\r\n--xy", 2}, {"--xy\r\n--xy", 4}, {"ab\r\n--x", -1}, {"ab\n--xy", -1}, {"", -1}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        // The length is passed along, so the search is bounded by it rather than by a terminating
        // zero.
        const char* at = web::_HttpFindMultipartBoundary(c.text.data(), static_cast<int>(c.text.size()), b.c_str());
        EXPECT_EQ(at ? static_cast<int>(at - c.text.data()) : -1, c.want);
    }
}

}  // namespace

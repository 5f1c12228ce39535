// Multipart posts through the server: the answer to each upload result, the download token, a
// stranger's upload and the variables of an upload post.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "sys/app_services.h"
#include "web/download_manager.h"
#include "web/form_post.h"
#include "web/multipart_reader.h"
#include "web/web_fixture.h"

namespace {

using webtest::Response;

const std::string kBoundary = "xYzB0und";

// One entry for each piece handed to the callback; an upload that arrives in several pieces leaves
// several entries with the same name.
struct Call {
    int kind, number, flags;
    std::string name;
    std::size_t length;
};
// The callback runs while the server handles a request and the test reads the records meanwhile,
// so both sides take this lock.
std::mutex g_calls_lock;
std::vector<Call> g_calls;  // guarded by g_calls_lock
std::string g_received;     // guarded by g_calls_lock
// The result the next uploads will report. It is atomic because the test sets it without the lock.
std::atomic<int> g_result{1};

// Stands in for the real upload handler: it stores nothing on disk, keeps a copy of each piece and
// answers with the result the test has chosen. The server's reply page can thus be checked for
// every result without real files.
int recording_upload(int kind, int number, const char* name, int flags, const std::uint8_t* data, int length) {
    std::lock_guard g(g_calls_lock);
    g_calls.push_back({kind, number, flags, name, static_cast<std::size_t>(length)});
    g_received.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    return g_result.load();
}
// Takes the lock itself, so it must not be called while g_calls_lock is held: a std::mutex cannot
// be locked twice by one thread.
std::size_t calls() {
    std::lock_guard g(g_calls_lock);
    return g_calls.size();
}

// The empty line ends the headers of the part. The last line break belongs to the boundary that
// follows, not to the value.
std::string var_part(const std::string& name, const std::string& value) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}
std::string file_part(const std::string& file, const std::string& data) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"" + file +
           "\"\r\nContent-Type: audio/wav\r\n\r\n" + data + "\r\n";
}
std::string multipart(const std::string& body) {
    // Content-Length counts the body alone, without the head and its empty line.
    return "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string upload(int number, const std::string& file, const std::string& data) {
    // Number 0 leaves the variable out altogether, which is how a software image is uploaded. The
    // variable has to come before the file part, since the number must be known when the file's
    // data begins.
    std::string body = number ? var_part("VSFPT_UPLOAD", std::to_string(number)) : "";
    return multipart(body + var_part("IF0DHCP", "0") + file_part(file, data) + "--" + kBoundary + "--\r\n");
}

// Puts the recording callback in place and starts each test with empty records, result 1 and a
// free download token. The tests call start themselves, so that files and the password can be
// prepared first.
class UploadPost : public webtest::WebServerTest {
protected:
    void SetUp() override {
        WebServerTest::SetUp();
        {
            std::lock_guard g(g_calls_lock);
            g_calls.clear();
            g_received.clear();
        }
        g_result = 1;
        g_bDownloading = 0;
        // The callback that was registered before is kept and put back in TearDown, so other tests
        // do not meet the recorder.
        previous_ = HttpFileUploadRegister(recording_upload);
    }
    void TearDown() override {
        WebServerTest::TearDown();
        HttpFileUploadRegister(previous_);
        g_bDownloading = 0;
    }
    HttpFileUploadCallback previous_ = nullptr;
};

TEST_F(UploadPost, EachResultHasItsAnswer) {
    start();
    struct Case {
        int number, result;
        const char* want;
    };
    // The page depends on the number as well as on the result: -1 gives the range 1-255 for 12,
    // 1-72 for 43 and a wrong name for 31. Results 2 and 3 share one text.
    const Case kCases[] = {
        {42, 1, "URL=upsuccess_no_reset.htm"}, {0, 1, "URL=upsuccess.htm"},
        {44, 1, "URL=upsuccess.htm"},          {41, 2, "Not Enough Space!!"},
        {0, 3, "Not Enough Space!!"},          {11, 4, "Invalid File Format!!"},
        {12, -1, "(Valid Range : 1-255)"},     {43, -1, "(Valid Range : 1-72)"},
        {31, -1, "Wrong File Name!!"},         {1, 0, "File Upload Fail !!"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.number) + " " + std::to_string(c.result));
        g_result = c.result;
        const Response r = request(upload(c.number, "15.wav", "RIFFdata"));
        EXPECT_NE(r.body.find(c.want), std::string::npos) << r.body;
        EXPECT_EQ(r.content_type, "text/html");
        // The connection that owned the download gave it back when it closed.
        EXPECT_TRUE(webtest::wait_for([] { return g_bDownloading.load() == 0; }));
    }
    std::lock_guard g(g_calls_lock);
    // The 8 bytes of data fit in one piece, which is therefore both first and last. With one piece
    // for each upload, entry 1 belongs to the second row, the one without a number.
    EXPECT_EQ(g_calls.front().kind, kUploadVoice);
    EXPECT_EQ(g_calls.front().number, 42);
    EXPECT_EQ(g_calls.front().flags, kPieceFirst | kPieceLast);
    EXPECT_EQ(g_calls.front().name, "15.wav");
    EXPECT_EQ(g_calls[1].kind, kUploadImage);
}

TEST_F(UploadPost, VariablesOfAnUploadAreNotSettingsAndUploadfileDeletesNothing) {
    root_.write_file("home/http/victim.htm", "keep me");
    start();
    // The name victim.htm is offered twice, as a plain variable called uploadfile and as a file
    // name with a path. Neither may touch the existing page.
    const Response r = request(multipart(var_part("uploadfile", "victim.htm") + var_part("VSFPT_UPLOAD", "42") +
                                         var_part("IF0DHCP", "0") + file_part("../victim.htm", "data") + "--" +
                                         kBoundary + "--\r\n"));
    EXPECT_NE(r.body.find("upsuccess_no_reset.htm"), std::string::npos);
    char buf[100];
    // IF0DHCP was posted along with a file, so it must not reach the configuration. The next test
    // posts it without a file, and there it is stored.
    EXPECT_EQ(ConfigGetParam("IF0DHCP", buf, sizeof buf), kConfigNotFound);
    EXPECT_EQ(web_file("victim.htm"), "keep me");
}

TEST_F(UploadPost, VariablesOnlyPostReachesThePostCallback) {
    start();
    const Response r = request(multipart(var_part("IF0DHCP", "1") + var_part("REDIRECT", "settings.htm") + "--" +
                                         kBoundary + "--\r\n"));
    EXPECT_NE(r.body.find("URL=settings.htm"), std::string::npos);
    char buf[100];
    ASSERT_EQ(ConfigGetParam("IF0DHCP", buf, sizeof buf), kConfigOk);
    EXPECT_STREQ(buf, "1");
}

TEST_F(UploadPost, UploadDuringAnotherDownloadGetsTheFailurePage) {
    start();
    // A TFTP or FTP download holds the token.
    ASSERT_TRUE(download_token_take());
    const Response r = request(upload(42, "15.wav", std::string(5000, 'd')));
    EXPECT_NE(r.body.find("File Upload Fail !!"), std::string::npos);
    EXPECT_EQ(calls(), 0u);
    // The refused request must not release a token it never took.
    EXPECT_EQ(g_bDownloading.load(), 1);  // still the other owner's
    download_token_give_back();

    // Two uploads at once: the second is refused while the first goes on.
    const int first = webtest::connect_to(port_);
    const std::string text = upload(0, "QJ73Q0001.rom", std::string(6000, 'i'));
    webtest::send_all(first, text.substr(0, 3000));
    // A recorded piece proves that the first upload has begun and holds the token. Without this
    // wait the second request could get there first.
    ASSERT_TRUE(webtest::wait_for([] { return calls() > 0; }));
    const Response second = request(upload(41, "3.wav", "small"));
    EXPECT_NE(second.body.find("File Upload Fail !!"), std::string::npos);
    {
        // The lock is held only for this block. Kept longer, it would stop the callback from
        // taking the rest of the first upload, and the read below would wait for an answer that
        // cannot come.
        std::lock_guard g(g_calls_lock);
        for (const Call& c : g_calls) EXPECT_EQ(c.name, "QJ73Q0001.rom");
    }
    webtest::send_all(first, text.substr(3000));
    bool closed = false;
    const std::string raw = webtest::read_to_close(first, &closed);
    const Response done = webtest::parse(raw, closed);
    ::close(first);
    EXPECT_NE(done.body.find("URL=upsuccess.htm"), std::string::npos);
    std::lock_guard g(g_calls_lock);
    // All 6000 bytes arrived in order, and nothing of the refused uploads was mixed in.
    EXPECT_EQ(g_received, std::string(6000, 'i'));
}

// The head and the start of an upload whose Content-Length announces `length` bytes.
std::string upload_start(int number, const std::string& file, long long length, std::size_t data) {
    const std::string var = number ? var_part("VSFPT_UPLOAD", std::to_string(number)) : "";
    return "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + kBoundary + "\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n" + var + "--" + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"" + file + "\"\r\n\r\n" +
           std::string(data, 'd');
}

// The limit follows from the form: the numbers 42, 32 and 1 fall under the voice limit, no number
// under the image limit. The first four rows announce one byte more than the limit plus the
// allowance for the other form fields.
TEST_F(UploadPost, BodyTooLargeForItsFormIsRefusedBeforeTheDownloadStarts) {
    start();
    struct Case {
        const char* name;
        int number;
        const char* file;
        long long length;
    };
    const Case kCases[] = {
        {"one greeting", 42, "15.wav", web::kVoiceUploadMax + web::kUploadFormAllowance + 1},
        {"a greeting pack", 32, "SGTYPE2.rom", web::kVoiceUploadMax + web::kUploadFormAllowance + 1},
        {"a prompt pack", 1, "AA48J0001.rom", web::kVoiceUploadMax + web::kUploadFormAllowance + 1},
        {"a software image", 0, "QJ73Q0001.rom", web::kImageUploadMax + web::kUploadFormAllowance + 1},
        {"100 MB", 0, "QJ73Q0001.rom", 100LL * 1024 * 1024},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Only the start of the body is sent: the answer does not wait for the rest.
        const int fd = webtest::connect_to(port_);
        // The 4000 bytes reach into the file part, so the server knows the number and the file
        // name when it decides.
        webtest::send_all(fd, upload_start(c.number, c.file, c.length, 4000));
        bool closed = false;
        const Response r = webtest::parse(webtest::read_to_close(fd, &closed), closed);
        ::close(fd);
        EXPECT_NE(r.body.find("Not Enough Space!!"), std::string::npos) << r.raw;
        EXPECT_EQ(calls(), 0u);
        // The refusal comes before the token is taken and before the callback sees any data.
        EXPECT_EQ(g_bDownloading.load(), 0);
    }
}

TEST_F(UploadPost, NothingBeyondTheAnnouncedLengthIsRead) {
    start();
    // The length leaves out the closing boundary: the file never ends, and the rest sent is
    // not taken as part of it.
    const std::string text = upload(42, "15.wav", std::string(5000, 'd'));
    // The part left out is a line break, two dashes, the boundary, two more dashes and a final
    // line break: the boundary's length plus 8, here 16 bytes.
    const std::size_t cut = text.size() - kBoundary.size() - 8;
    std::string shorter = text;
    // The search text is 16 characters long, so this points at the first digit of the length.
    const std::size_t cl = shorter.find("Content-Length: ") + 16;
    const long announced = std::stol(shorter.substr(cl)) - static_cast<long>(text.size() - cut);
    shorter.replace(cl, shorter.find("\r\n", cl) - cl, std::to_string(announced));
    // The closing boundary is still sent, but it now lies beyond the announced length, with 3000
    // more bytes after it.
    const Response r = request(shorter + std::string(3000, 'x'));
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.raw, "");
    EXPECT_TRUE(webtest::wait_for([] { return g_bDownloading.load() == 0; }));
    std::lock_guard g(g_calls_lock);
    // A piece marked as last would tell the callback that the file is complete, which it is not.
    for (const Call& c : g_calls) EXPECT_EQ(c.flags & kPieceLast, 0);
    // The boundary itself begins with an x, so this would also notice the closing boundary being
    // taken as file data.
    EXPECT_EQ(g_received.find('x'), std::string::npos);
}

TEST_F(UploadPost, StrangerIsSentToThePasswordPageWithoutDrainingItsBody) {
    set_password("secret");
    start();
    // Connects from a second loopback address, which the server sees as a different client from
    // the usual one.
    const int fd = webtest::connect_to(port_, "127.0.0.2");
    const std::string text = upload(42, "15.wav", std::string(100000, 'd'));
    // Of more than 100000 announced bytes only the first 1500 are sent. A server that wanted the
    // whole body before answering would leave the read below waiting.
    webtest::send_all(fd, text.substr(0, 1500));  // the client keeps its connection open
    bool closed = false;
    const std::string raw = webtest::read_to_close(fd, &closed);
    const Response r = webtest::parse(raw, closed);
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_NE(r.body.find("URL=password.htm"), std::string::npos);
    EXPECT_EQ(calls(), 0u);
    EXPECT_EQ(g_bDownloading.load(), 0);
}

TEST_F(UploadPost, HeadsThatAreRefused) {
    start();
    const std::string body = var_part("A", "1") + "--" + kBoundary + "--\r\n";
    // The first type names no boundary at all. The second has one of 71 characters, one more than
    // the 70 that MIME allows. In both cases the connection is closed without an answer.
    for (const std::string& type : {std::string("multipart/form-data"), "multipart/form-data; boundary=" + std::string(71, 'b')}) {
        SCOPED_TRACE(type);
        const Response r = request("POST / HTTP/1.0\r\nContent-Type: " + type + "\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.raw, "");
    }
}

}  // namespace

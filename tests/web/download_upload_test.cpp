// Uploads through the web server into the download manager: what a browser's post stores,
// the answer to a post too large for the disk, and the FTP password never shown in a page.
#include <gtest/gtest.h>

#include "web/download_fixture.h"
#include "web/ftp_download.h"
#include "web/web_fixture.h"

namespace {

using webtest::Response;

const std::string kBoundary = "dlB0und";

// Builds the whole request for one file. Number 0 leaves out the VSFPT_UPLOAD part, which makes
// the post an image upload; other numbers are sent as a part ahead of the file.
std::string upload_post(int number, const std::string& file, const std::string& data) {
    const std::string var = number == 0 ? "" : "--" + kBoundary +
                                                   "\r\nContent-Disposition: form-data; name=\"VSFPT_UPLOAD\"\r\n\r\n" +
                                                   std::to_string(number) + "\r\n";
    const std::string body = var + "--" + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"" + file +
                             "\"\r\nContent-Type: audio/wav\r\n\r\n" + data + "\r\n--" + kBoundary + "--\r\n";
    // Content-Length covers the body alone, so the body is assembled first and measured with its
    // part headers and closing boundary.
    return "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class DownloadUpload : public webtest::WebServerTest {
protected:
    void SetUp() override {
        WebServerTest::SetUp();
        dltest::record_restarts();
        g_bDownloading = 0;
        // _UpgradeInit installs the download manager's upload callback and returns the one it
        // displaced, which TearDown registers again.
        previous_ = _UpgradeInit();
        std::filesystem::create_directories(root_.dir() / "mnt/nand1/stg");
    }
    void TearDown() override {
        WebServerTest::TearDown();
        HttpFileUploadRegister(previous_);
        // Drops whatever upload a test left unfinished, so that its staging state does not reach
        // the next test.
        web::abandon_download();
        set_web_restart_stand_in(nullptr);
        g_bDownloading = 0;
    }
    HttpFileUploadCallback previous_ = nullptr;
};

TEST_F(DownloadUpload, GreetingUploadIsStored) {
    start();
    const std::string audio = dltest::pattern(9000, 7);
    // The name carries both a folder and the "2_" of a stored greeting. Number 42 already means
    // set 2, and the result is 2_15.sys, with the prefix not doubled.
    const Response r = request(upload_post(42, "C:\\greetings\\2_15.wav", dltest::wav(7, audio)));
    EXPECT_NE(r.body.find("URL=upsuccess_no_reset.htm"), std::string::npos) << r.body;
    EXPECT_EQ(root_.read_file("mnt/nand1/stg/2_15.sys"), audio);
    EXPECT_FALSE(std::filesystem::exists(root_.dir() / "home/.download"));
    // The answer can reach the client before the server has given the token back, so this is
    // waited for.
    EXPECT_TRUE(webtest::wait_for([] { return g_bDownloading.load() == 0; }));
}

TEST_F(DownloadUpload, PostLargerThanTheFreeSpaceLeavesNothingBehind) {
    root_.set_free_kb("/home/http", 4);
    root_.write_file("mnt/nand1/stg/2_15.sys", "old greeting");
    start();
    // About 20 KB are posted against 4 KB free. The page must say so, and the old greeting must
    // still be there.
    const Response r = request(upload_post(42, "15.wav", dltest::wav(7, dltest::pattern(20000, 1))));
    EXPECT_NE(r.body.find("Not Enough Space!!"), std::string::npos) << r.body;
    EXPECT_EQ(root_.read_file("mnt/nand1/stg/2_15.sys"), "old greeting");
    EXPECT_FALSE(std::filesystem::exists(root_.dir() / "home/.download"));
    // The same refusal for the other kind: no number, so an image. Neither the staging file nor
    // the image under its own name may remain.
    const Response image = request(upload_post(0, "QJ73Q0001.rom", dltest::pattern(20000, 2)));
    EXPECT_NE(image.body.find("Not Enough Space!!"), std::string::npos) << image.body;
    EXPECT_FALSE(std::filesystem::exists(root_.dir() / "home/.download"));
    EXPECT_FALSE(std::filesystem::exists(root_.dir() / "home/QJ73Q0001.rom"));
}

// The start of a greeting upload that announces `total` bytes of data.
std::string upload_head(std::size_t total) {
    const std::string parts = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"VSFPT_UPLOAD\"\r\n\r\n42\r\n--" +
                              kBoundary + "\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"15.wav\"\r\n\r\n";
    // The closing boundary is CR LF and two dashes, the boundary text, then two dashes and CR LF:
    // 4 + 4 = 8 characters besides the boundary itself. The WAV header counts towards `total`.
    const std::size_t length = parts.size() + total + kBoundary.size() + 8;
    return "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + parts;
}

// Waits for more than n further passes of the server loop, since the pass under way when the
// counter is read may already have gone by the new data or clock. With n = 2 the counter must rise
// by three. A failed ASSERT here leaves only this helper, not the calling test.
void wait_passes(int n) {
    const auto passes = web::server_passes();
    ASSERT_TRUE(webtest::wait_for([&] { return web::server_passes() > passes + static_cast<std::uint64_t>(n); }));
}

TEST_F(DownloadUpload, InterruptedUploadLeavesNothingBehind) {
    const auto staged = [this] { return std::filesystem::exists(root_.dir() / "home/.download"); };
    start();
    struct Case {
        const char* name;
        bool reset;  // the connection is reset rather than closed
    };
    for (const Case& c : {Case{"closed", false}, Case{"reset", true}}) {
        SCOPED_TRACE(c.name);
        const int fd = webtest::connect_to(port_);
        // A million bytes are announced but only some 150,000 sent, so the upload is surely
        // unfinished when the connection goes.
        webtest::send_all(fd, upload_head(1'000'000) + dltest::wav(7, dltest::pattern(150'000, 3)));
        // Without this wait the connection could drop before anything was staged, and the check
        // below would prove nothing.
        ASSERT_TRUE(webtest::wait_for(staged));
        // Lingering switched on with a time of zero makes close() send a reset instead of an
        // orderly end.
        if (c.reset) {
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd);
        // Once the token is free the staging file must already be gone, which is why the next
        // check does not wait.
        EXPECT_TRUE(webtest::wait_for([] { return g_bDownloading.load() == 0; }));
        EXPECT_FALSE(staged());
    }
    // The next upload starts afresh.
    const std::string audio = dltest::pattern(3000, 5);
    const Response r = request(upload_post(42, "15.wav", dltest::wav(7, audio)));
    EXPECT_NE(r.body.find("URL=upsuccess_no_reset.htm"), std::string::npos) << r.body;
    EXPECT_EQ(root_.read_file("mnt/nand1/stg/2_15.sys"), audio);
}

TEST_F(DownloadUpload, UploadHoldsTheDownloadForABoundedTime) {
    const auto staged = [this] { return std::filesystem::exists(root_.dir() / "home/.download"); };
    start();
    const int fd = webtest::connect_to(port_);
    webtest::send_all(fd, upload_head(10'000'000) + dltest::wav(7, dltest::pattern(100'000, 4)));
    ASSERT_TRUE(webtest::wait_for(staged));
    ASSERT_EQ(g_bDownloading.load(), 1);
    // It keeps a good rate, but not for longer than the bound.
    const std::uint32_t start = webtest::g_now.load();
    bool closed = false;
    // Each round adds 4 simulated seconds and 8 KB, a steady 2 KB a second, so the upload is ended
    // by its total time and not for being slow. The unsigned difference stays right even if the
    // clock wraps.
    while (!closed && webtest::g_now.load() - start <= static_cast<std::uint32_t>(kHttpUploadHoldSeconds)) {
        webtest::g_now += 4;
        webtest::send_all(fd, dltest::pattern(8 * 1024, 1));
        wait_passes(2);
        pollfd p{fd, POLLIN, 0};
        // The server sends nothing during an upload, so a readable socket means that it has
        // answered or closed.
        closed = ::poll(&p, 1, 0) == 1;
    }
    // The clock moves in steps of 4 s, so the end can be placed only to within one step; an
    // earlier one would cut off a legitimate upload.
    EXPECT_GT(webtest::g_now.load() - start, static_cast<std::uint32_t>(kHttpUploadHoldSeconds - 4));
    EXPECT_TRUE(webtest::wait_for([] { return g_bDownloading.load() == 0; }));
    EXPECT_TRUE(closed);
    EXPECT_FALSE(staged());
    ::close(fd);
}

TEST_F(DownloadUpload, FtpPasswordIsNeverAPageVariable) {
    ConfigSetParam(web::kFtpPasswordKey, "secret-word");
    ConfigSetParam("PELQIPADDRESS", "10.1.1.1");
    ConfigCommit();
    // The second variable is the control: its value must appear, so the empty first pair of
    // brackets is due to the password being withheld and not to a page left unexpanded.
    root_.write_file("home/http/show.htm", "[$$FTPDN_PASS$$][$$PELQIPADDRESS$$]");
    start();
    const Response r = get("/show.htm");
    // Trailing carriage returns are cut off before the comparison.
    EXPECT_EQ(r.body.substr(0, r.body.find_last_not_of('\r') + 1), "[][10.1.1.1]");
}

}  // namespace

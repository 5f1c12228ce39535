// Uploads through the web server into the download manager: what a browser's post stores,
// the answer to a post too large for the disk, and the FTP password never shown in a page.
#include <gtest/gtest.h>

#include "web/download_fixture.h"
#include "web/ftp_download.h"
#include "web/web_fixture.h"

namespace {

using webtest::Response;

const std::string kBoundary = "dlB0und";

std::string upload_post(int number, const std::string& file, const std::string& data) {
    const std::string var = number == 0 ? "" : "--" + kBoundary +
                                                   "\r\nContent-Disposition: form-data; name=\"VSFPT_UPLOAD\"\r\n\r\n" +
                                                   std::to_string(number) + "\r\n";
    const std::string body = var + "--" + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"" + file +
                             "\"\r\nContent-Type: audio/wav\r\n\r\n" + data + "\r\n--" + kBoundary + "--\r\n";
    return "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class DownloadUpload : public webtest::WebServerTest {
protected:
    void SetUp() override {
        WebServerTest::SetUp();
        dltest::install_recording_hooks();
        g_bDownloading = 0;
        previous_ = _UpgradeInit();
        std::filesystem::create_directories(root_.dir() / "mnt/nand1/stg");
    }
    void TearDown() override {
        WebServerTest::TearDown();
        HttpFileUploadRegister(previous_);
        web::abandon_download();
        install_web_board_hooks(WebBoardHooks{});
        g_bDownloading = 0;
    }
    HttpFileUploadCallback previous_ = nullptr;
};

TEST_F(DownloadUpload, GreetingUploadIsStored) {
    start();
    const std::string audio = dltest::pattern(9000, 7);
    const Response r = request(upload_post(42, "C:\\greetings\\2_15.wav", dltest::wav(7, audio)));
    EXPECT_NE(r.body.find("URL=upsuccess_no_reset.htm"), std::string::npos) << r.body;
    EXPECT_EQ(root_.read_file("mnt/nand1/stg/2_15.sys"), audio);
    EXPECT_FALSE(std::filesystem::exists(root_.dir() / "home/.download"));
    EXPECT_TRUE(webtest::wait_for([] { return g_bDownloading.load() == 0; }));
}

TEST_F(DownloadUpload, PostLargerThanTheFreeSpaceLeavesNothingBehind) {
    root_.set_free_kb("/home/http", 4);
    root_.write_file("mnt/nand1/stg/2_15.sys", "old greeting");
    start();
    const Response r = request(upload_post(42, "15.wav", dltest::wav(7, dltest::pattern(20000, 1))));
    EXPECT_NE(r.body.find("Not Enough Space!!"), std::string::npos) << r.body;
    EXPECT_EQ(root_.read_file("mnt/nand1/stg/2_15.sys"), "old greeting");
    EXPECT_FALSE(std::filesystem::exists(root_.dir() / "home/.download"));
    const Response image = request(upload_post(0, "QJ73Q0001.rom", dltest::pattern(20000, 2)));
    EXPECT_NE(image.body.find("Not Enough Space!!"), std::string::npos) << image.body;
    EXPECT_FALSE(std::filesystem::exists(root_.dir() / "home/.download"));
    EXPECT_FALSE(std::filesystem::exists(root_.dir() / "home/QJ73Q0001.rom"));
}

TEST_F(DownloadUpload, FtpPasswordIsNeverAPageVariable) {
    ConfigSetParam(web::kFtpPasswordKey, "secret-word");
    ConfigSetParam("PELQIPADDRESS", "10.1.1.1");
    ConfigCommit();
    root_.write_file("home/http/show.htm", "[$$FTPDN_PASS$$][$$PELQIPADDRESS$$]");
    start();
    const Response r = get("/show.htm");
    EXPECT_EQ(r.body.substr(0, r.body.find_last_not_of('\r') + 1), "[][10.1.1.1]");
}

}  // namespace

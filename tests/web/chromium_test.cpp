// The board's pages in a real browser: headless Chromium, driven through chromedriver.
#include <gtest/gtest.h>
#include <stdio.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "sys/vm_file.h"
#include "web/web_fixture.h"

namespace {

// The checks stop at the first thing missing, so python3 is started only when both binaries are
// there; its exit status is non-zero if the import fails.
bool installed() {
    return ::access("/usr/bin/chromium", X_OK) == 0 && ::access("/usr/bin/chromedriver", X_OK) == 0 &&
           std::system("/usr/bin/python3 -c 'import selenium' 2>/dev/null") == 0;
}

class Chromium : public webtest::WebServerTest {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so the server fixture is not set up and the test body
        // does not run.
        if (!installed()) GTEST_SKIP() << "chromium, chromium-driver or python3-selenium missing (scripts/setup)";
        WebServerTest::SetUp();
    }
};

TEST_F(Chromium, LogsInSeesTheIndexAndOpensTheGreetingList) {
    set_password("board pw");
    root_.write_file("mnt/nand1/stg/1_3.sys", std::string(800, '\x55'));
    start();
    const std::string shot = (root_.dir() / "tmp/list.png").string();
    // The password has a space and is quoted for the shell; 2>&1 brings the script's errors into
    // out, which the trace below prints on a failure.
    const std::string cmd = "timeout 120 /usr/bin/python3 " VMBOARD_SOURCE_DIR "/tests/web/chromium_session.py "
                            "http://127.0.0.1:" + std::to_string(port_) + " 'board pw' " + shot + " 2>&1";
    int status = -1;
    const std::string out = webtest::run_command(cmd, &status);
    SCOPED_TRACE(out);
    // Has to stop here: without a screenshot, file_size below would throw.
    ASSERT_EQ(status, 0);
    EXPECT_NE(out.find("login_title=Log in\n"), std::string::npos);
    EXPECT_NE(out.find("index_title=Voice mail board\n"), std::string::npos);
    EXPECT_NE(out.find("index_has_board=True\n"), std::string::npos);
    EXPECT_NE(out.find("list_has_type1=True\n"), std::string::npos);
    EXPECT_NE(out.find("list_has_greeting=True\n"), std::string::npos);
    // A real rendering, not a blank page: a 1024x768 PNG of text and tables.
    EXPECT_GT(std::filesystem::file_size(shot), 10'000u);
}

// Stands in for the download manager: a type 2 greeting upload is stored as the greeting of
// its name, so the test sees the file arrive in the store whole.
std::string g_greeting;
std::string g_greeting_name;
// Collects the pieces in g_greeting: bit 0 of flags marks the first and empties the buffer, bit 1
// marks the last and leads to the write. Only kind 1 with number 42 is written; other uploads get
// 1 back and leave no file.
int store_greeting(int kind, int number, const char* name, int flags, const std::uint8_t* data, int length) {
    if (flags & 1) g_greeting.clear();
    g_greeting.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    if (kind != 1 || number != 42 || !(flags & 2)) return 1;
    std::string base = name;
    // Drops a directory part ending in / or \; with neither, npos + 1 is 0 and the whole name
    // stays. 15.wav then becomes /mnt/nand1/stg/2_15.sys.
    base = base.substr(base.find_last_of("/\\") + 1);
    g_greeting_name = "/mnt/nand1/stg/2_" + base.substr(0, base.find('.')) + ".sys";
    const int fd = VmFileOpen(g_greeting_name.c_str(), O_RDWR | O_CREAT);
    const bool ok = fd > 0 && VmFileWrite(fd, static_cast<int>(g_greeting.size()), g_greeting.data()) ==
                                  static_cast<int>(g_greeting.size());
    if (fd > 0) VmFileClose(fd);
    return ok ? 1 : 0;
}

TEST_F(Chromium, ChangesASettingAndUploadsAGreeting) {
    set_password("board pw");
    const HttpFileUploadCallback previous = HttpFileUploadRegister(store_greeting);
    std::string wav = "RIFF";
    // The XOR touches only the low seven bits, so each byte keeps its top bit set, and a text
    // conversion on the way would show in the final comparison.
    for (int i = 0; i < 30000; ++i) wav += static_cast<char>(0xD5 ^ (i & 0x7F));
    root_.write_file("tmp/15.wav", wav);
    start();
    const std::string shot = (root_.dir() / "tmp/list.png").string();
    const std::string cmd = "timeout 180 /usr/bin/python3 " VMBOARD_SOURCE_DIR "/tests/web/chromium_session.py "
                            "http://127.0.0.1:" + std::to_string(port_) + " 'board pw' " + shot + " " +
                            (root_.dir() / "tmp/15.wav").string() + " 2>&1";
    int status = -1;
    const std::string out = webtest::run_command(cmd, &status);
    // The server stops before the callback is swapped back and the globals are read. Both calls
    // come ahead of the ASSERTs, which could otherwise leave the test with store_greeting still
    // registered.
    HttpWebserverShutdown();
    HttpFileUploadRegister(previous);
    SCOPED_TRACE(out);
    ASSERT_EQ(status, 0);
    EXPECT_NE(out.find("setting_saved=True\n"), std::string::npos);
    EXPECT_NE(out.find("upload_page=upsuccess_no_reset.htm\n"), std::string::npos);
    char buf[100] = "";
    ASSERT_EQ(ConfigGetParam("PELQIPADDRESS", buf, sizeof buf), kConfigOk);
    EXPECT_STREQ(buf, "10.1.1.9");
    EXPECT_EQ(g_greeting_name, "/mnt/nand1/stg/2_15.sys");
    EXPECT_EQ(root_.read_file("mnt/nand1/stg/2_15.sys"), wav);
}

}  // namespace

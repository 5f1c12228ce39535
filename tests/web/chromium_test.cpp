// The board's pages in a real browser: headless Chromium, driven through chromedriver.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "web/web_fixture.h"

namespace {

bool installed() {
    return ::access("/usr/bin/chromium", X_OK) == 0 && ::access("/usr/bin/chromedriver", X_OK) == 0 &&
           std::system("/usr/bin/python3 -c 'import selenium' 2>/dev/null") == 0;
}

class Chromium : public webtest::WebServerTest {
protected:
    void SetUp() override {
        if (!installed()) GTEST_SKIP() << "chromium, chromium-driver or python3-selenium missing (scripts/setup)";
        WebServerTest::SetUp();
    }
};

TEST_F(Chromium, LogsInSeesTheIndexAndOpensTheGreetingList) {
    set_password("board pw");
    root_.write_file("mnt/nand1/stg/1_3.sys", std::string(800, '\x55'));
    start();
    const std::string shot = (root_.dir() / "tmp/list.png").string();
    const std::string cmd = "timeout 120 /usr/bin/python3 " VMBOARD_SOURCE_DIR "/tests/web/chromium_session.py "
                            "http://127.0.0.1:" + std::to_string(port_) + " 'board pw' " + shot + " 2>&1";
    int status = -1;
    const std::string out = webtest::run_command(cmd, &status);
    SCOPED_TRACE(out);
    ASSERT_EQ(status, 0);
    EXPECT_NE(out.find("login_title=Log in\n"), std::string::npos);
    EXPECT_NE(out.find("index_title=Voice mail board\n"), std::string::npos);
    EXPECT_NE(out.find("index_has_board=True\n"), std::string::npos);
    EXPECT_NE(out.find("list_has_type1=True\n"), std::string::npos);
    EXPECT_NE(out.find("list_has_greeting=True\n"), std::string::npos);
    // A real rendering, not a blank page: a 1024x768 PNG of text and tables.
    EXPECT_GT(std::filesystem::file_size(shot), 10'000u);
}

}  // namespace

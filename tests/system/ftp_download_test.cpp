// The whole board fetches its application image over FTP: the call-server emulator registers
// it and sends the download order (method FTP, application image), the scripted call-server
// FTP server serves the image from the peer namespace, and the board installs it and restarts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "system/board_fixture.h"
#include "web/download_fixture.h"

namespace {

using namespace std::chrono_literals;
using system_test::BoardFixture;

std::string build_path(const std::string& rel) { return std::string(VMBOARD_BINARY_DIR) + "/" + rel; }

class FtpDownloadOrder : public BoardFixture {};

TEST_F(FtpDownloadOrder, BoardFetchesInstallsReportsAndRestarts) {
    const std::filesystem::path dir = root().parent_path() / "ftp-files";
    std::filesystem::create_directories(dir);
    const std::string motd = dltest::pattern(150000, 9);
    std::ofstream(dir / "73Q", std::ios::binary) << dltest::container("motd", motd);

    auto ftpd = start_in_peer({build_path("sim/ftpd/ftpd"), "--dir", dir.string(), "--address", "10.1.1.1", "--port", "21"});
    ASSERT_TRUE(wait_output(ftpd, "listening")) << output_of(ftpd);
    auto cs = start_in_peer({build_path("sim/callserver/callserver"), "serve"});
    ASSERT_TRUE(wait_output(cs, "serving board")) << output_of(cs);
    auto board = start_supervised_board();
    ASSERT_TRUE(wait_output(cs, "registered the board", 30s)) << output_of(cs) << output_of(board);

    // Command 8: method FTP (element 4 = 2), option 0 (the application image), active mode.
    auto order = start_in_peer({build_path("sim/callserver/callserver"), "send", "8", "040102060100030100"});
    wait_exit(order, 20s);
    ASSERT_TRUE(wait_output(ftpd, "QUIT TRUE", 60s)) << output_of(ftpd) << output_of(board);
    const std::string log = output_of(ftpd);
    const std::size_t user = log.find("\nUSER user ");
    ASSERT_NE(user, std::string::npos) << log;
    const std::string mac = log.substr(user + 11, 13);
    EXPECT_EQ(mac.find_first_not_of("0123456789abcdef"), 12u) << log;
    EXPECT_EQ(mac.back(), '\n') << log;
    EXPECT_NE(log.find("\nPORT 10,1,1,7,26,133\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\nRETR 73Q\n"), std::string::npos) << log;
    ASSERT_TRUE(wait_journal({"\"event\":\"restart\"", "\"cause\":\"ftp download\""}, 30s)) << output_of(board);
    std::ifstream in(root() / "etc/motd", std::ios::binary);
    const std::string installed((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(installed == motd) << installed.size();
    EXPECT_TRUE(wait_journal({"\"event\":\"boot\"", "\"boot\":2"}, 20s));
    stop(board);
    stop(cs);
    stop(ftpd);
}

}  // namespace

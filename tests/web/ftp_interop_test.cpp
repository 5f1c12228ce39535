// The FTP download client against a stock server (Debian's pyftpdlib), which connects the
// active data connection at PORT, answers RETR with "125" and no size, and QUIT TRUE with
// "501": the download completes all the same. Passive mode is the call server's own: the MAC
// the client writes first on that connection is never read by a stock server, whose close then
// resets the connection and drops the rest of the file. The server runs on a loopback port of
// its own with a private directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "web/download_fixture.h"
#include "web/ftp_download.h"
#include "web/web_trace.h"

namespace {

constexpr char kPython[] = "/usr/bin/python3";
const std::uint8_t kMac[6] = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0xcc};

class StockFtpServer {
public:
    explicit StockFtpServer(const std::string& user) {
        std::string tmpl = "/tmp/vmboard-pyftpd-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir_ = tmpl;
        int out[2];
        if (::pipe(out) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            const std::string script = std::string(TEST_FIXTURES_DIR) + "/pyftpd.py";
            ::execl(kPython, kPython, script.c_str(), dir_.c_str(), user.c_str(), web::kFtpDefaultPassword,
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* f = ::fdopen(out[0], "r");
        char line[64] = "";
        if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) port_ = static_cast<std::uint16_t>(std::atoi(line + 5));
        if (f != nullptr) std::fclose(f);
    }
    ~StockFtpServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove_all(dir_);
    }
    void add(const std::string& name, const std::string& content) const {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    }
    std::uint16_t port() const { return port_; }

private:
    std::string dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

class FtpInterop : public dltest::DownloadTest {
protected:
    void SetUp() override {
        DownloadTest::SetUp();
        ASSERT_EQ(std::system("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null"), 0)
            << "python3-pyftpdlib is missing (scripts/setup installs it)";
        std::memcpy(g_o2ndMacAddress, kMac, 6);
        std::snprintf(FTP_ROM_FILENAME, sizeof FTP_ROM_FILENAME, "73Q");
    }
    void TearDown() override {
        tr3_Flag = 0;
        DownloadTest::TearDown();
    }
    void run_against(const StockFtpServer& server) {
        dltest::ftp_to_loopback(server.port());
        ASSERT_TRUE(dltest::run_download(web::ftp_application_download));
    }
};

TEST_F(FtpInterop, ActiveModeDownloadInstallsTheImage) {
    tr3_Flag = 1;
    StockFtpServer server("user 020000aabbcc");
    ASSERT_NE(server.port(), 0);
    for (std::size_t size : {0u, 1000u, 300000u}) {
        SCOPED_TRACE(size);
        const std::string data = dltest::pattern(size, static_cast<int>(size));
        server.add("73Q", dltest::container("motd", data));
        std::filesystem::remove(host("/etc/motd"));
        run_against(server);
        logged("");
        EXPECT_TRUE(exists("/etc/motd") && content("/etc/motd") == data) << seen_;
        EXPECT_EQ(dltest::restarts().back(), "ftp download");
    }
}

}  // namespace

// The FTP download client against the scripted call-server FTP server on loopback: the
// exchange in both modes, the outcome reported in QUIT, attempts, time-outs, the data
// connection's peer, and the prompt image imports.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ftpd/ftp_server.h"
#include "web/download_fixture.h"
#include "web/ftp_download.h"
#include "web/http_server.h"
#include "web/web_trace.h"

namespace {

using dltest::DownloadTest;

// The same address twice, as bytes for the global and as the lower-case hex text the client sends;
// change both together.
const std::uint8_t kMac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
constexpr char kMacText[] = "001a2b3c4d5e";

class Ftp : public DownloadTest {
protected:
    void SetUp() override {
        DownloadTest::SetUp();
        std::memcpy(g_o2ndMacAddress, kMac, 6);
        // Placeholders that let a test see whether a finished download removed the keys.
        for (const char* k : {"UPGR_METHOD", "UPGR_SERV"}) ConfigSetParam(k, "x");
        ConfigSetParam("UPGRADE", "YES");
        ConfigCommit();
        std::snprintf(FTP_ROM_FILENAME, sizeof FTP_ROM_FILENAME, "73Q");
    }
    void TearDown() override {
        // Some tests switch the trace on, and the flag is global.
        tr3_Flag = 0;
        DownloadTest::TearDown();
    }
    static void point_at(const sim::FtpServer& server) { dltest::ftp_to_loopback(server.port()); }
    // Runs one download body to its end. A failed ASSERT returns from this helper only, so the
    // test goes on to its own checks.
    void run(void (*body)()) { ASSERT_TRUE(dltest::run_download(body)); }
    // Leaves out the entries about data connections, whose place in the log can vary, so that the
    // control commands can be compared by position.
    static std::vector<std::string> commands(const sim::FtpServer& s) {
        std::vector<std::string> out;
        for (const auto& l : s.log())
            if (l.rfind("DATA", 0) != 0 && l.rfind("STRAY", 0) != 0) out.push_back(l);
        return out;
    }
    static bool has(const std::vector<std::string>& log, const std::string& line) {
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    // The client may be gone before the server has read its last line.
    static bool received(const sim::FtpServer& s, const std::string& line, std::size_t times = 1) {
        // Waits up to ten seconds for at least `times` copies of the line, so a repeated QUIT can
        // be counted over several attempts.
        return s.wait_for(
            [&](const auto& log) { return static_cast<std::size_t>(std::count(log.begin(), log.end(), line)) >= times; },
            10000);
    }
    void prompt_order(const char* option, const char* set, const char* file) {
        // The image code is switched from 73Q to 48J, the code under which the servers in the
        // prompt tests hold their file.
        std::snprintf(FTP_ROM_FILENAME, sizeof FTP_ROM_FILENAME, "48J");
        ConfigSetParam("UPGR_PROMPT", option);
        ConfigSetParam("UPGR_PTNUM", set);
        ConfigSetParam("UPGR_FILENAME", file);
        ConfigCommit();
    }
};

TEST_F(Ftp, ActiveModeFetchesInstallsReportsAndRestarts) {
    sim::FtpScript script;
    const std::string data = dltest::pattern(200000, 6);
    script.files["73Q"] = dltest::container("motd", data);
    // The server insists on the built-in password, since no password setting is stored in this
    // test.
    script.password = web::kFtpDefaultPassword;
    sim::FtpServer server(script);
    point_at(server);
    put("/home/QJ73Q0001.rom", "older image");
    run(web::ftp_application_download);
    // QUIT is the last command, so once it is logged the entries before it are complete and can be
    // indexed.
    ASSERT_TRUE(received(server, "QUIT TRUE"));
    const auto log = commands(server);
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(log[0], std::string("USER user ") + kMacText);
    EXPECT_EQ(log[1], "PASS tulmvexo");
    EXPECT_EQ(log[2], "TYPE I");
    // Only the address part is fixed: the last two numbers encode a port picked at run time.
    EXPECT_EQ(log[3].rfind("PORT 127,0,0,1,", 0), 0u) << log[3];
    EXPECT_EQ(log[4], "RETR 73Q");
    EXPECT_EQ(log[5], "QUIT TRUE");
    EXPECT_EQ(content("/etc/motd"), data);
    // The older image of the same code goes, as it does for an upload from a browser.
    EXPECT_FALSE(exists("/home/QJ73Q0001.rom"));
    EXPECT_FALSE(exists("/home/QJ73Qdown.rom"));  // the installer removed it
    EXPECT_EQ(config("UPGRADE"), "NO");
    EXPECT_EQ(config("UPGR_METHOD"), "<absent>");
    EXPECT_EQ(dltest::restarts(), std::vector<std::string>{"ftp download"});
    EXPECT_EQ(g_bDownloading.load(), 0);
}

TEST_F(Ftp, DataConnectionFromAnotherAddressIsRefused) {
    sim::FtpScript script;
    script.files["73Q"] = dltest::container("motd", "from the server");
    // A connection from a second loopback address reaches the client's data port. It must be
    // turned away without ending the transfer, which then completes from the real server.
    script.stray_from = "127.0.0.2";
    sim::FtpServer server(script);
    point_at(server);
    run(web::ftp_application_download);
    EXPECT_TRUE(has(server.log(), "STRAY REFUSED"));
    EXPECT_TRUE(received(server, "QUIT TRUE"));
    EXPECT_EQ(content("/etc/motd"), "from the server");
}

TEST_F(Ftp, SizesAndTheirOutcome) {
    struct Case {
        const char* name;
        bool announce;
        long short_by;
        const char* quit;
    };
    const Case kCases[] = {
        {"announced size, all bytes", true, 0, "QUIT TRUE"},
        {"no size: the 226 completes it", false, 0, "QUIT TRUE"},
        {"fewer bytes than announced", true, 100, "QUIT FALSE"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        sim::FtpScript script;
        script.files["73Q"] = dltest::container("motd", dltest::pattern(70000, 1));
        script.announce_size = c.announce;
        // With 100, the server announces the full size but sends 100 bytes less.
        script.send_short = c.short_by;
        sim::FtpServer server(script);
        point_at(server);
        // Without this the file installed by an earlier case would make a failed download look
        // successful.
        std::filesystem::remove(host("/etc/motd"));
        run(web::ftp_application_download);
        EXPECT_TRUE(received(server, c.quit));
        const bool ok = std::string(c.quit) == "QUIT TRUE";
        EXPECT_EQ(exists("/etc/motd"), ok);
        // Each failed attempt is repeated, three in all, a minute apart.
        const auto log = server.log();
        // A success needs one RETR, while a failure shows one for each of the three attempts.
        EXPECT_EQ(std::count(log.begin(), log.end(), std::string("RETR 73Q")), ok ? 1 : 3);
        // The fixture's list grows over the cases, so only the newest restart belongs to this one.
        // Failure restarts too, under another reason.
        EXPECT_EQ(dltest::restarts().back(), ok ? "ftp download" : "ftp download failed");
    }
}

TEST_F(Ftp, AnAttemptThatCannotCompleteSaysWhy) {
    // The reasons are visible only in the trace, so it has to be on.
    tr3_Flag = 1;
    {
        SCOPED_TRACE("no size announced, the image is not valid");
        sim::FtpScript script;
        // Plain bytes, not a container. With no size announced the transfer itself counts as
        // complete, so the failure can come only from the image check, and QUIT must still report
        // it.
        script.files["73Q"] = dltest::pattern(5000, 3);
        script.announce_size = false;
        sim::FtpServer server(script);
        point_at(server);
        run(web::ftp_application_download);
        EXPECT_TRUE(received(server, "QUIT FALSE", 3));
        EXPECT_TRUE(logged("FTP Upgrade Fail! [1] \r\n"));
    }
    {
        SCOPED_TRACE("no internal address for the PORT command");
        sim::FtpScript script;
        script.files["73Q"] = dltest::container("motd", "x");
        sim::FtpServer server(script);
        web::FtpEndpoints ep;
        ep.server = "127.0.0.1";
        ep.server_port = server.port();
        // An unspecified local address gives the client nothing to put into PORT, so the attempt
        // has to stop before RETR.
        ep.local = "0.0.0.0";
        web::set_ftp_endpoints(ep);
        run(web::ftp_application_download);
        EXPECT_TRUE(logged("FTP Get IP Address Fail \r\n"));
        EXPECT_FALSE(has(commands(server), "RETR 73Q"));
    }
}

TEST_F(Ftp, RefusedLoginEndsEachAttemptWithQuitFalse) {
    sim::FtpScript script;
    script.replies["USER"] = "530 not allowed";
    sim::FtpServer server(script);
    point_at(server);
    run(web::ftp_application_download);
    EXPECT_TRUE(received(server, "QUIT FALSE", 3));
    // The exact list shows that PASS is never sent after a refused USER, and that each attempt
    // logs in afresh and closes with its own QUIT FALSE.
    EXPECT_EQ(commands(server),
              (std::vector<std::string>{std::string("USER user ") + kMacText, "QUIT FALSE",
                                        std::string("USER user ") + kMacText, "QUIT FALSE",
                                        std::string("USER user ") + kMacText, "QUIT FALSE"}));
    // The limit is in milliseconds and the total in microseconds, hence the factor of 1000; the LL
    // keeps the product in 64 bits.
    EXPECT_GE(dltest::g_paused_us.load(), 3LL * web::kFtpAttemptPauseMs * 1000);
    EXPECT_EQ(dltest::restarts(), std::vector<std::string>{"ftp download failed"});
    // The order stays in place after a failure, although the board restarts.
    EXPECT_EQ(config("UPGRADE"), "YES");
}

TEST_F(Ftp, UnansweredCommandTimesOutAfterThirtySeconds) {
    // Time-outs and pauses run on a virtual clock; in real time this test would last over three
    // minutes.
    web::install_download_clock({dltest::stepped_now, dltest::stepped_poll});
    sim::FtpScript script;
    script.silent_on = "TYPE";
    sim::FtpServer server(script);
    point_at(server);
    tr3_Flag = 1;
    // The virtual clock need not start at zero, so only the difference is judged.
    const std::int64_t start = dltest::g_virtual_us.load();
    run(web::ftp_application_download);
    EXPECT_TRUE(logged("FTP timeout 1 \r\n"));
    const auto log = server.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string("TYPE I")), 3);
    // Three 30 s waits and two pauses of a minute between them, at least.
    EXPECT_GE(dltest::g_virtual_us.load() - start, 3 * web::kFtpIdleUs + 2LL * web::kFtpAttemptPauseMs * 1000);
    // The password is masked in the trace.
    EXPECT_TRUE(logged("FTP >> PASS ******** \r\n"));
    EXPECT_FALSE(logged("tulmvexo"));
}

TEST_F(Ftp, PasswordIsASetting) {
    ConfigSetParam(web::kFtpPasswordKey, "other-word");
    ConfigCommit();
    sim::FtpScript script;
    script.files["73Q"] = dltest::container("motd", "x");
    // The server accepts this word only, so QUIT TRUE also proves that the setting replaced the
    // built-in password.
    script.password = "other-word";
    sim::FtpServer server(script);
    point_at(server);
    run(web::ftp_application_download);
    EXPECT_TRUE(has(server.log(), "PASS other-word"));
    EXPECT_TRUE(received(server, "QUIT TRUE"));
}

TEST_F(Ftp, PassiveModeSendsTheMacFirst) {
    ConfigSetParam("UPGR_MODE", "PASV");
    ConfigCommit();
    sim::FtpScript script;
    script.files["73Q"] = dltest::container("motd", dltest::pattern(5000, 2));
    sim::FtpServer server(script);
    point_at(server);
    run(web::ftp_application_download);
    const auto log = server.log();
    EXPECT_TRUE(has(log, "PASV"));
    // In passive mode the client identifies itself on the data connection as well, with the same
    // hex text it uses in USER.
    EXPECT_TRUE(has(log, std::string("DATA MAC ") + kMacText));
    EXPECT_TRUE(received(server, "QUIT TRUE"));
    EXPECT_EQ(content("/etc/motd"), dltest::pattern(5000, 2));
}

TEST_F(Ftp, PromptImageIsImportedCommittedThenTheBoardRestarts) {
    put("/mnt/nand1/msg/2/9.ppt", "old");
    // Option 1 with set 2 imports into msg/2. The file name serves only for the local copy in
    // /home/http, while the server is asked for the code, 48J.
    prompt_order("1", "2", "QJ48J0001.rom");
    sim::FtpScript script;
    script.files["48J"] = dltest::pack({{"1.ppt", "one"}, {"prompt.ver", dltest::pattern(200, 1)}});
    sim::FtpServer server(script);
    point_at(server);
    run(web::ftp_prompt_download);
    EXPECT_TRUE(has(server.log(), "RETR 48J"));
    EXPECT_TRUE(received(server, "QUIT TRUE"));
    EXPECT_FALSE(exists("/mnt/nand1/msg/2/9.ppt"));
    EXPECT_EQ(content("/mnt/nand1/msg/2/1.ppt"), "one");
    // The local copy is removed once it is imported.
    EXPECT_FALSE(exists("/home/http/QJ48J0001.rom"));
    EXPECT_EQ(config("UPGRADE"), "NO");
    EXPECT_EQ(config("UPGR_FILENAME"), "<absent>");
    EXPECT_EQ(dltest::restarts(), std::vector<std::string>{"ftp prompt download"});
    EXPECT_EQ(events(), std::vector<int>{app::kEvtPromptVersions});
}

TEST_F(Ftp, PromptOrdersThatFetchNothingOrImportNothing) {
    sim::FtpScript script;
    script.files["48J"] = "image bytes";
    sim::FtpServer server(script);
    point_at(server);
    // In turn: no name, a name with a folder, a program file's name, and one of 36 characters.
    for (const char* name : {"", "a/b.rom", "_main_app2.rom", "abcdefghijklmnopqrstuvwxyz012345.rom"}) {
        SCOPED_TRACE(name);
        prompt_order("1", "1", name);
        run(web::ftp_prompt_download);
        EXPECT_TRUE(logged("FileName is not missing \r\n"));
        // The name is checked before connecting. All four names share this server, so one
        // connection from any of them would show here.
        EXPECT_TRUE(server.log().empty());
    }
    // Option 4: the file comes, nothing takes it, it stays in the web root.
    prompt_order("4", "1", "QJ48J0002.rom");
    run(web::ftp_prompt_download);
    EXPECT_TRUE(logged("Not Supported \r\n"));
    EXPECT_EQ(content("/home/http/QJ48J0002.rom"), "image bytes");
    EXPECT_TRUE(received(server, "QUIT TRUE"));
}

TEST_F(Ftp, OneDownloadAtATime) {
    sim::FtpScript script;
    // With no answer to USER the first download stays in its wait and keeps the token for the
    // whole test.
    script.silent_on = "USER";
    sim::FtpServer server(script);
    point_at(server);
    ASSERT_TRUE(web::start_download_thread(web::ftp_application_download, "first"));
    // The logged command proves that the first thread is inside the exchange before the second
    // start is tried.
    ASSERT_TRUE(server.wait_for([](const auto& log) { return !log.empty(); }, 10000));
    // The start itself is refused; the second download is not queued behind the first.
    EXPECT_FALSE(web::start_download_thread(web::ftp_prompt_download, "second"));
    EXPECT_EQ(g_bDownloading.load(), 1);
    // Stopping has to break off the unanswered wait and free the token, or later downloads would
    // be locked out.
    web::stop_download_threads();
    EXPECT_EQ(g_bDownloading.load(), 0);
}

}  // namespace

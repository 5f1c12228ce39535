// The download manager behind web uploads and the TFTP download thread: name rules, space,
// staging, installing and importing by upload number.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "sys/g711.h"
#include "tftpd/tftp_server.h"
#include "web/download_fixture.h"
#include "web/greeting_store.h"
#include "web/http_server.h"
#include "web/multipart_reader.h"
#include "web/tftp_client.h"

namespace {

using dltest::DownloadTest;

// Adds nothing to the shared fixture; it only gives the tests that call upload() directly a group
// of their own.
class Manager : public DownloadTest {};

TEST_F(Manager, RefusedNamesLeaveEveryFileInPlace) {
    const char* const kept[] = {"/home/config1", "/home/config2", "/home/_main_app1.rom", "/home/http/_main_app2.rom",
                                "/home/execute.sh", "/home/QJ73Q0001.rom"};
    // Each file holds its own path, so the checks below notice an overwrite or a swap as well as a
    // removal.
    for (const char* p : kept) put(p, std::string("keep ") + p);
    struct Case {
        int kind, number;
        const char* name;
    };
    // With no image code every name of two characters or more matches the image mask.
    const Case kCases[] = {
        {0, 0, "config1"},        {0, 0, "_main_app1.rom"}, {0, 0, "C:\\x\\_MAIN_APP2.ROM"},
        {0, 0, "execute.sh"},     {0, 0, ".QJ73Q.rom"},     {0, 0, "QJ73Q 1.rom"},
        {0, 0, "QJ73Q;1.rom"},    {1, 41, "config2"},       {1, 42, "99.wav"},
        {1, 1, "QJ73Q0001.rom"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The payload is a sound container holding "hosts". Had one of these names been taken,
        // /etc/hosts would appear, so its absence below shows that the name was refused before
        // anything was installed. -1 is the answer for a refused name.
        EXPECT_EQ(upload(c.kind, c.number, c.name, dltest::container("hosts", "new")), -1);
        for (const char* p : kept) EXPECT_EQ(content(p), std::string("keep ") + p);
        EXPECT_FALSE(exists(web::kStagingPath));
        EXPECT_FALSE(exists("/etc/hosts"));
    }
    // The image code "73Q" makes the mask remove older images, but only for a name it takes.
    std::snprintf(FTP_ROM_FILENAME, sizeof FTP_ROM_FILENAME, "73Q");
    // The comma makes the name unacceptable although it begins with QJ73Q. The older image must
    // survive, which means the name is judged before the mask removes anything.
    EXPECT_EQ(upload(0, 0, "QJ73Q,rom.x", "data"), -1);
    EXPECT_TRUE(exists("/home/QJ73Q0001.rom"));
}

TEST_F(Manager, ImageUploadRemovesOlderImagesOfItsCodeAndInstalls) {
    put("/home/QJ73Q0001.rom", "old image");
    put("/home/QJ48J0001.rom", "other code");
    std::snprintf(FTP_ROM_FILENAME, sizeof FTP_ROM_FILENAME, "73Q");
    // The browser's folder part is dropped and QJ73Q1234.rom is judged alone. The entry "hosts" of
    // the container lands in /etc/hosts, and 1 reports success.
    EXPECT_EQ(upload(0, 0, "C:\\dir\\QJ73Q1234.rom", dltest::container("hosts", "10.0.0.1 pelq\n")), 1);
    EXPECT_FALSE(exists("/home/QJ73Q0001.rom"));
    EXPECT_TRUE(exists("/home/QJ48J0001.rom"));
    EXPECT_EQ(content("/etc/hosts"), "10.0.0.1 pelq\n");
    EXPECT_FALSE(exists(web::kStagingPath));  // the installer removed the container
    EXPECT_FALSE(exists("/home/QJ73Q1234.rom"));

    // With no image code the name is taken and nothing is removed; a damaged image is refused.
    FTP_ROM_FILENAME[0] = '\0';
    // One flipped bit in the last byte is enough for the image to be refused. The answer is then
    // 0, not -1: the name was fine, the content was not.
    std::string damaged = dltest::container("hosts", "x");
    damaged.back() ^= 1;
    EXPECT_EQ(upload(0, 0, "QJ73Q2.rom", damaged), 0);
    EXPECT_TRUE(exists("/home/QJ48J0001.rom"));
    EXPECT_FALSE(exists(web::kStagingPath));
    // A mask mismatch is a wrong name.
    std::snprintf(FTP_ROM_FILENAME, sizeof FTP_ROM_FILENAME, "73Q");
    EXPECT_EQ(upload(0, 0, "QJ48J2.rom", dltest::container("hosts", "y")), -1);
    // Still the text of the first upload, so neither the damaged image nor the mismatched name got
    // as far as writing "x" or "y".
    EXPECT_EQ(content("/etc/hosts"), "10.0.0.1 pelq\n");
}

TEST_F(Manager, ImagesOfEverySizeAreStagedWhole) {
    // 64 KB blocks, the last piece empty when a file ends exactly on a piece.
    for (std::size_t n : {0u, 1u, 1024u, 65536u, 65536u * 2 + 1024u, 200000u}) {
        // The same bytes are sent with and without a closing piece of length zero, since a sender
        // may only learn that the file is over after its last full piece.
        for (bool empty_last : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (empty_last ? " empty last piece" : ""));
            // The size is also the pattern's seed, so data left in /etc/motd by the previous size
            // cannot pass for this one.
            const std::string data = dltest::pattern(n, static_cast<int>(n));
            EXPECT_EQ(upload(0, 0, "QJ73Q1.rom", dltest::container("motd", data), empty_last), 1);
            EXPECT_EQ(content("/etc/motd"), data);
        }
    }
}

TEST_F(Manager, AnUploadAbandonedByItsConnectionIsForgottenByTheNext) {
    ASSERT_TRUE(download_token_take());
    const std::string first = dltest::pattern(3000, 1);
    // Only 1024 of the 3000 bytes are handed over and no later call ends the upload, so its
    // staging state is still pending when the token goes back.
    _UploadCallback(0, 0, "QJ73Q1.rom", 1, reinterpret_cast<const std::uint8_t*>(first.data()), 1024);
    download_token_give_back();  // the connection closed
    // Number 41 selects greeting set 1, and "3.wav" gives the 3 in 1_3.sys. Exactly "abc" must be
    // stored, with none of the abandoned image bytes in front.
    EXPECT_EQ(upload(1, 41, "3.wav", dltest::wav(web::kWavFormatMuLaw, "abc")), 1);
    EXPECT_EQ(content("/mnt/nand1/stg/1_3.sys"), "abc");
    EXPECT_EQ(g_iRawFlashFd, -1);
}

TEST_F(Manager, NoRoomIsAnsweredByKindAndLeavesNothingBehind) {
    root_.set_free_kb("/home/http", 10);  // KB
    put("/mnt/nand1/stg/2_5.sys", "old greeting");
    put("/mnt/nand1/msg/1/1.ppt", "old prompt");
    // 20 KB are announced against 10 KB free. The 30000 bytes really sent do not fit either, so
    // each case must fail on space.
    g_iContentLength = 20 * 1024;
    struct Case {
        int kind, number;
        const char* name;
        int want;
    };
    // The lack of space is reported as 3 for images and prompts and as 2 for greetings, both for a
    // single greeting (42) and for a pack (32).
    const Case kCases[] = {
        {0, 0, "QJ73Q1.rom", 3},   {1, 11, "7.wav", 3},    {1, 1, "QJ48J0001.rom", 3},
        {1, 42, "5.wav", 2},       {1, 32, "SGTYPE2.rom", 2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(upload(c.kind, c.number, c.name, dltest::pattern(30000, 2)), c.want);
        EXPECT_FALSE(exists(web::kStagingPath));
        // Both old files are checked after each case: a replacement that cannot be stored must not
        // cost the file it was meant to replace.
        EXPECT_EQ(content("/mnt/nand1/stg/2_5.sys"), "old greeting");
        EXPECT_EQ(content("/mnt/nand1/msg/1/1.ppt"), "old prompt");
    }
    // Space again: the next upload is not refused for the last one's lack.
    root_.set_free_kb("/home/http", -1);
    // g_iContentLength still says 20 KB; only the free space has changed, so a remembered refusal
    // would show up here.
    EXPECT_EQ(upload(1, 42, "5.wav", dltest::wav(web::kWavFormatMuLaw, "new")), 1);
    EXPECT_EQ(content("/mnt/nand1/stg/2_5.sys"), "new");
}

TEST_F(Manager, GreetingPackReplacesItsSetOnlyWhenItCanBeImported) {
    put("/mnt/nand1/stg/2_5.sys", "old five");
    put("/mnt/nand1/stg/2_9.sys", "old nine");
    put("/mnt/nand1/stg/1_5.sys", "other set");
    // The first entry is sound and the second climbs out of the folder. Since 2_3.sys must not
    // appear either, the whole pack has to be checked before its first entry is written or an old
    // greeting is removed.
    const std::string unsound = dltest::pack({{"3.sys", "three"}, {"../x.sys", "escape"}});
    EXPECT_EQ(upload(1, 32, "SGTYPE2.rom", unsound), 0);
    EXPECT_EQ(content("/mnt/nand1/stg/2_5.sys"), "old five");
    EXPECT_FALSE(exists("/mnt/nand1/stg/2_3.sys"));

    // Number 32 stands for the pack of set 2: entry 3.sys becomes 2_3.sys and 71.sys becomes
    // 2_71.sys. Older 2_ files vanish even when the pack has no such number, while set 1 is
    // untouched.
    EXPECT_EQ(upload(1, 32, "SGTYPE2.rom", dltest::pack({{"3.sys", "three"}, {"71.sys", "seventy-one"}})), 1);
    EXPECT_FALSE(exists("/mnt/nand1/stg/2_5.sys"));
    EXPECT_FALSE(exists("/mnt/nand1/stg/2_9.sys"));
    EXPECT_EQ(content("/mnt/nand1/stg/2_3.sys"), "three");
    EXPECT_EQ(content("/mnt/nand1/stg/2_71.sys"), "seventy-one");
    EXPECT_EQ(content("/mnt/nand1/stg/1_5.sys"), "other set");
    EXPECT_FALSE(exists(web::kStagingPath));
    EXPECT_EQ(events(), std::vector<int>{33});  // presence after the import only
}

TEST_F(Manager, PromptUploadsByNumber) {
    put("/mnt/nand1/msg/2/9.ppt", "old nine");
    const std::string pack = dltest::pack({{"1.ppt", "one"}, {"prompt.ver", dltest::pattern(200, 3)}});
    // Number 2 imports the pack into folder msg/2, and prompt 9, which the pack lacks, is removed
    // with the old set.
    EXPECT_EQ(upload(1, 2, "QJ48J0001.rom", pack), 1);
    EXPECT_FALSE(exists("/mnt/nand1/msg/2/9.ppt"));
    EXPECT_EQ(content("/mnt/nand1/msg/2/1.ppt"), "one");
    EXPECT_EQ(events(), std::vector<int>{app::kEvtPromptVersions});
    // A single prompt: A-law whatever its law was.
    const std::string mu = "\x01\x7f\x80\xff";
    std::string a = mu;
    for (char& c : a) c = static_cast<char>(ConvertUtoAlaw(static_cast<unsigned char>(c)));
    // Number 13 is a single prompt for folder 3, and the upper-case extension is accepted: 25.WAV
    // is stored as 25.ppt. The four samples include both ends of the byte range.
    EXPECT_EQ(upload(1, 13, "25.WAV", dltest::wav(web::kWavFormatMuLaw, mu)), 1);
    EXPECT_EQ(content("/mnt/nand1/msg/3/25.ppt"), a);
    // A WAV of another layout keeps the greeting it would replace.
    put("/mnt/nand1/stg/1_4.sys", "kept");
    std::string bad = dltest::wav(web::kWavFormatMuLaw, "x");
    // Offset 24 is the first byte of the sample rate in a plain WAV header, so the law and the
    // audio stay valid and only the rate is off. That is answered with 4.
    bad[24] = 0x11;  // 8017 samples a second
    EXPECT_EQ(upload(1, 41, "4.wav", bad), 4);
    EXPECT_EQ(content("/mnt/nand1/stg/1_4.sys"), "kept");
}

// The TFTP download thread against the scripted server (CRC per block).
class Tftp : public DownloadTest {
protected:
    void SetUp() override {
        DownloadTest::SetUp();
        ConfigSetParam("PELQIPADDRESS", "127.0.0.1");
        // The placeholder values matter only by being present: a test can then tell a key that was
        // removed from one that never existed.
        for (const char* k : {"UPGR_METHOD", "UPGR_MODE", "UPGR_SERV", "UPGR_FILENAME"}) ConfigSetParam(k, "x");
        ConfigSetParam("UPGRADE", "YES");
        ConfigCommit();
        std::snprintf(FTP_ROM_FILENAME, sizeof FTP_ROM_FILENAME, "73Q");
    }
    void TearDown() override {
        // The port, the wait hook and the clock are process-wide, so each must be put back or the
        // next test would inherit them.
        web::set_tftp_download_port(0);
        web::install_tftp_wait(nullptr);
        platform::use_real_mono_clock();
        DownloadTest::TearDown();
    }
    static bool wait_thread() { return dltest::wait_download_thread(); }
};

TEST_F(Tftp, SuccessClearsTheUpgradeKeysThenRestarts) {
    sim::TftpScript script;
    script.crc = true;
    const std::string data = dltest::pattern(150000, 4);
    // The server offers the image under the bare code "73Q", which is the name the download thread
    // asks for.
    script.files["73Q"] = dltest::container("motd", data);
    sim::TftpServer server(script);
    // The port is known only once the server exists, and it has to be set before the thread
    // starts.
    web::set_tftp_download_port(server.port());
    web::start_tftp_download();
    ASSERT_TRUE(wait_thread());
    EXPECT_EQ(content("/etc/motd"), data);
    EXPECT_EQ(config("UPGRADE"), "NO");
    for (const char* k : {"UPGR_METHOD", "UPGR_MODE", "UPGR_SERV", "UPGR_FILENAME"}) EXPECT_EQ(config(k), "<absent>") << k;
    EXPECT_EQ(dltest::restarts(), std::vector<std::string>{"tftp download"});
    // The closing packets that report the upgrade.
    EXPECT_TRUE(server.wait_for(
        [](const auto& packets) {
            int done = 0;
            for (const auto& p : packets)
                done += p.bytes == std::vector<std::uint8_t>{0x00, 0x04, 0x00, 0x00, 0xFF, 0xFF} ? 1 : 0;
            return done == web::kTftpUpgradeOkRepeats;
        },
        5000));
    EXPECT_EQ(g_bDownloading.load(), 0);
}

TEST_F(Tftp, FailedTriesWaitThirtySecondsAndEndWithoutRestart) {
    // Pauses advance a virtual clock, so ten tries do not take minutes of real time.
    web::install_download_clock({dltest::stepped_now, dltest::stepped_poll});
    platform::use_manual_mono_clock(1'000'000);
    web::install_tftp_wait([](int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        // A real reply gets one millisecond to arrive. Only when none does, or when there is no
        // socket to watch, does the manual clock jump by the whole wait; otherwise an answered
        // request would look timed out.
        if (fd < 0 || ::poll(&p, 1, 1) == 0) platform::advance_mono_clock_ms(ms);
    });
    sim::TftpScript script;
    script.crc = true;
    script.error_code = 1;  // file not found, every time
    sim::TftpServer server(script);
    web::set_tftp_download_port(server.port());
    web::start_tftp_download();
    ASSERT_TRUE(wait_thread());
    int requests = 0;
    // Packets to the listening port are the opening requests, so this counts one per try.
    for (const auto& p : server.received()) requests += p.to_listener ? 1 : 0;
    EXPECT_EQ(requests, 10);
    // Ten pauses of 30 s make 300,000,000 microseconds.
    EXPECT_GE(dltest::g_paused_us.load(), 10 * 30'000'000LL);
    EXPECT_TRUE(dltest::restarts().empty());
    EXPECT_EQ(config("UPGRADE"), "YES");
    EXPECT_EQ(g_bDownloading.load(), 0);
    EXPECT_FALSE(exists(web::kStagingPath));
}

TEST_F(Tftp, ADownloadHoldingTheTokenMakesATryFail) {
    web::install_download_clock({dltest::stepped_now, dltest::stepped_poll});
    ASSERT_TRUE(download_token_take());
    sim::TftpScript script;
    sim::TftpServer server(script);
    web::set_tftp_download_port(server.port());
    web::start_tftp_download();
    ASSERT_TRUE(wait_thread());
    // The try has to fail on the token before it sends a single packet.
    EXPECT_TRUE(server.received().empty());
    EXPECT_EQ(g_bDownloading.load(), 1);  // still the other owner's
    // The thread must not release a token it did not take, so the test gives back its own.
    download_token_give_back();
}

}  // namespace

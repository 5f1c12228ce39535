/*
 * Checks the copying of voice messages to a USB stick as WAV files, and the rules that name those
 * files. The naming tests call the path functions directly. The others put message files in the
 * stores, start kolb_usb_backup() and poll the event list until the background job reports, then
 * look at the files under sim/usb, the directory that plays the stick. A result of 0 means the
 * backup was made and 1 that the stick could not be mounted.
 */
#include "delivery/usb_backup.h"

#include "delivery/mail_fixture.h"
#include "platform/shell.h"
#include "sys/vm_file.h"

#include <fstream>
#include <iterator>
#include <set>

namespace {

using namespace mail_test;

// The numbers are packed one digit to a half-byte from the top, with A for 0 and B for the star:
// 0x2A100000 is 201 and 0x3A500000 is 305. callee_str stays "201" throughout, so a folder such as
// 202 or 2-1 can only come from callee.
vsf::UsrMsgHeader header(std::uint32_t callee, std::uint32_t caller, const char* name, std::uint8_t year) {
    vsf::UsrMsgHeader h;
    std::snprintf(h.callee_str, sizeof h.callee_str, "201");
    h.callee = callee;
    h.caller = caller;
    std::snprintf(h.cli_info, sizeof h.cli_info, "%s", name);
    std::snprintf(h.preamble, sizeof h.preamble, "empty");
    h.day = 5, h.month = 3, h.year = year, h.hour = 14, h.min = 3, h.sec = 9;
    return h;
}

Bytes file_of(const vsf::UsrMsgHeader& h, const Bytes& audio) {
    const auto head = vsf::encode_msg_header(h);
    Bytes b(head.begin(), head.end());
    b.insert(b.end(), audio.begin(), audio.end());
    return b;
}

TEST(UsbBackupNames, PathOfAMessage) {
    struct Case {
        const char* name;
        vsf::UsrMsgHeader h;
        const char* want;
    };
    // A caller's name takes the place of the number when there is one. Two-digit years fall in
    // either century: 95 gives 1995, 5 gives 2005 and 11 gives 2011. Characters that FAT does not
    // allow become a dash, in the owner's folder as well as in the name.
    const Case cases[] = {
        {"caller without a name", header(0x2A100000, 0x3A500000, "", 11), "/mnt/usb/201/20110305_140309_305.wav"},
        {"star in the name", header(0x2A100000, 0x3A500000, "A*B", 11), "/mnt/usb/201/20110305_140309_A-B.wav"},
        {"year 95", header(0x2A100000, 0x3A500000, "", 95), "/mnt/usb/201/19950305_140309_305.wav"},
        {"year 5", header(0x2A100000, 0x3A500000, "", 5), "/mnt/usb/201/20050305_140309_305.wav"},
        {"every FAT-invalid character", header(0x2A100000, 0, "a/b:c?d\"e<f>g|h\\i", 11),
         "/mnt/usb/201/20110305_140309_a-b-c-d-e-f-g-h-i.wav"},
        {"owner with a star", header(0x2B100000, 0x3A500000, "", 11), "/mnt/usb/2-1/20110305_140309_305.wav"},
    };
    for (const auto& c : cases) EXPECT_EQ(delivery::usb_backup_path(c.h), c.want) << c.name;
}

class UsbBackup : public MailFixture {
protected:
    void TearDown() override {
        // The job works inside the fixture's root, so it is stopped before the base class takes
        // that away.
        delivery::usb_backup_stop();
        MailFixture::TearDown();
    }
    // Returns the first backup event in the list, even an old one, so a test that runs several
    // backups has to empty the list between them. On a timeout the payload is left as it was.
    bool wait_event(std::chrono::milliseconds deadline, Bytes* payload) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& e : events())
                if (e.code == delivery::kEvtUsbBackup) {
                    *payload = e.payload;
                    return true;
                }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

TEST_F(UsbBackup, MessagesBecomeWavFilesAndAnInvalidNameStopsNothing) {
    // Creating this directory is what plugs the stick in; without it the mount fails.
    std::filesystem::create_directories(root_->dir() / "sim/usb");
    const Bytes pre = pattern(8000, 1), audio = pattern(16000, 2);
    // The preamble lies in another store than message 7, and header() writes "empty" as its
    // preamble. It is still expected in the WAV file, so the backup pairs the two by their number.
    write("mnt/nand21/7.pre", pre);
    write("mnt/nand22/7.usr", file_of(header(0x2A100000, 0x3A500000, "", 11), audio));
    write("mnt/nand21/8.usr", file_of(header(0x2A100000, 0x3A500000, "x?y", 11), pattern(100, 3)));
    write("mnt/nand31/9.usr", file_of(header(0x2A200000, 0x3A500000, "", 12), pattern(50, 4)));
    ASSERT_EQ(kolb_usb_backup(), 1);
    EXPECT_EQ(kolb_usb_backup(), 0) << "a second order while one runs is refused";
    Bytes result;
    ASSERT_TRUE(wait_event(20s, &result)) << log();
    EXPECT_EQ(result, Bytes{0});

    const std::string seven = read_file(root_->dir() / "sim/usb/201/20110305_140309_305.wav");
    // 58 bytes of WAV header, 8000 of preamble and 16000 of message. The four bytes at offset 54
    // are the length of the data that follows, low byte first.
    ASSERT_EQ(seven.size(), 24058u);
    EXPECT_EQ(bytes::get_le32(std::span(reinterpret_cast<const std::uint8_t*>(seven.data()), seven.size()), 54), 24000u);
    Bytes want = pre;
    want.insert(want.end(), audio.begin(), audio.end());
    EXPECT_TRUE(Bytes(seven.begin() + 58, seven.end()) == want);
    EXPECT_EQ(read_file(root_->dir() / "sim/usb/201/20110305_140309_x-y.wav").size(), 158u);
    EXPECT_EQ(read_file(root_->dir() / "sim/usb/202/20120305_140309_305.wav").size(), 108u);
    EXPECT_NE(log().find("3 files were copyed to USB memory"), std::string::npos) << log();
    EXPECT_NE(log().find("\n\n1. current Directory : /"), std::string::npos) << log();
    EXPECT_EQ(check_usb_mount(), 0) << "the stick is unmounted after";
}

TEST_F(UsbBackup, WithoutAStickTheEventSaysSoAndNothingStaysMounted) {
    ASSERT_EQ(kolb_usb_backup(), 1);
    Bytes result;
    ASSERT_TRUE(wait_event(10s, &result));
    EXPECT_EQ(result, Bytes{1});
    EXPECT_EQ(check_usb_mount(), 0);
    EXPECT_NE(log().find("USB mount fail"), std::string::npos);
}

TEST_F(UsbBackup, AStickLeftMountedByARestartIsUnmountedAtStart) {
    std::filesystem::create_directories(root_->dir() / "sim/usb");
    // Mounts the stick without a backup, which is the state a restart in the middle of one leaves
    // behind.
    ASSERT_EQ(platform::shell_mount_usb(), 0);
    ASSERT_EQ(check_usb_mount(), 1);
    delivery::usb_backup_startup();
    EXPECT_EQ(check_usb_mount(), 0);
}

TEST(UsbBackupNames, AClashGetsACounterAndCaseIsFoldedAsOnFat) {
    // The set is shared by all the rows and each call adds the name it gives out, so the order of
    // the table matters. The fifth row finds the plain name, _2, _3 and _4 taken and gets _5.
    // Alice and ALICE clash although the returned name keeps its capitals, and the same name in
    // folder 202 is free because whole paths are compared.
    std::set<std::string> taken;
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"/mnt/usb/201/20110305_140309_305.wav", "/mnt/usb/201/20110305_140309_305.wav"},
        {"/mnt/usb/201/20110305_140309_305.wav", "/mnt/usb/201/20110305_140309_305_2.wav"},
        {"/mnt/usb/201/20110305_140309_305.wav", "/mnt/usb/201/20110305_140309_305_3.wav"},
        // A caller whose name already ends as a counter would: the clash moves on.
        {"/mnt/usb/201/20110305_140309_305_4.wav", "/mnt/usb/201/20110305_140309_305_4.wav"},
        {"/mnt/usb/201/20110305_140309_305.wav", "/mnt/usb/201/20110305_140309_305_5.wav"},
        {"/mnt/usb/201/20110305_140309_Alice.wav", "/mnt/usb/201/20110305_140309_Alice.wav"},
        {"/mnt/usb/201/20110305_140309_ALICE.wav", "/mnt/usb/201/20110305_140309_ALICE_2.wav"},
        {"/mnt/usb/202/20110305_140309_305.wav", "/mnt/usb/202/20110305_140309_305.wav"},
    };
    for (const auto& c : cases) EXPECT_EQ(delivery::usb_backup_unique_path(c.in, &taken), c.want) << c.in;
}

TEST_F(UsbBackup, MessagesOfOneHeaderAreAllKeptAndTheNextBackupReplacesThem) {
    std::filesystem::create_directories(root_->dir() / "sim/usb");
    const auto h = header(0x2A100000, 0x3A500000, "", 11);
    // One header gives all three messages the same path. Their lengths differ, so the sizes below
    // show which message got which counter: 58 + 100, 58 + 200 and 58 + 300.
    write("mnt/nand21/3.usr", file_of(h, pattern(100, 1)));
    write("mnt/nand22/4.usr", file_of(h, pattern(200, 2)));
    write("mnt/nand31/5.usr", file_of(h, pattern(300, 3)));
    const auto dir = root_->dir() / "sim/usb/201";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            std::lock_guard l(g_events_lock);
            // Without this, the second round would take the first round's event for its own.
            g_events.clear();
        }
        ASSERT_EQ(kolb_usb_backup(), 1);
        Bytes result;
        ASSERT_TRUE(wait_event(20s, &result)) << log();
        EXPECT_EQ(read_file(dir / "20110305_140309_305.wav").size(), 158u);
        EXPECT_EQ(read_file(dir / "20110305_140309_305_2.wav").size(), 258u);
        EXPECT_EQ(read_file(dir / "20110305_140309_305_3.wav").size(), 358u);
        // Still three after the second round: the counters start afresh with each backup and the
        // old files are overwritten, not joined by _4 to _6.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 3);
        // An order is refused while a backup runs, so the job is ended before the next round.
        delivery::usb_backup_stop();
    }
}

// A stick (or a store) holding a link to a host folder: the backup neither writes nor reads
// through it.
TEST_F(UsbBackup, LinksOutOfTheRootAreNotFollowed) {
    // The folder lies beside the root, not in it, so the test removes it itself at the end.
    const auto outside = root_->dir().parent_path() / (root_->dir().filename().string() + "-host");
    std::filesystem::create_directories(outside);
    std::ofstream(outside / "20110305_140309_305.wav") << "host file";
    std::ofstream(outside / "secret.usr") << "host secret";
    std::filesystem::create_directories(root_->dir() / "sim/usb");
    // Message 7 belongs to owner 201 and would be written through this link, onto a file of
    // exactly the name it gets.
    std::filesystem::create_directory_symlink(outside, root_->dir() / "sim/usb/201");
    std::filesystem::create_symlink(outside / "secret.usr", root_->dir() / "mnt/nand21/6.usr");
    write("mnt/nand21/7.usr", file_of(header(0x2A100000, 0x3A500000, "", 11), pattern(100, 1)));
    write("mnt/nand21/8.usr", file_of(header(0x2A200000, 0x3A500000, "", 11), pattern(100, 2)));
    ASSERT_EQ(kolb_usb_backup(), 1);
    Bytes result;
    ASSERT_TRUE(wait_event(20s, &result)) << log();
    EXPECT_EQ(read_file(outside / "20110305_140309_305.wav"), "host file");
    // Two entries mean that no file was added either, for instance under a name with a counter.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), std::filesystem::directory_iterator()), 2);
    // The message of another owner is still copied; the linked message is not read.
    EXPECT_EQ(read_file(root_->dir() / "sim/usb/202/20110305_140309_305.wav").size(), 158u);
    // Only message 8 counts: 7 has no folder it may be written to, and 6 is a link.
    EXPECT_NE(log().find("1 files were copyed"), std::string::npos) << log();
    std::filesystem::remove_all(outside);
}

}  // namespace

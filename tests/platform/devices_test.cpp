// The board device roles and the typed shell commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/shell.h"
#include "platform/temp_board_root.h"
#include "platform/torbmisc.h"
#include "platform/egress.h"
#include "platform/watchdog.h"

namespace {

using testing_support::TempBoardRoot;
using platform::TorbRole;

int open_role(TorbRole role, bool read_only = false) {
    int fd = platform::torbmisc_open(read_only);
    if (fd >= 0 && platform::torbmisc_bind(fd, static_cast<int>(role)) != 0) return -1;
    return fd;
}

int read_byte(int fd) {
    std::uint8_t b[1] = {0xEE};
    return platform::torbmisc_read(fd, b) == 1 ? b[0] : -1;
}

TEST(Torbmisc, InputsComeFromBoardConf) {
    TempBoardRoot root;
    root.write_file("sim/board.conf", "board_type = 0\npld_version = 0x2a # comment\n");
    int type = open_role(TorbRole::board_type);
    int pld = open_role(TorbRole::pld_version, true);
    int sw = open_role(TorbRole::service_switch);
    EXPECT_EQ(read_byte(type), 0);
    EXPECT_EQ(read_byte(pld), 0x2a);
    EXPECT_EQ(read_byte(sw), 0);  // missing key: the default
    // Inputs and read-only descriptors take no writes.
    const std::uint8_t one[] = {1};
    EXPECT_EQ(platform::torbmisc_write(type, one), -1);
    EXPECT_EQ(platform::torbmisc_write(pld, one), -1);
    EXPECT_EQ(errno, EBADF);
    for (int fd : {type, pld, sw}) EXPECT_EQ(platform::torbmisc_close(fd), 0);
    EXPECT_EQ(platform::torbmisc_close(type), -1);
}

TEST(Torbmisc, WritesAreJournaledAndRemembered) {
    TempBoardRoot root;
    int led = open_role(TorbRole::led);
    int mute = open_role(TorbRole::mute);
    int wd = open_role(TorbRole::watchdog);
    const std::uint8_t leds[] = {0x0e};
    const std::uint8_t bits[] = {0x81};
    const std::uint8_t low[] = {2, 0};
    EXPECT_EQ(platform::torbmisc_write(led, leds), 1);
    EXPECT_EQ(platform::torbmisc_write(mute, bits), 1);
    EXPECT_EQ(platform::torbmisc_write(wd, low), 2);
    EXPECT_EQ(platform::torbmisc_last_written(TorbRole::led), 0x0e);
    EXPECT_EQ(platform::torbmisc_last_written(TorbRole::mute), 0x81);
    EXPECT_EQ(root.journal_matching({"\"event\":\"torbmisc_write\"", "\"role\":\"led\"", "\"value\":14"}).size(), 1u);
    EXPECT_EQ(root.journal_matching({"\"event\":\"watchdog_write\"", "\"half\":\"low\""}).size(), 1u);

    int unbound = platform::torbmisc_open(false);
    EXPECT_EQ(platform::torbmisc_write(unbound, leds), -1);
    EXPECT_EQ(platform::torbmisc_bind(unbound, 12), -1);
    for (int fd : {led, mute, wd, unbound}) platform::torbmisc_close(fd);
}

TEST(Shell, CopyRemoveAndDfStayInsideTheRoot) {
    TempBoardRoot root;
    root.write_file("home/http/index.html", "page");
    ASSERT_EQ(platform::shell_copy("/home/http/index.html", "/tmp"), 0);
    EXPECT_EQ(root.read_file("tmp/index.html"), "page");
    ASSERT_EQ(platform::shell_copy("/home/http", "/mnt/nand22/web"), 0);
    EXPECT_EQ(root.read_file("mnt/nand22/web/index.html"), "page");
    // ".." cannot climb out: this copies inside the root.
    ASSERT_EQ(platform::shell_copy("/../../home/http/index.html", "/../../../x.html"), 0);
    EXPECT_EQ(root.read_file("x.html"), "page");
    EXPECT_EQ(platform::shell_copy("/no/such", "/tmp"), -1);

    // The prompt set copy: a wildcard in the last component, every match into the directory.
    root.write_file("mnt/nand1/ppt/1/1.ppt", "a");
    root.write_file("mnt/nand1/ppt/1/prompt.ver", "v");
    root.write_file("mnt/nand1/ppt/1/.hidden.x", "h");
    root.write_file("mnt/nand1/ppt/1/noext", "n");
    std::filesystem::create_directories(root.dir() / "mnt/nand1/msg/1");
    ASSERT_EQ(platform::shell_copy("/mnt/nand1/ppt/1/*.*", "/mnt/nand1/msg/1"), 0);
    EXPECT_EQ(root.read_file("mnt/nand1/msg/1/1.ppt"), "a");
    EXPECT_EQ(root.read_file("mnt/nand1/msg/1/prompt.ver"), "v");
    EXPECT_FALSE(std::filesystem::exists(root.dir() / "mnt/nand1/msg/1/.hidden.x"));
    EXPECT_FALSE(std::filesystem::exists(root.dir() / "mnt/nand1/msg/1/noext"));
    EXPECT_EQ(platform::shell_copy("/mnt/nand1/ppt/1/*.wav", "/mnt/nand1/msg/1"), -1);

    EXPECT_EQ(platform::shell_remove("/tmp/index.html"), 0);
    EXPECT_FALSE(std::filesystem::exists(root.dir() / "tmp/index.html"));
    EXPECT_EQ(platform::shell_remove("/tmp/index.html"), 0);  // rm -f of a missing file
    EXPECT_EQ(platform::shell_remove("/home/http"), -1);
    EXPECT_TRUE(std::filesystem::exists(root.dir() / "home/http/index.html"));

    std::uint64_t free_bytes = 0, total = 0;
    ASSERT_EQ(platform::shell_df("/mnt/nand1", &free_bytes, &total), 0);
    EXPECT_GT(total, 0u);
    EXPECT_LE(free_bytes, total);
    const std::string df = platform::shell_df_listing();
    EXPECT_EQ(df.rfind("Filesystem ", 0), 0u);
    EXPECT_NE(df.find(" /mnt/nand21\n"), std::string::npos) << df;
    EXPECT_EQ(df.find(root.dir().string()), std::string::npos) << "host paths leak into the listing";
    EXPECT_EQ(root.journal_matching({"\"event\":\"shell_copy\"", "\"to\":\"/mnt/nand22/web\""}).size(), 1u);
}

// A board.conf statement stands in for exactly its path; every other path is measured, and a
// missing one reads 0.
TEST(Shell, DriveFreeKbTakesTheBoardConfStatementOfExactlyThatPath) {
    testing_support::TempBoardRoot root;
    root.set_free_kb("/mnt/nand21", 5000000000LL);  // beyond 32 bits of KB
    root.set_free_kb("/mnt/nand22", 0);
    std::filesystem::create_directories(root.dir() / "mnt/nand21/sub");
    EXPECT_EQ(platform::drive_free_kb("/mnt/nand21"), 5000000000ull);
    EXPECT_EQ(platform::drive_free_kb("/mnt/nand22"), 0u);
    EXPECT_GT(platform::drive_free_kb("/mnt/nand31"), 0u);
    EXPECT_GT(platform::drive_free_kb("/mnt/nand21/sub"), 0u) << "a statement is for its own path only";
    EXPECT_EQ(platform::drive_free_kb("/mnt/no-such-drive"), 0u);
    root.set_free_kb("/mnt/nand21", 7);
    EXPECT_EQ(platform::drive_free_kb("/mnt/nand21"), 7u);
    root.set_free_kb("/mnt/nand21", -1);
    EXPECT_GT(platform::drive_free_kb("/mnt/nand21"), 7u);
    EXPECT_EQ(root.journal_matching({"\"event\":\"statfs_override\"", "\"path\":\"/mnt/nand21\""}).size(), 2u);
}

// map_path is lexical; links inside the root may still lead out of it. Outside the root
// sits a directory of its own ("outside", a sibling of the root): nothing may land there.
TEST(Shell, CopyAndRemoveNeverFollowALinkOutOfTheRoot) {
    namespace fs = std::filesystem;
    TempBoardRoot root;
    const fs::path outside = root.dir().string() + "-outside";
    fs::create_directories(outside);
    std::ofstream(outside / "victim") << "host";
    root.write_file("home/http/index.html", "page");
    fs::create_directory_symlink(outside, root.dir() / "mnt/nand21/out");   // a directory link out
    fs::create_symlink(outside / "created", root.dir() / "tmp/dangling");   // a dangling link out
    fs::create_symlink(outside / "victim", root.dir() / "tmp/victim");      // a file link out
    fs::create_directories(root.dir() / "mnt/nand22/tree");
    fs::create_directory_symlink("../../..", root.dir() / "mnt/nand22/tree/up");  // fine here, out at /x

    struct Case { const char* from; const char* to; };
    const Case kRefused[] = {
        {"/home/http/index.html", "/mnt/nand21/out"},         // into the linked directory
        {"/home/http/index.html", "/mnt/nand21/out/copy"},
        {"/home/http/index.html", "/tmp/dangling"},            // a create would follow the link
        {"/home/http/index.html", "/tmp/victim"},              // an overwrite would follow it
        {"/mnt/nand21/out/victim", "/tmp/read.txt"},           // reading the host's file in
        {"/mnt/nand21/out/*", "/tmp"},
        {"/mnt/nand22/tree", "/x"},                            // the copied link would point above the root
    };
    for (const auto& c : kRefused) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(platform::shell_copy(c.from, c.to), -1);
    }
    EXPECT_EQ(root.read_file("../" + outside.filename().string() + "/victim"), "host");
    EXPECT_FALSE(fs::exists(outside / "created"));
    EXPECT_FALSE(fs::exists(outside / "index.html"));
    EXPECT_FALSE(fs::exists(outside / "copy"));
    EXPECT_FALSE(fs::exists(root.dir() / "tmp/read.txt"));

    // Removing through the directory link would delete the host's file; removing a link
    // itself only takes the link away.
    EXPECT_EQ(platform::shell_remove("/mnt/nand21/out/victim"), -1);
    EXPECT_TRUE(fs::exists(outside / "victim"));
    EXPECT_EQ(platform::shell_remove("/tmp/victim"), 0);
    EXPECT_TRUE(fs::exists(outside / "victim"));

    // The mounted stick is a link inside the root: copies through it work, and copying the
    // mount point copies the stick's files, not a link that would lead elsewhere.
    root.write_file("sim/usb/backup.txt", "stick");
    ASSERT_EQ(platform::shell_mount_usb(), 0);
    EXPECT_EQ(platform::shell_copy("/home/http/index.html", "/mnt/usb"), 0);
    EXPECT_EQ(root.read_file("sim/usb/index.html"), "page");
    EXPECT_EQ(platform::shell_copy("/mnt/usb", "/stick"), 0);
    EXPECT_FALSE(fs::is_symlink(root.dir() / "stick"));
    EXPECT_EQ(root.read_file("stick/backup.txt"), "stick");
    EXPECT_EQ(platform::shell_remove("/mnt/usb/index.html"), 0);
    EXPECT_EQ(platform::shell_umount_usb(), 0);
    fs::remove_all(outside);
}

TEST(Shell, UsbStickMountsAtMntUsbAndShowsInTheListing) {
    TempBoardRoot root;
    EXPECT_EQ(platform::shell_mount_usb(), -1);  // no stick
    EXPECT_EQ(platform::shell_mount_listing().find("/dev/sda"), std::string::npos);
    std::filesystem::create_directories(root.dir() / "sim/usb");
    ASSERT_EQ(platform::shell_mount_usb(), 0);
    EXPECT_EQ(platform::shell_mount_usb(), -1);  // already mounted: the second device name fails
    EXPECT_NE(platform::shell_mount_listing().find("/dev/sda /mnt/usb vfat"), std::string::npos);
    root.write_file("mnt/usb/100/msg.wav", "RIFF");
    EXPECT_EQ(root.read_file("sim/usb/100/msg.wav"), "RIFF");
    ASSERT_EQ(platform::shell_umount_usb(), 0);
    EXPECT_EQ(platform::shell_mount_listing().find("/dev/sda"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(root.dir() / "mnt/usb"));
    EXPECT_FALSE(std::filesystem::exists(root.dir() / "mnt/usb/100"));
    EXPECT_EQ(platform::shell_umount_usb(), -1);
}

// Files written to /mnt/usb while nothing is mounted lie in the root file system: a mount
// hides them, every time, and an umount shows them again unchanged.
TEST(Shell, AMountHidesWhatLiesUnderTheMountPoint) {
    TempBoardRoot root;
    std::filesystem::create_directories(root.dir() / "sim/usb");
    root.write_file("sim/usb/on_stick.txt", "stick");
    root.write_file("mnt/usb/left/under.txt", "under");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(platform::shell_mount_usb(), 0);
        EXPECT_EQ(root.read_file("mnt/usb/on_stick.txt"), "stick");
        EXPECT_FALSE(std::filesystem::exists(root.dir() / "mnt/usb/left"));
        ASSERT_EQ(platform::shell_umount_usb(), 0);
        EXPECT_EQ(root.read_file("mnt/usb/left/under.txt"), "under");
        EXPECT_FALSE(std::filesystem::exists(root.dir() / "mnt/usb/on_stick.txt"));
    }
    EXPECT_FALSE(std::filesystem::exists(root.dir() / "sim/usb/left"));
}

TEST(Shell, IfconfigOutsideANamespaceChangesNothing) {
    if (platform::in_private_netns()) GTEST_SKIP() << "runs inside a private network namespace";
    TempBoardRoot root;
    EXPECT_EQ(platform::shell_ifconfig("wan0", "10.1.1.1", "255.255.255.0"), 0);
    EXPECT_EQ(root.journal_matching({"\"event\":\"shell_ifconfig\"", "\"applied\":false"}).size(), 1u);
    EXPECT_EQ(platform::shell_ifconfig("wan0;reboot", "10.1.1.1", "255.255.255.0"), -1);
    EXPECT_EQ(platform::shell_ifconfig("wan0", "10.1.1.1 up; reboot", "255.255.255.0"), -1);
}

}  // namespace

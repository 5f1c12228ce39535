/*
 * Installs prepared container images with DeMergeFile and checks what shows the result: the return
 * value, the files under a temporary board root, and the log and journal. The fixture copies an
 * image to one fixed path and hands it over with /home/http as the web root. The boot loader tests
 * swap the flash calls for BoardFlash, an array in memory, so that sector moves and a failing
 * write can be examined byte by byte. The working slot and the flash calls outlive a single test,
 * so the fixtures reset them.
 */
#include "web/image_container.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "web/merge_file_io.h"

namespace {

using webtest::image;
using webtest::pattern;

constexpr char kImage[] = "/home/img.rom";

class InstallerTest : public webtest::BoardRootTest {
protected:
    // The installer remembers the slot it read first for the life of the process. Without this
    // call, the slot chosen in one test would decide where the next test's application image goes.
    InstallerTest() { web::forget_active_working_rom_dir(); }

    int install(const std::string& image_name, int remove_after = 1) {
        place(image_name, kImage);
        return DeMergeFile("/home/http", kImage, remove_after);
    }
    // The closing quote is part of the fragment, so an event whose name merely begins with the
    // given text does not match.
    std::vector<std::string> journal(const std::string& event) const {
        return root_.journal_matching({"\"event\":\"" + event + "\""});
    }
};

TEST_F(InstallerTest, WholeFileChecks) {
    struct Case {
        const char* image;
        int want;
        const char* log;
    };
    const Case cases[] = {
        {"empty.rom", 1, nullptr},
        {"appended.rom", 0, "DeMerge:: Merged File CRC error CRC [d202ef8d <> 00000000] size [0 <> 1] \r\n"},
        {"flipped.rom", 0, "DeMerge:: Merged File CRC error CRC ["},
        {"wrong_magic.rom", 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        EXPECT_EQ(install(c.image), c.want);
        EXPECT_FALSE(exists(kImage)) << "the container goes whatever the result";
        if (c.log != nullptr) {
            EXPECT_TRUE(logged(c.log));
        }
    }
    EXPECT_EQ(content("/etc/profile"), "hello") << "the magic is not checked";
}

TEST_F(InstallerTest, KeepsTheContainerUnlessAsked) {
    EXPECT_EQ(install("flipped.rom", 0), 0);
    EXPECT_TRUE(exists(kImage));
    EXPECT_EQ(DeMergeFile("/home/http", "/home/missing.rom", 1), 0);
    EXPECT_TRUE(logged("DeMerge:: Merged File open error \r\n"));
    // The container left by the first install is still in place here, which is what lets the next
    // line show that the call did not remove it.
    EXPECT_EQ(DeMergeFile(nullptr, kImage, 1), 0);
    EXPECT_TRUE(exists(kImage)) << "an argument error touches nothing";
}

TEST_F(InstallerTest, CompressedEntryThenStoredEntry) {
    EXPECT_EQ(install("gzip_then_plain.rom"), 1);
    EXPECT_EQ(content("/etc/motd"), pattern(40000, 3));
    EXPECT_EQ(content("/home/data.bin"), "plain data after the gzip entry")
        << "the entry after a gzip stream is read from right after it";
    EXPECT_TRUE(logged("DeMerge:: ExtractFromMergedFile - [/etc/motd] [40000]file extraction success \r\n"));
}

TEST_F(InstallerTest, CompressedEntryShorterThanItsLengthFails) {
    EXPECT_EQ(install("gzip_short.rom"), 0);
    EXPECT_FALSE(exists("/etc/motd"));
    EXPECT_TRUE(logged("DeMerge:: ExtractFromMergedFile - [/etc/motd] file extraction fail \r\n"));
}

TEST_F(InstallerTest, ModuleWithDeviceNodes) {
    EXPECT_EQ(install("module_block.rom"), 1);
    EXPECT_EQ(content("/home/abc.ko"), "\x7f" "ELF module");
    auto nodes = journal("mknod");
    ASSERT_EQ(nodes.size(), 1U);
    // Mode 511 is octal 0777. The device number is major * 256 + minor, so 250 and 0 give 64000,
    // and the 10 and 3 of the character node below give 2563. The node name is the module name
    // without .ko, plus b for block or c for character.
    EXPECT_NE(nodes[0].find("\"path\":\"/dev/abcb\",\"kind\":\"block\",\"mode\":511,\"device\":64000"), std::string::npos)
        << nodes[0];
    EXPECT_FALSE(exists("/dev/abcb")) << "nodes are journaled, never made";
    EXPECT_TRUE(logged("DeMerge:: Make Block Device [/dev/abcb] success\r\n"));

    EXPECT_EQ(install("module_both.rom"), 1);
    nodes = journal("mknod");
    // The journal keeps the record of the first install, so the two nodes of this image bring the
    // count to three, with the character node last.
    ASSERT_EQ(nodes.size(), 3U);
    EXPECT_NE(nodes[2].find("\"path\":\"/dev/abcc\",\"kind\":\"character\",\"mode\":511,\"device\":2563"),
              std::string::npos)
        << nodes[2];
}

TEST_F(InstallerTest, ApplicationImageGoesToTheInactiveSlot) {
    root_.write_file("etc/autoload", "/home/_main_app1.rom");
    EXPECT_EQ(install("app_image.rom"), 1);
    EXPECT_EQ(content("/home/http/_main_app2.rom"), pattern(5000, 1));
    EXPECT_EQ(content("/etc/autoload"), "/home/http/_main_app2.rom");
    // The directory part takes 11 characters and the file name 14, so neither a line end nor a
    // zero byte may follow the path.
    EXPECT_EQ(content("/etc/autoload").size(), 25U);
    EXPECT_TRUE(logged("Current Working Image is /home/_main_app1.rom\r\n"));
    EXPECT_TRUE(logged("DeMerge:: new executable rom is the /home/http/_main_app2.rom \r\n"));

    // The slot read first is kept: a second image goes to the same slot.
    EXPECT_EQ(install("two_apps.rom"), 1);
    EXPECT_EQ(content("/home/http/_main_app2.rom"), pattern(2000, 2)) << "the second entry replaces the first";
    // The autoload file now names slot two. Had it been read again, slot two would count as active
    // and this image would have landed in slot one.
    EXPECT_FALSE(exists("/home/_main_app1.rom"));
}

// With no autoload file to read, the image has to go to slot one, and the file is created to name
// it. No autoload.new may stay behind.
TEST_F(InstallerTest, MissingAutoloadMeansSlotTwoIsActive) {
    EXPECT_EQ(install("app_image.rom"), 1);
    EXPECT_EQ(content("/home/_main_app1.rom"), pattern(5000, 1));
    EXPECT_EQ(content("/etc/autoload"), "/home/_main_app1.rom");
    EXPECT_FALSE(exists("/etc/autoload.new"));
}

TEST_F(InstallerTest, EntryWalk) {
    struct Case {
        const char* image;
        int want;
        std::map<std::string, std::string> files;  // board path -> content; "" absent
    };
    // A result of 0 does not undo earlier entries: resolv.conf stays although the entry after it
    // is refused. A bad tag or an unknown type, in contrast, is passed over, and the walk goes on
    // to install /etc/hosts with a result of 1.
    const Case cases[] = {
        {"msp_after_etc.rom", 0, {{"/etc/resolv.conf", "resolv"}}},
        {"bad_tag_then_file.rom", 1, {{"/etc/hosts", "kept"}, {"/etc/ignored", ""}}},
        {"unknown_type.rom", 1, {{"/etc/hosts", "kept"}}},
        {"length_beyond.rom", 0, {{"/etc/first", ""}, {"/etc/second", ""}}},
        {"header_beyond.rom", 0, {{"/etc/first", ""}}},
        {"slash_name.rom", 0, {{"/passwd", ""}}},
        {"archive.rom", 1, {{"/execute.tar", "tar bytes"}}},
        {"boot_app.rom", 1, {{"/home/http/bootapp.rom", "boot application"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        // Two of the cases write the same content to /etc/hosts. Without the removal, the second
        // could pass on the file left by the first.
        std::filesystem::remove(host("/etc/hosts"));
        EXPECT_EQ(install(c.image), c.want);
        for (const auto& [path, want] : c.files) {
            if (want.empty()) {
                EXPECT_FALSE(exists(path)) << path;
            } else {
                EXPECT_EQ(content(path), want) << path;
            }
        }
    }
    // These messages come from different cases of the loop. They can be checked here because
    // logged() searches everything gathered since the test began.
    EXPECT_TRUE(logged("DeMerge:: Currently doesnot support MSP upgrade \r\n"));
    EXPECT_TRUE(logged("DeMerge:: Merged File [6] MAGIC mismatch error \r\n"));
    EXPECT_TRUE(logged("DeMerge:: Merged File [1] entry size error [5000 > 4] \r\n"));
}

TEST_F(InstallerTest, WebPackIsUnpackedIntoTheWebRoot) {
    EXPECT_EQ(install("web_pack.rom"), 1);
    EXPECT_EQ(content("/home/http/index.html"), "<html>one</html>");
    EXPECT_EQ(content("/home/http/two.html"), "<html>two</html>");
    EXPECT_EQ(content("/home/http/zHtmlEnd.dat"), pattern(200, 9));
    EXPECT_FALSE(exists("/home/http/QJ62T0102.rom")) << "the extracted pack is removed";
    // This file comes from the entry behind the pack, so unpacking must not end the walk through
    // the container.
    EXPECT_EQ(content("/etc/issue"), "after");
    EXPECT_TRUE(logged("DeMerge:: Merged File [/home/http/QJ62T0102.rom] extract success \r\n"));
}

TEST_F(InstallerTest, ShellScriptIsRecordedNotRun) {
    EXPECT_EQ(install("script.rom"), 1);
    EXPECT_FALSE(exists("/home/http/execute.sh"));
    const auto runs = journal("shell_script");
    ASSERT_EQ(runs.size(), 1U);
    // The fragment ends at the opening quote of the hash, so the path and the size of 24 bytes are
    // pinned but the hash value is not.
    EXPECT_NE(runs[0].find("\"path\":\"/home/http/execute.sh\",\"size\":24,\"fnv1a64\":\""), std::string::npos)
        << runs[0];
    EXPECT_TRUE(logged("DeMerge:: Shell Script [/home/http/execute.sh] Write success  \r\n"));
}

TEST_F(InstallerTest, KernelGoesToFlashAtItsAddress) {
    EXPECT_EQ(install("kernel.rom"), 1);
    const std::string flash = webtest::read_host(root_.dir() / "sim" / "flash");
    // This has to be an ASSERT, because substr throws when its start lies beyond the end of the
    // string.
    ASSERT_GE(flash.size(), web::kFlashKernelAddress + 200000U);
    EXPECT_EQ(flash.substr(web::kFlashKernelAddress, 200000), pattern(200000, 5));
    // The journal writes addresses in decimal: 524288 is 0x80000.
    EXPECT_EQ(root_.journal_matching({"\"event\":\"flash_write\"", "\"address\":524288"}).size(), 1U);
    EXPECT_TRUE(logged("DeMerge:: Kernel Flash Update Success!! \r\n"));
}

// A flash of the board's own layout: 64 KiB sectors, then 8 KiB sectors from 0x3F0000.
struct BoardFlash {
    static constexpr std::uint32_t kSize = 0x400000;
    // The flash calls carry no context argument, so the state has to be static. It is shared by
    // the tests, and each one must call reset() before it installs anything.
    static inline std::vector<std::uint8_t> bytes;
    static inline std::uint32_t env = 0x3F8000;
    static inline int fail_write_at = -1;
    static inline std::string bootcmd;

    static int sector_env() { return static_cast<int>(env); }
    // An address of 0x3F8000 gives 0x2000, 0x080000 gives 0x10000, and 0x400000, the first one
    // past the end, gives -2.
    static int sector_size(std::uint32_t a) { return a >= kSize ? -2 : (a >= 0x3F0000 ? 0x2000 : 0x10000); }
    static int read(std::uint32_t a, std::uint32_t n, void* b) {
        if (a + n > kSize) return -2;
        std::memcpy(b, bytes.data() + a, n);
        return static_cast<int>(n);
    }
    static int write(std::uint32_t a, std::uint32_t n, const void* b) {
        // Only the start address of a write is compared, so one chosen write fails while writes
        // starting elsewhere go through. The default of -1 matches no address inside the flash.
        if (a + n > kSize || static_cast<int>(a) == fail_write_at) return -2;
        // Bytes are simply replaced. Real flash needs an erase before bits can go back to 1, and
        // that is not modelled.
        std::memcpy(bytes.data() + a, b, n);
        return static_cast<int>(n);
    }
    static int set_env(const char* name, const char* value) {
        bootcmd = std::string(name) + "=" + value;
        return 0;
    }
    static void reset(std::uint32_t env_at) {
        bytes.assign(kSize, 0xFF);
        // Marks each small sector with the low byte of its number, so a copied sector shows where
        // it came from: 0x3F6000 >> 13 is 0x1FB, stored as 0xFB. The last sector, at 0x3FE000,
        // gets 0xFF and so looks the same as erased flash.
        for (std::uint32_t a = 0x3F0000; a < kSize; ++a) bytes[a] = static_cast<std::uint8_t>(a >> 13);
        env = env_at;
        fail_write_at = -1;
        bootcmd.clear();
    }
};

class BootLoaderTest : public InstallerTest {
protected:
    BootLoaderTest() {
        web::install_flash_calls({BoardFlash::sector_env, BoardFlash::sector_size, BoardFlash::read,
                                  BoardFlash::write, BoardFlash::set_env});
    }
    // Takes the calls out again, so that later tests in the process do not reach BoardFlash.
    ~BootLoaderTest() override { web::install_flash_calls({}); }
    static std::uint8_t at(std::uint32_t a) { return BoardFlash::bytes[a]; }
};

TEST_F(BootLoaderTest, MovesTheEnvironmentBeforeWriting) {
    BoardFlash::reset(0x3F8000);
    const auto sector_mark = [](std::uint32_t a) { return static_cast<std::uint8_t>(a >> 13); };
    EXPECT_EQ(install("boot_loader.rom"), 1);
    EXPECT_EQ(at(web::kFlashMacSector), sector_mark(0x3F6000)) << "the sector before the environment";
    // Offset 8191 is the last byte of an 8 KiB sector, so this shows that the copy runs to the
    // sector's end.
    EXPECT_EQ(at(web::kFlashBootEnvSector + 8191), sector_mark(0x3F8000));
    EXPECT_EQ(at(web::kFlashEnvBackup1), sector_mark(0x3FA000));
    EXPECT_EQ(at(web::kFlashEnvBackup2 + 100), sector_mark(0x3FC000));
    EXPECT_EQ(at(0x3FA000), 0xFF) << "old backup erased";
    // Byte 16 still carries its mark, 0xFD, so the erasing of the old backup stops before it.
    EXPECT_EQ(at(0x3FA000 + 16), sector_mark(0x3FA000));
    EXPECT_EQ(BoardFlash::bootcmd, "bootcmd=bootmsp i");
    const std::string data = pattern(20000, 6);
    EXPECT_EQ(std::memcmp(BoardFlash::bytes.data(), data.data(), data.size()), 0);
    EXPECT_TRUE(logged("DeMerge:: ARM Boot Update Success!! \r\n"));
}

TEST_F(BootLoaderTest, EnvironmentInPlaceIsNotMoved) {
    BoardFlash::reset(web::kFlashBootEnvSector);
    EXPECT_EQ(install("boot_loader.rom"), 1);
    // The first small sector still has its own mark, 0xF8. A move would have overwritten it with
    // the mark of the sector before the environment.
    EXPECT_EQ(at(web::kFlashMacSector), static_cast<std::uint8_t>(0x3F0000 >> 13));
    EXPECT_TRUE(BoardFlash::bootcmd.empty());
}

// The order matters here: the environment must be moved before address 0 is touched, so that a
// failed move leaves the old boot loader whole and the boot command unset.
TEST_F(BootLoaderTest, AFailedMoveLeavesTheBootLoader) {
    BoardFlash::reset(0x3F8000);
    BoardFlash::fail_write_at = web::kFlashBootEnvSector;
    EXPECT_EQ(install("boot_loader.rom"), 0);
    EXPECT_EQ(at(0), 0xFF) << "nothing written at 0";
    EXPECT_TRUE(BoardFlash::bootcmd.empty());
    EXPECT_TRUE(logged("DeMerge:: Armboot Update Config Write Fail!! \r\n"));
    EXPECT_TRUE(logged("DeMerge:: Armboot Update Config backup Write Fail!! \r\n"));
}

TEST(ZolanStricmp, Cases) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    // Two empty strings give -1 rather than 0, the same answer as for a null argument, so -1
    // cannot be read as an ordering alone. No case has a first string that sorts after the second.
    const Case cases[] = {
        {"Greeting.WAV", "greeting.wav", 0}, {"", "", -1},          {"abc", "abcd", -1},
        {"abc", "abd", -1},                  {nullptr, "abc", -1}, {"abc", nullptr, -1},
    };
    for (const auto& c : cases) {
        // Building a std::string from a null pointer is undefined, so the trace text substitutes a
        // word for it.
        SCOPED_TRACE(std::string(c.a ? c.a : "null") + " / " + (c.b ? c.b : "null"));
        EXPECT_EQ(zolan_stricmp(c.a, c.b), c.want);
    }
}

}  // namespace

// The host tool's containers and packs, installed by the board's own installer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "image_fixtures.h"
#include "web/image_container.h"

namespace {

using webtest::pattern;

// Runs the host tool as a child process and feeds its output to DeMergeFile, so writer and
// installer are checked against each other. The remembered slot is cleared first, as the
// application entry depends on it.
class MkimageTest : public webtest::BoardRootTest {
protected:
    MkimageTest() { web::forget_active_working_rom_dir(); }
    int mkimage(const std::string& args) const {
        const std::string cmd = std::string(VMBOARD_BINARY_DIR) + "/tools/mkimage/mkimage " + args + " 2>/dev/null";
        return std::system(cmd.c_str());
    }
    // The tool runs outside the board root and needs real host paths, while DeMergeFile is given
    // board paths.
    std::string h(const std::string& board_path) const { return host(board_path).string(); }
};

TEST_F(MkimageTest, ContainerEntriesInstall) {
    root_.write_file("tmp/src/motd", pattern(30000, 1));
    root_.write_file("tmp/src/drv.ko", pattern(900, 2));
    root_.write_file("tmp/src/app.rom", pattern(7000, 3));
    // An option applies to the entry before it: --gzip to the type 6 file, and the device numbers
    // to the type 7 module.
    const std::string args = "container " + h("/home/up.rom") + " 6=" + h("/tmp/src/motd") + " --gzip 7=" +
                             h("/tmp/src/drv.ko") + " --block 250,0 --char 10,3 5=" + h("/tmp/src/app.rom");
    ASSERT_EQ(mkimage(args), 0);
    EXPECT_EQ(DeMergeFile("/home/http", "/home/up.rom", 1), 1);
    EXPECT_EQ(content("/etc/motd"), pattern(30000, 1));
    EXPECT_EQ(content("/home/drv.ko"), pattern(900, 2));
    // No autoload file was written, so slot two counts as active and the image goes to slot one.
    EXPECT_EQ(content("/home/_main_app1.rom"), pattern(7000, 3));
    // Major 250 and minor 0 give 250 * 256 + 0 = 64000. The character node's 10 and 3 give 2563.
    EXPECT_EQ(root_.journal_matching({"\"event\":\"mknod\"", "\"path\":\"/dev/drvb\"", "\"device\":64000"}).size(), 1U);
    EXPECT_EQ(root_.journal_matching({"\"event\":\"mknod\"", "\"path\":\"/dev/drvc\"", "\"device\":2563"}).size(), 1U);
}

TEST_F(MkimageTest, WebImageUnpacksIntoTheWebRoot) {
    root_.write_file("tmp/pages/index.html", "<html>board</html>");
    root_.write_file("tmp/pages/zHtmlEnd.dat", std::string(200, 'z'));
    root_.write_file("tmp/pages/a.css", "css");
    // The last argument ends up in the name of the pack inside the container, QJ62T0102.rom, which
    // the log line below shows.
    ASSERT_EQ(mkimage("webimage " + h("/home/web.rom") + " " + h("/tmp/pages") + " 0102"), 0);
    EXPECT_EQ(DeMergeFile("/home/http", "/home/web.rom", 1), 1);
    EXPECT_EQ(content("/home/http/index.html"), "<html>board</html>");
    EXPECT_EQ(content("/home/http/a.css"), "css");
    // The pack reader stops at this marker, so a page stored behind it would be missing from the
    // web root.
    EXPECT_EQ(content("/home/http/zHtmlEnd.dat"), std::string(200, 'z')) << "the marker goes last";
    EXPECT_TRUE(logged("DeMerge:: Merged File [/home/http/QJ62T0102.rom] extract success \r\n"));
}

TEST_F(MkimageTest, RefusesWhatItCannotWrite) {
    root_.write_file("tmp/src/a-name-longer-than-twenty", "x");
    // The name has 25 characters. The refusal must also leave no half-written container, as the
    // next line checks.
    EXPECT_NE(mkimage("container " + h("/home/x.rom") + " 6=" + h("/tmp/src/a-name-longer-than-twenty")), 0);
    EXPECT_FALSE(exists("/home/x.rom"));
    EXPECT_NE(mkimage("container " + h("/home/x.rom") + " 6=" + h("/tmp/src/none")), 0);
    EXPECT_NE(mkimage("bogus"), 0);
    root_.write_file("tmp/src/m.ko", "x");
    EXPECT_NE(mkimage("container " + h("/home/x.rom") + " 7=" + h("/tmp/src/m.ko") + " --gzip --block 1,2"), 0)
        << "length and device numbers would share the same bytes";
}

}  // namespace

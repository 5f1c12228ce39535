/*
 * Checks both directions of the page pack format: _HttpCommonHtmlProcess unpacks a pack into the
 * web root, and MakeHtmlMergeFile builds one from a directory. Prepared packs cover the reader's
 * limits and refusals. The writer's output is compared byte by byte at its ends, and a web pack is
 * then read back. Both work on board paths below the fixture's temporary root.
 */
#include "web/packs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "image_fixtures.h"

namespace {

using webtest::pattern;

class PackTest : public webtest::BoardRootTest {
protected:
    int unpack(const std::string& image_name) {
        place(image_name, "/home/pack.rom");
        return _HttpCommonHtmlProcess("/home/pack.rom");
    }
    // Counts regular files directly in the web root, so that a test can notice a file it did not
    // expect.
    std::size_t web_root_files() const {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(host("/home/http"))) n += e.is_regular_file();
        return n;
    }
};

TEST_F(PackTest, Reader) {
    struct Case {
        const char* image;
        int want;
        std::map<std::string, std::string> files;  // web-root name -> content; "" absent
    };
    const std::string long_name(255, 'n');
    // Pages written before an error stay, while the failing page leaves nothing. Reading ends at
    // the marker, so late.html is not created. A header length counts 4 bytes plus the name, which
    // makes 4 an empty name, 259 a name of 255 characters and 260 one too many.
    const Case cases[] = {
        {"pack_empty.pack", 1, {}},
        {"pack_pages_marker.pack",
         1,
         {{"a.html", "AAAA"}, {"b.html", "BBBBBB"}, {"zHtmlEnd.dat", pattern(200, 4)}, {"late.html", ""}}},
        {"pack_no_marker.pack", 1, {{"a.html", "AAAA"}, {"b.html", "BBBBBB"}, {"c.html", ""}}},
        {"pack_marker_says_10.pack", 1, {{"zHtmlEnd.dat", pattern(200, 5)}}},
        {"pack_short_data.pack", 0, {{"a.html", "AAAA"}, {"b.html", ""}}},
        {"pack_short_marker.pack", 0, {{"zHtmlEnd.dat", ""}}},
        {"pack_slash.pack", 0, {{"a.html", "AAAA"}}},
        {"pack_dotdot.pack", 0, {}},
        {"pack_header_4.pack", 0, {}},
        {"pack_header_260.pack", 0, {}},
        {"pack_name_255.pack", 1, {{long_name, "long name"}}},
        {"pack_count_cut.pack", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        // Each case needs an empty web root, because several packs write the same names and the
        // file count below must cover this case alone.
        std::filesystem::remove_all(host("/home/http"));
        std::filesystem::create_directories(host("/home/http"));
        EXPECT_EQ(unpack(c.image), c.want);
        EXPECT_TRUE(exists("/home/pack.rom")) << "the caller removes the pack";
        std::size_t present = 0;
        for (const auto& [name, want] : c.files) {
            if (want.empty()) {
                EXPECT_FALSE(exists("/home/http/" + name)) << name;
            } else {
                EXPECT_EQ(content("/home/http/" + name), want) << name;
                ++present;
            }
        }
        EXPECT_EQ(web_root_files(), present) << "nothing else is created";
        EXPECT_FALSE(exists("/home/x.html")) << "no file outside the web root";
    }
    EXPECT_EQ(_HttpCommonHtmlProcess(nullptr), 0);
    EXPECT_EQ(_HttpCommonHtmlProcess("/home/none.pack"), 0);
}

TEST_F(PackTest, ExistingPageIsReplaced) {
    root_.write_file("home/http/a.html", "an old and much longer page");
    EXPECT_EQ(unpack("pack_pages_marker.pack"), 1);
    // The old page was longer, so any part of it left behind would show here.
    EXPECT_EQ(content("/home/http/a.html"), "AAAA");
}

TEST_F(PackTest, WriterOutputReadsBack) {
    root_.write_file("tmp/pages/index.html", "<html>index</html>");
    root_.write_file("tmp/pages/style.css", std::string(40000, 'c'));
    std::filesystem::create_directories(host("/tmp/pages/sub"));
    ASSERT_EQ(MakeHtmlMergeFile("/tmp/pages", "/home/pages.pack", 0, web::kWebPack), 1);
    const std::string pack = content("/home/pages.pack");
    // Count 2 (the subdirectory skipped), then the marker appended outside the count.
    ASSERT_GE(pack.size(), 2U + 122U);
    // The count is two bytes with the high byte first. The string needs an explicit length because
    // it begins with a zero byte.
    EXPECT_EQ(pack.substr(0, 2), std::string("\0\2", 2));
    // The marker entry is 2 + 4 + 12 + 100 = 118 bytes: header length, data length, name and data.
    // Its header length is 0x10, 4 plus the 12 characters of the name, and its data length is
    // 0x64, or 100.
    const std::string tail = pack.substr(pack.size() - 118);
    EXPECT_EQ(tail.substr(0, 18), std::string("\0\x10\0\0\0\x64zHtmlEnd.dat", 18));
    EXPECT_EQ(tail.substr(18, 11), std::string("QJ62T ____\0", 11));

    EXPECT_EQ(_HttpCommonHtmlProcess("/home/pages.pack"), 1);
    EXPECT_EQ(content("/home/http/index.html"), "<html>index</html>");
    EXPECT_EQ(content("/home/http/style.css"), std::string(40000, 'c'));
    EXPECT_FALSE(exists("/home/http/zHtmlEnd.dat")) << "the appended marker lies past the count";
    EXPECT_EQ(MakeHtmlMergeFile("/tmp/none", "/home/x.pack", 0, web::kWebPack), 0);
    EXPECT_TRUE(logged(" MakeHtmlMergeFile open dir ["));
}

TEST_F(PackTest, PromptPackMarker) {
    root_.write_file("tmp/set/1.ppt", "prompt");
    ASSERT_EQ(MakeHtmlMergeFile("/tmp/set", "/home/set.pack", 0, web::kPromptPack), 1);
    const std::string pack = content("/home/set.pack");
    // The name prompt.ver is two characters shorter than the web marker's, so the entry takes 116
    // bytes and its header length is 0x0e.
    const std::string tail = pack.substr(pack.size() - 116);
    EXPECT_EQ(tail.substr(0, 16), std::string("\0\x0e\0\0\0\x64prompt.ver", 16));
    EXPECT_EQ(tail.substr(16, 11), std::string("QJ48J ____\0", 11));
}

}  // namespace

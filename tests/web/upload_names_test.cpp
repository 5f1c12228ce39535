/*
 * Checks the name rules for uploaded files: which names an upload number accepts, how a mask is
 * compared, how the base name is taken from what a browser sends, and which files a mask deletes.
 * The first three work on strings alone, while the deletion runs on a temporary directory tree.
 */
#include "web/upload_names.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/temp_board_root.h"

namespace {

TEST(CheckVsfFileName, UploadNumberTable) {
    struct Case {
        const char* name;
        int number;
        int want;
    };
    // Numbers 11 and 41 to 43 take a numeric name in a range, 1 to 255 or 1 to 72. A prefix such
    // as "2_" must suit the number: 42 takes "2_15.sys" but not "4_15.sys". Numbers 1 to 3 want
    // "48J" after two characters, and 0 and 99 take any name.
    const Case kCases[] = {
        {"7.wav", 11, 1}, {"255.PPT", 11, 1}, {"0.wav", 11, 0}, {"256.wav", 11, 0},
        {"a7.wav", 11, 0}, {"7.mp3", 11, 0}, {"1.ppt", 13, 1},
        {"2_15.sys", 42, 1}, {"15.wav", 42, 1}, {"4_15.sys", 42, 0}, {"73.wav", 42, 0},
        {"1_72.WAV", 41, 1}, {"0.wav", 43, 0}, {"_5.wav", 41, 0},
        {"SGTYPE2.rom", 32, 1}, {"SGTYPE2.romXYZ", 32, 1}, {"sgtype9.ROM", 31, 1}, {"SGTYPE.rom", 33, 0},
        {"QJ48J0001.rom", 1, 1}, {"QJ73Q0001.rom", 2, 0}, {"xx48j1234.rom", 3, 1}, {"48J.rom", 1, 0},
        {"anything.bin", 0, 1}, {"anything", 99, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + " for " + std::to_string(c.number));
        EXPECT_EQ(_HttpCheckVsfFileName(c.name, c.number), c.want);
    }
}

TEST(FileNameCompare, Masks) {
    EXPECT_EQ(_HttpFileNameCompare("abc.rom", "A?C*"), 1);
    EXPECT_EQ(_HttpFileNameCompare("ab", "abc"), 0);
    EXPECT_EQ(_HttpFileNameCompare("abc", ""), 0);
    // The comparison stops where the mask ends, so a longer name still matches; this is also why
    // "SGTYPE2.romXYZ" passes above. An empty mask matches nothing.
    EXPECT_EQ(_HttpFileNameCompare("abcdef", "abc"), 1);
}

TEST(GetFileName, BaseNameOfABrowserValue) {
    struct Case {
        const char* value;
        int want;
        const char* base;
    };
    // The path is cut at the last slash of either kind, quotes are dropped and a line end stops
    // the name. Without a dot the result is 0, yet the name is still filled in.
    const Case kCases[] = {
        {"C:\\dir\\QJ73Q0001.rom", 1, "QJ73Q0001.rom"},
        {"/home/me/\"a.wav\"", 1, "a.wav"},
        {"plain.sys\r\nrest", 1, "plain.sys"},
        {"C:\\dir\\", 0, ""},
        {"nodot", 0, "nodot"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        std::string out;
        EXPECT_EQ(_HttpGetFileName(c.value, &out), c.want);
        EXPECT_EQ(out, c.base);
    }
}

TEST(MaskFileDelete, RemovesMatchingFilesOfHomeOnly) {
    testing_support::TempBoardRoot root;
    for (const char* f : {"home/QJ48J0001.rom", "home/QJ48J0002.rom", "home/keep.rom", "home/http/QJ48J0003.rom"})
        root.write_file(f, "x");
    std::filesystem::create_directories(root.dir() / "home/QJ48J0009.rom");  // a directory stays
    // The result is 1 although two files go, so it is not a count.
    EXPECT_EQ(_HttpMaskFileDelete("??48J????.rom"), 1);
    namespace fs = std::filesystem;
    EXPECT_FALSE(fs::exists(root.dir() / "home/QJ48J0001.rom"));
    EXPECT_FALSE(fs::exists(root.dir() / "home/QJ48J0002.rom"));
    EXPECT_TRUE(fs::exists(root.dir() / "home/keep.rom"));
    EXPECT_TRUE(fs::exists(root.dir() / "home/http/QJ48J0003.rom"));
    EXPECT_TRUE(fs::is_directory(root.dir() / "home/QJ48J0009.rom"));
}

}  // namespace

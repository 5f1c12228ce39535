/*
 * Checks how the board identifies its three prompt sets and fills their directories, using files
 * under a temporary root. The start of a set's prompt.ver selects a nation row, which supplies the
 * id, dialling code and language. check_ppt_versions() puts the results in globals, so the tests
 * write their files first, call it, and then look at the globals and the query functions. The
 * directory tests follow the other path, from the factory store ppt to the working store msg. Log
 * output is captured, and is drained before a step whose exact text is compared.
 */
#include "vsf/prompt_sets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "platform/temp_board_root.h"
#include "sys/log_capture.h"
#include "vsf/nation_table.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempBoardRoot;

// Passes the string's full size on, so bytes after an embedded NUL still reach version_text.
std::string version_of(const std::string& bytes) {
    return vsf::version_text(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(VersionText, SixthCharacterIsReplacedWhenTheTextReachesIt) {
    struct Case {
        const char* name;
        std::string file;
        const char* want;
    };
    // At most ten bytes count. The character at index 5 becomes '-' first, and only then does the
    // text end at its first NUL: a NUL at index 5 is overwritten and the rest survives, while one
    // at index 2 cuts the text to "KR". The two NUL rows give their length explicitly, since a
    // plain literal would stop at the NUL.
    const Case cases[] = {
        {"ten bytes", "KR0203_001", "KR020-_001"},
        {"longer file: ten bytes only", "KR0203_001\r\nmore", "KR020-_001"},
        {"exactly six bytes", "ABCDEF", "ABCDE-"},
        {"five bytes: nothing replaced", "ABCDE", "ABCDE"},
        {"two bytes", "SL", "SL"},
        {"empty file", "", ""},
        {"NUL at the sixth byte is replaced and the text goes on", std::string("KR020\0_001", 10), "KR020-_001"},
        {"NUL before the sixth byte ends the text", std::string("KR\0\0\0\0_001", 10), "KR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(version_of(c.file), c.want);
    }
}

TEST(NationTable, IdsFollowTheRowOrderAndCodesArePacked) {
    struct Case {
        const char* code;
        std::uint8_t id;
        std::uint16_t dialling;
        const char* language;
    };
    // Dialling codes are packed one decimal digit per hex digit from the left and filled up with
    // F: 1 is 0x1FFF, 82 is 0x82FF and 973 is 0x973F.
    const Case cases[] = {
        {"QJ", 1, 0x1FFF, "English(US)"}, {"AR", 2, 0x54FF, "ARGENTINA"}, {"BR", 4, 0x973F, "BAHRAIN"},
        {"CN", 13, 0x86FF, "Chinese"},    {"KR", 47, 0x82FF, "Korean"},   {"PN", 64, 0x675F, "PNG"},
        {"SL", 80, 0x41FF, "SWITZELAND"}, {"UK", 85, 0x44FF, "English(UK)"}, {"CS", 89, 0x7FFF, "Russian"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const vsf::NationRow* row = vsf::find_nation(c.code);
        // ASSERT, because the row is dereferenced right after.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->id, c.id);
        EXPECT_EQ(row->dialling_code, c.dialling);
        EXPECT_STREQ(vsf::language_name(row->id), c.language);
    }
    // Ids are positions counted from 1, so inserting or moving a row renumbers those after it.
    // Looking up each code must return that very row, which fails if a code occurs twice.
    for (std::size_t i = 0; i < vsf::nation_id.size(); ++i) {
        const vsf::NationRow& row = vsf::nation_id[i];
        EXPECT_EQ(row.id, i + 1);
        // No earlier row with the same code hides this one.
        EXPECT_EQ(vsf::find_nation(std::string_view(row.code, 2)), &row) << row.code;
        EXPECT_EQ(row.code[2], '\0');
    }
    // Strictly shorter than kLanguageNameSize, which leaves room for the terminating NUL when a
    // name is copied into a buffer of that size.
    for (const auto& name : vsf::tblLang) {
        EXPECT_GT(std::strlen(name), 0u);
        EXPECT_LT(std::strlen(name), vsf::kLanguageNameSize);
    }
    EXPECT_STREQ(vsf::tblLang[0], "N/A");
    EXPECT_STREQ(vsf::language_name(0), "N/A");
    EXPECT_STREQ(vsf::language_name(90), "N/A");
    EXPECT_STREQ(vsf::language_name(255), "N/A");
    // This is the text a set without a version gets. It must match no row, or such a set would
    // take on a nation.
    EXPECT_EQ(vsf::find_nation("NOXXXX-PPT"), nullptr);
    EXPECT_EQ(vsf::find_nation("K"), nullptr);
    EXPECT_EQ(vsf::find_nation(""), nullptr);
}

// gtest builds a new fixture for each test, but the version globals outlive it, so a test has to
// call check_ppt_versions() before it relies on them.
class PromptSetsTest : public ::testing::Test {
protected:
    void write_version(int set, const std::string& bytes) {
        root_.write_file("mnt/nand1/msg/" + std::to_string(set) + "/prompt.ver", bytes);
    }
    // Taking the log also empties it, so a second call returns only what was written in between.
    std::string log_text() {
        std::string all;
        for (const auto& t : logs_.take()) all += t;
        return all;
    }
    TempBoardRoot root_;
    test::LogCapture logs_;
};

TEST_F(PromptSetsTest, VersionsGiveTheIdentityOfEachSet) {
    write_version(1, "KR0203_001");
    write_version(2, "SL0100_007");
    // Drops whatever was logged so far, because the log is compared as a whole below.
    logs_.take();
    check_ppt_versions();

    EXPECT_STREQ(g_str_ppt1, "KR020-_001");
    EXPECT_EQ(g_ppt_id1.load(), 47);
    EXPECT_EQ(g_ppt_ncode1.load(), 0x82FF);
    EXPECT_STREQ(g_str_ppt2, "SL010-_007");
    EXPECT_EQ(g_ppt_id2.load(), 80);
    EXPECT_EQ(g_ppt_ncode2.load(), 0x41FF);
    // Set 3 has no file, and its unknown state shows in all three globals: the placeholder text,
    // id 255 and code 0xFFFF.
    EXPECT_STREQ(g_str_ppt3, "NOXXXX-PPT");
    EXPECT_EQ(g_ppt_id3.load(), 255);
    EXPECT_EQ(g_ppt_ncode3.load(), 0xFFFF);
    EXPECT_EQ(log_text(),
              "======= prompt version =======\r\n"
              "1] [KR020-_001]\r\n2] [SL010-_007]\r\n3] [NOXXXX-PPT]\r\n==============================\r\n\r\n");

    // The queries count sets from 1 (nation) or from 0 (texts).
    EXPECT_EQ(get_nation_id(1), 47);
    EXPECT_EQ(get_nation_id(2), 80);
    EXPECT_EQ(get_nation_id(3), 255);
    EXPECT_EQ(get_nation_id(0), 255);
    EXPECT_EQ(get_nation_id(4), 255);
    // Large enough for either kind of text, as both version and language queries write into it.
    char text[vsf::kVersionTextSize + vsf::kLanguageNameSize];
    get_prompt_version(0, text);
    EXPECT_STREQ(text, "KR020-_001");
    get_prompt_version(2, text);
    // The two text queries differ for the same unknown set: get_prompt_version answers "NO
    // PROMPT", get_ppt_version the placeholder itself. Both give that same answer for an index out
    // of range.
    EXPECT_STREQ(text, "NO PROMPT");
    get_prompt_version(3, text);
    EXPECT_STREQ(text, "NO PROMPT");
    get_ppt_version(3, text);
    EXPECT_STREQ(text, "NOXXXX-PPT");
    get_ppt_version(-1, text);
    EXPECT_STREQ(text, "NOXXXX-PPT");
    get_language_type(1, text);
    EXPECT_STREQ(text, "SWITZELAND");
    get_language_type(2, text);
    EXPECT_STREQ(text, "N/A");
    // An index out of range leaves the buffer as it was, unlike the version queries, so a caller
    // has to fill it beforehand.
    std::strcpy(text, "untouched");
    get_language_type(3, text);
    EXPECT_STREQ(text, "untouched");
    get_language_type(-1, text);
    EXPECT_STREQ(text, "untouched");

    // Read again: a set whose file went away is unknown again, one that came is known.
    fs::remove(root_.dir() / "mnt/nand1/msg/1/prompt.ver");
    // Two bytes are enough to find the nation, and a text this short has no sixth character to
    // replace.
    write_version(3, "PN");
    check_ppt_versions();
    EXPECT_STREQ(g_str_ppt1, "NOXXXX-PPT");
    EXPECT_EQ(get_nation_id(1), 255);
    EXPECT_EQ(g_ppt_ncode1.load(), 0xFFFF);
    EXPECT_STREQ(g_str_ppt3, "PN");
    EXPECT_EQ(get_nation_id(3), 64);
    get_language_type(2, text);
    EXPECT_STREQ(text, "PNG");

    app::PromptVersions v;
    // The snapshot is indexed from 0, so text[1] and ncode[1] belong to set 2.
    vsf::read_prompt_versions(&v);
    EXPECT_STREQ(v.text[0], "NOXXXX-PPT");
    EXPECT_STREQ(v.text[1], "SL010-_007");
    EXPECT_EQ(v.ncode[1], 0x41FF);
    EXPECT_EQ(v.ncode[2], 0x675F);

    // Counts sets from 1. The calls with 0 and 4 must do nothing, and set 3 keeps its nation.
    vsf::forget_prompt_nation(2);
    EXPECT_EQ(get_nation_id(2), 255);
    vsf::forget_prompt_nation(0);
    vsf::forget_prompt_nation(4);
    EXPECT_EQ(get_nation_id(3), 64);
}

TEST_F(PromptSetsTest, VersionFileThatOpensButCannotBeReadIsNone) {
    write_version(1, "KR0203_001");
    // A directory in place of the file: on Linux it can be opened for reading, but the read itself
    // fails. The set must then count as having no version, and set 1 must not be affected.
    fs::create_directories(root_.dir() / "mnt/nand1/msg/2/prompt.ver");
    check_ppt_versions();
    EXPECT_STREQ(g_str_ppt1, "KR020-_001");
    EXPECT_STREQ(g_str_ppt2, "NOXXXX-PPT");
    EXPECT_EQ(get_nation_id(2), 255);
    EXPECT_EQ(g_ppt_ncode2.load(), 0xFFFF);
    char text[vsf::kVersionTextSize + vsf::kLanguageNameSize];
    get_prompt_version(1, text);
    EXPECT_STREQ(text, "NO PROMPT");
    get_language_type(1, text);
    EXPECT_STREQ(text, "N/A");
}

TEST_F(PromptSetsTest, MissingWorkingDirectoryIsFilledFromItsFactoryCopyOnly) {
    // Creates the three factory directories; the loop after it fills them.
    check_pptdir();
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(fs::is_directory(root_.dir() / ("mnt/nand1/ppt/" + std::to_string(n))));
    for (int n = 1; n <= 3; ++n) {
        const std::string set = std::to_string(n);
        root_.write_file("mnt/nand1/ppt/" + set + "/prompt.ver", "QJ0100_00" + set);
        root_.write_file("mnt/nand1/ppt/" + set + "/10.ppt", "factory " + set);
    }
    // Three starting states: set 1 has a working directory with its own version, set 2 has none,
    // and set 3 has an empty one.
    root_.write_file("mnt/nand1/msg/1/prompt.ver", "KR0203_001");
    fs::create_directories(root_.dir() / "mnt/nand1/msg/3");
    logs_.take();

    check_pptdir_2nd();

    EXPECT_EQ(root_.read_file("mnt/nand1/msg/2/10.ppt"), "factory 2");
    EXPECT_EQ(root_.read_file("mnt/nand1/msg/2/prompt.ver"), "QJ0100_002");
    EXPECT_EQ(root_.read_file("mnt/nand1/msg/1/prompt.ver"), "KR0203_001");
    EXPECT_FALSE(fs::exists(root_.dir() / "mnt/nand1/msg/1/10.ppt"));
    // What decides is whether the directory exists, not what it holds, so the empty one stays
    // empty.
    EXPECT_TRUE(fs::is_empty(root_.dir() / "mnt/nand1/msg/3"));
    EXPECT_EQ(log_text(), "\r\n\r\n make new /msg/2 directory  : copying from /ppt/2 prompts ... done \r\n\r\n");
    // The journal must show exactly one copy out of the factory directory of set 2.
    const auto copies = root_.journal_matching({"\"event\":\"shell_copy\"", "/mnt/nand1/ppt/2/*.*"});
    EXPECT_EQ(copies.size(), 1u);

    // Existing directories are never touched again.
    root_.write_file("mnt/nand1/msg/2/10.ppt", "changed");
    check_pptdir_2nd();
    EXPECT_EQ(root_.read_file("mnt/nand1/msg/2/10.ppt"), "changed");
    // Only the blank lines remain when there is nothing to copy.
    EXPECT_EQ(log_text(), "\r\n\r\n\r\n");
}

TEST_F(PromptSetsTest, ACopyCutShortByARestartIsMadeAgainWhole) {
    for (int n = 1; n <= 3; ++n) {
        const std::string set = std::to_string(n);
        root_.write_file("mnt/nand1/ppt/" + set + "/10.ppt", "factory " + set);
        root_.write_file("mnt/nand1/ppt/" + set + "/11.ppt", "factory " + set);
    }
    // Sets 1 and 3 get directories so that only set 2 is left to copy.
    fs::create_directories(root_.dir() / "mnt/nand1/msg/1");
    fs::create_directories(root_.dir() / "mnt/nand1/msg/3");
    // What a copy of set 2 left when the board restarted half-way.
    root_.write_file("mnt/nand1/msg/2.copy/10.ppt", "fact");

    // An existing msg/2 is never refilled, so a half-made one would stay incomplete for good. Here
    // the partial files sit in 2.copy and msg/2 is still missing, so the copy runs again: 10.ppt
    // must end up as "factory 2", not the leftover "fact".
    check_pptdir_2nd();

    EXPECT_EQ(root_.read_file("mnt/nand1/msg/2/10.ppt"), "factory 2");
    EXPECT_EQ(root_.read_file("mnt/nand1/msg/2/11.ppt"), "factory 2");
    EXPECT_FALSE(fs::exists(root_.dir() / "mnt/nand1/msg/2.copy"));
}

TEST_F(PromptSetsTest, FileListingRunsOverBothStores) {
    root_.write_file("mnt/nand1/msg/a.usr", "x");
    root_.write_file("mnt/nand1/msg/b.usr", "x");
    logs_.take();
    search_flist();
    const std::string text = log_text();
    const auto a = text.find("          a.usr ");
    const auto b = text.find("          b.usr ");
    // Both must be found before they are compared: npos is the largest value, so a missing a.usr
    // would otherwise pass the order check.
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(b, a);  // reverse alphabetical order
    EXPECT_NE(text.find("scandir: "), std::string::npos);  // /mnt/nand2 does not exist here
}

}  // namespace

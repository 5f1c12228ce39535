// The logger's own part, over fake print and input lines: formatting, prefixes, the fixed lines
// of the variants and the console wrappers. The cutting rule of a full line and the whole path
// to a terminal are the print lines' (tests/line/logger_lines_test.cpp).
#include "sys/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sys/app_services.h"

namespace {

// What the fake lines were given; reads hand out the queued input.
struct FakeLines {
    // Line number and text of each call, in call order; the tests match them by index.
    std::vector<std::pair<int, std::string>> texts;
    std::vector<std::pair<int, int>> chars;
    std::string input;
    int resets = 0;
};
// The fakes are plain functions without a context argument, so they record into this global, which
// SetUp resets for each test.
FakeLines g_lines;

int fake_put_string(int line, const char* text, int len) {
    g_lines.texts.emplace_back(line, std::string(text, static_cast<size_t>(len)));
    // Reporting the full length as taken lets the tests compare a wrapper's result with the length
    // of the expected text.
    return len;
}
int fake_put_char(int line, int c) {
    g_lines.chars.emplace_back(line, c);
    return 1;
}
int fake_get_char(int line, unsigned char* c) {
    // Mimics an empty line with -1; lines other than 0 have no input at all.
    if (line != 0 || g_lines.input.empty()) return -1;
    *c = static_cast<unsigned char>(g_lines.input[0]);
    g_lines.input.erase(0, 1);
    return 0;
}
void fake_reset_input(int line) {
    if (line == 0) ++g_lines.resets;
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines = FakeLines{};
        install_log_lines({fake_put_string, fake_put_char, fake_get_char, fake_reset_input});
    }
    void TearDown() override {
        install_log_lines(LogLines{});
        // One test installs a log state hook, which would silence lm_printf in later tests if it
        // stayed.
        install_console_services(ConsoleServices{});
    }
};

TEST_F(LoggerTest, TextsGoToTheirLineWithTheirPrefix) {
    const std::string long_text(5000, 'x');
    struct Case {
        const char* name;
        int result;
        int line;
        std::string want;
    };
    // The print calls run while this table is initialised, in order from top to bottom, so entry i
    // belongs to g_lines.texts[i]. A new entry must print exactly once or the pairs shift.
    // Prefixes count towards the 2,047 characters: "RAW-" takes 4 and leaves 2,043.
    const Case cases[] = {
        {"mt_printf adds nothing", mt_printf("t%d\r\n", 5), 0, "t5\r\n"},
        {"5,000 characters: the buffer's 2,047", mt_printf("%s", long_text.c_str()), 0,
         std::string(2047, 'x')},
        {"vm_printf", vm_printf("t%d", 5), 1, "t5"},
        {"vm_printf_raw", vm_printf_raw("t%d", 5), 1, "RAW-t5"},
        {"vm_printf_raw, long: the prefix counts", vm_printf_raw("%s", long_text.c_str()), 1,
         "RAW-" + std::string(2043, 'x')},
        {"dm_printf", dm_printf("t%d", 5), 1, "t5"},
        {"ht_printf", ht_printf("t%d", 5), 2, "[HTTP] t5"},
        {"vp_printf", vp_printf("t%d", 5), 1, "t5"},
        {"lm_printf", lm_printf("t%d", 5), 0, "t5"},
        {"mt_putstring", mt_putstring("ab", 2), 0, "ab"},
    };
    ASSERT_EQ(g_lines.texts.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, static_cast<int>(c.want.size()));
        EXPECT_EQ(g_lines.texts[i].first, c.line);
        EXPECT_EQ(g_lines.texts[i].second, c.want);
    }
}

TEST_F(LoggerTest, LmPrintfIsSilentInTheLogState) {
    ConsoleServices console{};
    // A nonzero answer from this hook suppresses lm_printf, which then returns 0 and passes
    // nothing on, while mt_printf ignores the state.
    console.mnt_IsLogState = [] { return 1; };
    install_console_services(console);
    EXPECT_EQ(lm_printf("hidden"), 0);
    EXPECT_EQ(mt_printf("shown"), 5);
    ASSERT_EQ(g_lines.texts.size(), 1u);
    EXPECT_EQ(g_lines.texts[0].second, "shown");
}

TEST_F(LoggerTest, ConsoleWrappersUseLineZero) {
    EXPECT_EQ(mt_putchar(0x141), 1);
    ASSERT_EQ(g_lines.chars.size(), 1u);
    EXPECT_EQ(g_lines.chars[0], std::make_pair(0, 0x41)) << "the low 8 bits";

    g_lines.input = "q";
    unsigned char c = 0;
    EXPECT_EQ(mt_getchar(&c), 0);
    EXPECT_EQ(c, 'q');
    // The single queued character is used up, so the line's own -1 must come through unchanged.
    EXPECT_EQ(mt_getchar(&c), -1);
    mt_flush();
    EXPECT_EQ(g_lines.resets, 1);
    EXPECT_EQ(RdPsysTrcStackLog(), 1);
}

// Before the line multiplexer connects the logger, everything reads as a closed line.
TEST_F(LoggerTest, WithoutLinesEverythingIsDropped) {
    // Takes away the fakes that SetUp connected, so g_lines has to stay empty to the end.
    install_log_lines(LogLines{});
    unsigned char c;
    EXPECT_EQ(mt_printf("early %d\r\n", 1), 0);
    EXPECT_EQ(mt_putstring("ab", 2), 0);
    EXPECT_EQ(mt_putchar('a'), -1);
    // Without a line the result is -2, distinct from the -1 of a connected line with no input.
    EXPECT_EQ(mt_getchar(&c), -2);
    mt_flush();
    EXPECT_TRUE(g_lines.texts.empty());
    EXPECT_TRUE(g_lines.chars.empty());
    EXPECT_EQ(g_lines.resets, 0);
}

}  // namespace

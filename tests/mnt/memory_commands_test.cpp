// "mr" and "mw" on the board's register window filled with a pattern ("ABCDEFGHIJKLMNOP"
// over and over) and on the DSP's windows, as the driver reports them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "mnt/console_fixture.h"
#include "mnt/memory_commands.h"
#include "platform/mem_window.h"

namespace {

using mnt_test::ConsoleTest;

constexpr std::uint32_t kRegs = 0x10000000;

std::vector<char> read_file(const std::string& path, std::size_t at, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(at));
    std::vector<char> b(n);
    in.read(b.data(), static_cast<std::streamsize>(n));
    return b;
}

class MemoryCommands : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        std::string pattern;
        for (std::uint32_t i = 0; i < mnt::kRegWindowLength; ++i) pattern += static_cast<char>('A' + i % 16);
        std::ofstream(platform::mem_window_file(kRegs), std::ios::binary) << pattern;
        mnt::install_memory_commands();
        ASSERT_EQ(mnt::BULS_Initialize(), 0);
    }
    void TearDown() override {
        mnt::buls_release();
        ConsoleTest::TearDown();
    }
    static std::string dump_line(const std::string& text) { return "\n\r " + text; }
};

const std::string kHead4 = "\n\r          00       04       08       0C       \n\r          ------------------------------------";
const std::string kHead1 =
    "\n\r          00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
    "\n\r          ------------------------------------------------";

TEST_F(MemoryCommands, DumpsStartAtTheAlignedAddressAndStopAtCountOrWindowEnd) {
    struct Case {
        const char* line;
        std::string printed;
    };
    const std::string pad4(9, ' ');  // a missing width-4 unit
    const Case cases[] = {
        {"mr 0x10000001", kHead4 + dump_line("10000000 44434241 48474645 4c4b4a49 504f4e4d  DCBAHGFELKJIPONM")},
        {"mr.2 10000003",
         "\n\r          00   02   04   06   08   0A   0C   0E   \n\r          ----------------------------------------" +
             dump_line("10000002 4443 4645 4847 4a49 4c4b 4e4d 504f 4241  DCFEHGJILKNMPOBA")},
        {"mr.1 0x10000000 20",
         kHead1 + dump_line("10000000 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP") +
             dump_line("10000010 41 42 43 44" + std::string(38, ' ') + "ABCD")},
        // Two units left in the window: a short line, and the dump ends there.
        {"mr 0x101ffff8 0x100", kHead4 + dump_line("101FFFF8 4c4b4a49 504f4e4d " + pad4 + pad4 + " LKJIPONM")},
        {"mr.1 0x10000000 0", kHead1 + dump_line("10000000 41" + std::string(47, ' ') + "A")},  // 0 bytes: one unit
        {"mr.3 0x10000000", "\n\r read align error! valid - 1, 2, or 4"},
        {"mr. 0x10000000", "\n\r read align error! valid - 1, 2, or 4"},
        {"mr 0x0fffffff", "\n\r invalid address range! addr=0xffffffc"},
        {"mr 0x10200000", "\n\r invalid address range! addr=0x10200000"},
        {"mr",
         "\n\r Memory dump, need more input!\n\r [usage] mr[.1/2/4] hex-addr [n-byte-range]\n\r  valid hex-addr "
         "range\n\r  internal registers : 0x10000000--0x101fffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.printed);
    }
}

TEST_F(MemoryCommands, WritesReportOneUnitAndFillSeveral) {
    const std::string regs = platform::mem_window_file(kRegs);
    struct Case {
        const char* line;
        std::string printed;
        std::size_t at;
        std::string bytes;  // the window's bytes there afterwards
    };
    const Case cases[] = {
        {"mw 0x10000002 5", "\n\r addresse alignment error!", 0, "ABCD"},
        {"mw.2 0x10000002 0x1234", "\n\r  Addr(0x10000002) : old(0x4443) ==> new(0x1234)", 0, "AB\x34\x12"},
        {"mw 0x10000010 ff", "\n\r  Addr(0x10000010) : old(0x44434241) ==> new(0x00000000)", 16,
         std::string(4, '\0') + "EF"},  // "ff" is read as decimal
        {"mw.1 0x10000020 0x7a 4", "", 32, "zzzzE"},
        {"mw.2 0x10000030 0x123456", "\n\r  Addr(0x10000030) : old(0x4241) ==> new(0x3456)", 48, "\x56\x34" "CD"},
        // Stops at the window's end: one unit written of 64.
        {"mw 0x101ffffc 0x31 0x100", "", 0x1ffff8, "IJKL1\0\0\0"},
        {"mw 0x0 1", "\n\r invalid address input!", 0, "AB"},
        {"mw.x 0x10000000 1", "\n\r write align error! valid - 1, 2, or 4", 0, "AB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.printed);
        const std::vector<char> got = read_file(regs, c.at, c.bytes.size());
        EXPECT_EQ(std::string(got.begin(), got.end()), c.bytes);
    }
}

TEST_F(MemoryCommands, DspWindowsAsTheDriverReportsThem) {
    EXPECT_EQ(mnt::buls_valid_mspmemory(), 1);
    EXPECT_EQ(mnt::buls_valid_mspsmi(), 1);
    EXPECT_NE(run("mw").find("\n\r            msp area : 0x20000000--0x200fffff"), std::string::npos);
    EXPECT_EQ(run("mw 0x200ffffc 0x11223344"), "\n\r  Addr(0x200FFFFC) : old(0x00000000) ==> new(0x11223344)");
    const std::vector<char> got = read_file(platform::mem_window_file(0x20000000), 0xffffc, 4);
    EXPECT_EQ(std::string(got.begin(), got.end()), "\x44\x33\x22\x11");
    // Neither is read, and the SMI window is never written.
    EXPECT_EQ(run("mr 0x20000000"), "\n\r invalid address range! addr=0x20000000");
    EXPECT_EQ(run("mw 0x20800000 1"), "\n\r invalid address input!");
    EXPECT_FALSE(root_.journal_matching({"\"event\":\"eth_dsp_window\"", "\"kind\":1"}).empty());

    // A DSP memory window under 1 MB is not used; an SMI window under a page maps nothing.
    std::ofstream(root_.dir() / "sim" / "board.conf", std::ios::app)
        << "dsp_memory_window_length = 0xFFFFF\ndsp_smi_window_length = 100\n";
    mnt::BULS_Initialize();
    EXPECT_EQ(mnt::buls_valid_mspmemory(), 0);
    EXPECT_EQ(mnt::buls_valid_mspsmi(), 0);
    EXPECT_EQ(run("mw").find("msp area"), std::string::npos);
    EXPECT_EQ(run("mw 0x20000000 1"), "\n\r invalid address input!");
}

int g_page_waits = 0;
TEST_F(MemoryCommands, PagedDumpGoesOnWithAKeyAndEndsWithoutOne) {
    auto lines_of = [](const std::string& out) {
        int n = 0;
        for (std::size_t at = out.find("\n\r 1"); at != std::string::npos; at = out.find("\n\r 1", at + 1)) ++n;
        return n;
    };
    // No key: 32 lines, then 8000 polls of 1 ms, then the dump ends.
    app_test::g_slept_ms = 0;
    EXPECT_EQ(lines_of(run("mr 0x10000000 -t")), 32);
    EXPECT_EQ(app_test::g_slept_ms, static_cast<unsigned long>(mnt::kPagePolls));

    // A key typed while it waits: the next page, then it ends at the second wait.
    g_page_waits = 0;
    app::set_sleeper([](unsigned) {
        if (g_page_waits++ == 0) mnt_test::ConsoleLines::get().keys(" ");
    });
    const std::string two = run("mr.1 0x10000000 0x1000 -10");
    EXPECT_EQ(lines_of(two), 20);
    EXPECT_NE(two.find("\n\r\n\r 100000A0 "), std::string::npos);  // the key's line break

    // Ctrl-C waiting before the dump stops it after its first unit.
    keys("\x03");
    EXPECT_EQ(run("mr.1 0x10000000 64"), kHead1);
}

TEST(MemoryWords, NumbersWidthsAndHexPrefixes) {
    EXPECT_EQ(mnt::memory_width("mr"), 4);
    EXPECT_EQ(mnt::memory_width("mw.1"), 1);
    EXPECT_EQ(mnt::memory_width("mr.2x"), 2);  // only the fourth character counts
    EXPECT_EQ(mnt::memory_width("mr.8"), 0);
    EXPECT_EQ(mnt::memory_width("mr."), 0);
    EXPECT_EQ(mnt::memory_number("20", false), 20u);
    EXPECT_EQ(mnt::memory_number("0x20", false), 0x20u);
    EXPECT_EQ(mnt::memory_number("0X1f", false), 0x1Fu);
    EXPECT_EQ(mnt::memory_number("1X0x20", false), 0u);  // "0x" anywhere: the first two skipped, "0x20" left
    EXPECT_EQ(mnt::memory_number("12ab", false), 12u);       // up to the first other character
    EXPECT_EQ(mnt::memory_number("fffffffff", true), 0xFFFFFFFFu);
    EXPECT_EQ(mnt::memory_address("10000003"), 0x10000003u);
    EXPECT_EQ(mnt::dmp_atou16("12345"), 0x1234);
    EXPECT_EQ(mnt::dmp_atou24("abcdef12"), 0xABCDEFu);
    EXPECT_EQ(mnt::dmp_atou8("f"), 0xF);
    EXPECT_EQ(mnt::dmp_getindex(3, 4), 11);
}

}  // namespace

// Free space, the recording reserves, the memory reports and the memory-full LED, with the
// free space of each drive stated in sim/board.conf.
#include <gtest/gtest.h>

#include "app/board_control.h"
#include "vsf/free_space.h"
#include "vsf/vsf_fixture.h"

namespace {

using vsf_test::Bytes;

class FreeSpace : public vsf_test::VsfTest {
protected:
    // The arguments are the free KB of drives 21, 22, 31 and 32, in the order of the kb arrays
    // below.
    void set_user_drives(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
        set_free_kb("/mnt/nand21", a);
        set_free_kb("/mnt/nand22", b);
        set_free_kb("/mnt/nand31", c);
        set_free_kb("/mnt/nand32", d);
    }
    // The LED bit is active low: a cleared bit means the LED is lit.
    bool mem_led_on() { return (app::led_bits_now() & kLedMemFull) == 0; }
};

TEST_F(FreeSpace, HighestFreeDrive) {
    struct Case {
        std::uint64_t kb[4];
        int want;
    };
    // The four drives together must have more than 819,200 KB (800 MB) free before one is chosen,
    // so 819200 on one drive gives 0 and 819201 gives that drive. The first row passes with
    // 900,000 KB.
    const Case kCases[] = {
        {{300000, 300000, 100000, 200000}, 21},  // the tie keeps 21
        {{100000, 200000, 300000, 300001}, 32},
        {{200000, 200000, 200000, 200000}, 0},   // 800,000 together: full
        {{819200, 0, 0, 0}, 0},
        {{819201, 0, 0, 0}, 21},
        {{0, 0, 0, 819201}, 32},
        {{5000000000ull, 1, 1, 1}, 21},          // beyond 32 bits of KB
    };
    for (const auto& c : kCases) {
        set_user_drives(c.kb[0], c.kb[1], c.kb[2], c.kb[3]);
        EXPECT_EQ(find_highestfreenand(), c.want) << c.kb[0] << " " << c.kb[1] << " " << c.kb[2] << " " << c.kb[3];
    }
}

TEST_F(FreeSpace, OneDriveIsFullAt2048Kb) {
    struct Case {
        int drive;
        std::uint64_t kb;
        int want;
    };
    // 2048 KB still counts as full and 2049 does not. Drive 5 reads as full even with 1,000,000 KB
    // stated, because it is not a drive of the board.
    const Case kCases[] = {{21, 2048, 1}, {21, 2049, 0}, {1, 2048, 1}, {32, 0, 1}, {5, 1000000, 1}};
    for (const auto& c : kCases) {
        // The "/x" replaces a null directory, which must not be passed on as a path.
        set_free_kb(vsf::drive_directory(c.drive) ? vsf::drive_directory(c.drive) : "/x", c.kb);
        EXPECT_EQ(drv_memory_check(c.drive), c.want) << c.drive << " " << c.kb;
    }
}

TEST_F(FreeSpace, GreetingRecordingNeedsMoreThan2064Kb) {
    // A marker value: a refusal overwrites it with 1, while an accepted greeting leaves it as it
    // was. An accepted message recording, in the next case, writes 0 instead.
    std::uint8_t status = 0x55;
    WriteLED(kLedMemFull, 0);
    set_free_kb("/mnt/nand1/stg", 2064);
    EXPECT_EQ(memory_check(0, &status, 0), 1);
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(mem_led_on());  // a greeting refusal leaves the LED alone
    status = 0x55;
    set_free_kb("/mnt/nand1/stg", 2065);
    EXPECT_EQ(memory_check(0, &status, 0), 0);
    EXPECT_EQ(status, 0x55);
}

TEST_F(FreeSpace, MessageRecordingNeedsUserMemoryAndLightsTheLed) {
    std::uint8_t status = 0;
    set_user_drives(200000, 200000, 200000, 200000);
    EXPECT_EQ(memory_check(0, &status, 1), 1);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(mem_led_on());
    EXPECT_EQ(g_mem_full, 1);
    // 600,000 + 219,201 = 819,201 KB, one above the limit, so the LED and g_mem_full are both
    // cleared.
    set_user_drives(200000, 200000, 200000, 219201);
    EXPECT_EQ(memory_check(0, &status, 1), 0);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(mem_led_on());
    EXPECT_EQ(g_mem_full, 0);
    g_oboard_type = 0;  // the auto-attendant board has no user drives
    EXPECT_EQ(memory_check(0, &status, 1), 1);
}

TEST_F(FreeSpace, MemoryFullEventByBoardType) {
    struct Case {
        const char* name;
        std::uint8_t board;
        std::uint64_t stg, user_each;
        std::uint8_t status;
        bool led;
    };
    // The board type picks the store that counts. The voice-mail rows go by the user total
    // (800,000 is full, 1,200,000 is not) whatever stg holds; the auto-attendant rows go by stg
    // alone, full at 2064, and do not light the LED.
    const Case kCases[] = {
        {"voice-mail, user memory full", 1, 1000000, 200000, 1, true},
        {"voice-mail, room", 1, 1000, 300000, 0, false},
        {"auto-attendant, store full", 0, 2064, 0, 1, false},
        {"auto-attendant, room", 0, 2065, 0, 0, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        WriteLED(kLedMemFull, 0);
        g_oboard_type = c.board;
        set_free_kb("/mnt/nand1/stg", c.stg);
        set_user_drives(c.user_each, c.user_each, c.user_each, c.user_each);
        EXPECT_EQ(mem_full_check_after_delete(2), c.status);
        EXPECT_EQ(mem_full_check(2), 0);
        // Both calls send event 40 with the same status; they differ in the return value, which is
        // the status for the first and 0 for the second.
        const auto ev = events();
        ASSERT_EQ(ev.size(), 2u);
        for (const auto& e : ev) EXPECT_EQ(e, (std::pair<int, Bytes>{40, {c.status}}));
        EXPECT_EQ(mem_led_on(), c.led);
    }
}

TEST_F(FreeSpace, CurrentMemoryReportIsCapped) {
    struct Case {
        std::uint64_t stg, user_total;
        int sys_mb, usr_mb;
    };
    // System MB is (stg - 2032) / 1024, at most 15; user MB is (total - 819200) / 1024, at most
    // 3200. Row one gives 20 and 4882 before the caps, row two rounds down to 3 and 7, and row
    // three stays at 0 although 1000 is below the reserve.
    const Case kCases[] = {
        {2032 + 20 * 1024, 819200 + 5000000, 15, 3200},
        {2032 + 3 * 1024 + 1023, 819200 + 1024 * 7 + 5, 3, 7},
        {1000, 819200, 0, 0},
    };
    for (const auto& c : kCases) {
        set_free_kb("/mnt/nand1/stg", c.stg);
        set_user_drives(c.user_total, 0, 0, 0);
        // Old log text is dropped, so a line from an earlier row cannot satisfy the check below.
        logs_.take();
        log_history_.clear();
        check_current_memory(0);
        const auto ev = events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].first, 39);
        // The user figure goes high byte first: 3200 is sent as 0x0C, 0x80. The system figure is
        // checked in the log only.
        EXPECT_EQ(ev[0].second, (Bytes{1, 2, static_cast<std::uint8_t>(c.usr_mb >> 8), static_cast<std::uint8_t>(c.usr_mb)}));
        EXPECT_TRUE(logged("SYS Memory " + std::to_string(c.sys_mb) + " MB free\r\n"));
    }
}

TEST_F(FreeSpace, LedOffOnlyClearsTheFlagItSet) {
    memory_led_control(1);
    // Puts out the LED but leaves g_mem_full at 1, the flag by which turnoff_memfull_led knows the
    // LED is its own to clear.
    memory_led_control(0);
    EXPECT_FALSE(mem_led_on());
    EXPECT_EQ(g_mem_full, 1);
    turnoff_memfull_led();
    EXPECT_EQ(g_mem_full, 0);
    WriteLED(kLedMemFull, 1);
    turnoff_memfull_led();  // not ours: left on
    EXPECT_TRUE(mem_led_on());
}

TEST_F(FreeSpace, MeasuredFromTheFileSystemWithoutAnOverride) {
    // -1 takes the stated size away, so the real file system is measured. Its size depends on the
    // host, hence only a check for more than 0.
    root_.set_free_kb("/mnt/nand21", -1);
    EXPECT_GT(KOLB_DiskFreeSize("/mnt/nand21"), 0u);
    EXPECT_EQ(KOLB_DiskFreeSize("/mnt/no-such-drive"), 0u);
}

TEST_F(FreeSpace, OverridesAreJournaledWhenTheyChange) {
    set_free_kb("/mnt/nand22", 4321);
    // Three reads of one stated value leave a single journal entry; only the changed value adds
    // another.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(drv_free_memory_size(22), 4321u);
    set_free_kb("/mnt/nand22", 1234);
    EXPECT_EQ(drv_free_memory_size(22), 1234u);
    EXPECT_EQ(root_.journal_matching({"statfs_override", "/mnt/nand22", "4321"}).size(), 1u);
    EXPECT_EQ(root_.journal_matching({"statfs_override", "/mnt/nand22", "1234"}).size(), 1u);
}

}  // namespace

/*
 * Checks a two-step watchdog through its arm, pulse, park and expire calls and through the journal
 * entries they leave. Expiry is asked for a time point the test passes in, so an hour can be
 * checked without sleeping. The timeout and the armed state live in the platform, outside the
 * fixture, so each test starts from a set timeout and ends parked. The last test lets the real
 * monitor run, in a child process because expiry ends the process.
 */
#include "platform/watchdog.h"

#include <gtest/gtest.h>

#include "platform/temp_board_root.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing_support::TempBoardRoot;

class Watchdog : public ::testing::Test {
protected:
    void SetUp() override { platform::set_watchdog_timeout(1000ms); }
    void TearDown() override { platform::watchdog_disable(); }
    // Built before SetUp and destroyed after TearDown, so the final disable still runs with the
    // temporary root in place.
    TempBoardRoot root_;
};

TEST_F(Watchdog, ArmedAndUnpulsedExpiresAfterItsTimeout) {
    platform::watchdog_enable();
    const auto armed = steady_clock::now();
    EXPECT_TRUE(platform::watchdog_armed());
    EXPECT_TRUE(platform::watchdog_expired(armed + 1000ms));
    EXPECT_TRUE(platform::watchdog_expired(armed + 1h));
    // The high half alone is no pulse.
    const std::uint8_t high[] = {1};
    platform::watchdog_write(high);
    EXPECT_TRUE(platform::watchdog_expired(steady_clock::now() + 1000ms));
}

TEST_F(Watchdog, ParkedNeverExpires) {
    platform::watchdog_enable();
    platform::watchdog_disable();
    EXPECT_FALSE(platform::watchdog_armed());
    EXPECT_FALSE(platform::watchdog_expired(steady_clock::now() + 1h));
}

TEST_F(Watchdog, LowHalfPulseRestartsThePeriod) {
    platform::watchdog_enable();
    // Taken before the pulse, so 999 ms from here is under a full period however slowly the test
    // runs; the expiry check below reads the clock after the pulse for the opposite reason.
    const auto before_pulse = steady_clock::now();
    const std::uint8_t low[] = {2, 0};
    platform::watchdog_write(low);
    EXPECT_FALSE(platform::watchdog_expired(before_pulse + 999ms));
    EXPECT_TRUE(platform::watchdog_expired(steady_clock::now() + 1000ms));
}

TEST_F(Watchdog, EnableAfterALongParkGivesAFullPeriod) {
    platform::watchdog_enable();
    platform::watchdog_disable();
    const auto before_enable = steady_clock::now();
    platform::watchdog_enable();
    EXPECT_FALSE(platform::watchdog_expired(before_enable + 999ms));
    EXPECT_EQ(root_.journal_matching({"\"event\":\"watchdog_enable\""}).size(), 2u);
    EXPECT_EQ(root_.journal_matching({"\"event\":\"watchdog_disable\""}).size(), 1u);
}

TEST_F(Watchdog, PulsesAreSummarisedNotJournaledOneByOne) {
    platform::watchdog_enable();
    const std::uint8_t high[] = {1};
    const std::uint8_t low[] = {2, 0};
    for (int i = 0; i < 50; ++i) {
        platform::watchdog_write(high);
        platform::watchdog_write(low);
    }
    platform::watchdog_disable();  // ends the series: its counts are written out
    EXPECT_EQ(root_.journal_matching({"\"event\":\"watchdog_write\""}).size(), 1u);
    // Of the 100 writes, the first, a high half, has its own entry; the summary counts the other
    // 49 high and 50 low.
    EXPECT_EQ(root_.journal_matching({"\"event\":\"watchdog_pulses\"", "\"high\":49", "\"low\":50"}).size(), 1u);
}

TEST_F(Watchdog, MonitorRestartsTheBoardWhenItExpires) {
    int status = testing_support::run_in_child([] {
        ::alarm(10);  // a monitor that never fires ends the child by signal, failing the test
        platform::set_watchdog_timeout(20ms);
        platform::watchdog_enable();
        platform::watchdog_start_monitor();
        for (;;) pause();
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    // The exit status tells a watchdog restart from other ways the child could exit.
    EXPECT_EQ(WEXITSTATUS(status), 75);
    EXPECT_EQ(root_.journal_matching({"\"event\":\"restart\"", "\"cause\":\"watchdog\""}).size(), 1u);
}

}  // namespace

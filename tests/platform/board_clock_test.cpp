#include "platform/board_clock.h"

#include <gtest/gtest.h>

#include "platform/temp_board_root.h"

#include <cerrno>
#include <cstdint>

namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing_support::TempBoardRoot;

TEST(BoardClock, SetTimeMovesTheBoardClockOnlyAndPersists) {
    TempBoardRoot root;
    const auto host_before = system_clock::now();
    timeval tv{};
    tv.tv_sec = 946684800;  // 2000-01-01 00:00:00
    tv.tv_usec = 250000;
    ASSERT_EQ(platform::board_settimeofday(&tv), 0);

    const auto host_after = system_clock::now();
    EXPECT_GE(host_after, host_before);  // the host's own clock did not jump back 26 years
    EXPECT_LT(host_after - host_before, 1h);

    const auto board = platform::board_now();
    const auto want = system_clock::time_point{946684800s + 250ms};
    EXPECT_GE(board, want);
    EXPECT_LT(board - want, 1h);
    EXPECT_EQ(platform::board_time() / 3600, 946684800 / 3600);
    timeval got{};
    ASSERT_EQ(platform::board_gettimeofday(&got), 0);
    EXPECT_GE(got.tv_sec, 946684800);
    EXPECT_EQ(root.journal_matching({"\"event\":\"settimeofday\"", "\"sec\":946684800"}).size(), 1u);

    // A restarted board (a new process on the same root) keeps the date.
    const auto offset = platform::board_clock_offset();
    int status = testing_support::run_in_child([&] {
        // Forget what this process has cached: the offset must come from the root's file.
        platform::set_root(root.dir() / "elsewhere");
        platform::board_clock_offset();
        platform::set_root(root.dir());
        return platform::board_clock_offset() == offset ? 0 : 1;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(BoardClock, RefusesBadTimes) {
    TempBoardRoot root;
    const auto before = platform::board_clock_offset();
    // Seconds beyond what the offset can hold in nanoseconds (a console date in year 5138)
    // are refused as the kernel refuses them, not wrapped into a date in the past.
    struct Case { std::int64_t sec; long usec; };
    const Case kBad[] = {{0, 1000000}, {0, -1}, {-1, 0}, {100000000000, 0}, {INT64_MAX, 0}};
    for (const auto& c : kBad) {
        SCOPED_TRACE(c.sec);
        timeval bad{};
        bad.tv_sec = static_cast<time_t>(c.sec);
        bad.tv_usec = c.usec;
        errno = 0;
        EXPECT_EQ(platform::board_settimeofday(&bad), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(platform::board_settimeofday(nullptr), -1);
    EXPECT_EQ(platform::board_clock_offset(), before);
}

TEST(BoardClock, EachRootHasItsOwnOffset) {
    TempBoardRoot first;
    timeval tv{};
    tv.tv_sec = 1000000000;
    ASSERT_EQ(platform::board_settimeofday(&tv), 0);
    const auto first_offset = platform::board_clock_offset();
    {
        TempBoardRoot second;
        EXPECT_EQ(platform::board_clock_offset(), std::chrono::nanoseconds{0});
    }
    platform::set_root(first.dir());
    EXPECT_EQ(platform::board_clock_offset(), first_offset);
}

}  // namespace

// What the board's start-up files may hold: sim/clock_offset, sim/board.conf and sim/bootenv.
// Content that does not fit is refused with a report, and the board runs on what did fit.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/board_clock.h"
#include "platform/board_conf.h"
#include "platform/bootenv.h"
#include "platform/bootenv_file.h"
#include "platform/bootenv_record.h"
#include "platform/bytes.h"
#include "platform/temp_board_root.h"
#include "platform/watchdog.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::system_clock;
using testing_support::TempBoardRoot;
namespace layout = platform::bootenv_record;

// True when one journal line holds the event, the file name and the given words together. The
// words can be part of the reason or the name of a key.
bool refused_reported(const TempBoardRoot& root, const std::string& file, const std::string& words) {
    return !root.journal_matching({"\"event\":\"sim_file_refused\"", "\"file\":\"" + file + "\"", words}).empty();
}

TEST(ClockOffsetFile, ParsingRule) {
    const auto now = system_clock::time_point{1700000000s};
    const std::int64_t host_ns = 1700000000LL * 1000000000;
    // The upper bound is exclusive. An offset of latest_ns - host_ns - 1 puts the board one
    // nanosecond before it and is accepted; one more lands on it and is refused.
    const std::int64_t latest_ns = platform::kBoardClockLatestSecond * 1000000000;
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::int64_t want;
    };
    // The range applies to host time plus offset, not to the offset alone. -host_ns gives exactly
    // 0, the epoch, and passes. INT64_MAX would overflow when added to the host time, so it has to
    // be refused without wrapping. The hundred zeros would read as a valid 0, so their length
    // alone gets them refused.
    const Case kCases[] = {
        {"what settimeofday writes", "-123456789\n", true, -123456789},
        {"white space around it", "  42 \r\n", true, 42},
        {"back to the epoch", std::to_string(-host_ns), true, -host_ns},
        {"before the epoch", std::to_string(-host_ns - 1), false, 0},
        {"the latest nanosecond", std::to_string(latest_ns - host_ns - 1), true, latest_ns - host_ns - 1},
        {"past the latest second", std::to_string(latest_ns - host_ns), false, 0},
        {"INT64_MAX", "9223372036854775807", false, 0},
        {"beyond int64", "99999999999999999999", false, 0},
        {"INT64_MIN", "-9223372036854775808", false, 0},
        {"empty", "", false, 0},
        {"trailing text", "12abc", false, 0},
        {"two numbers", "1 2", false, 0},
        {"a plus sign", "+5", false, 0},
        {"longer than the file may be", std::string(100, '0'), false, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        auto got = platform::parse_clock_offset(c.text, now, &reason);
        ASSERT_EQ(got.has_value(), c.ok) << reason;
        if (c.ok) EXPECT_EQ(got->count(), c.want);
        else EXPECT_FALSE(reason.empty());
    }
}

TEST(ClockOffsetFile, AnOffsetThatWouldOverflowIsRefusedAtLoad) {
    TempBoardRoot fresh;  // a root the clock has not read yet
    fresh.write_file("sim/clock_offset", "9223372036854775807\n");
    // A refused offset counts as 0, so the board runs on host time.
    EXPECT_EQ(platform::board_clock_offset(), nanoseconds{0});
    const auto board = platform::board_now();
    // This catches a clock far ahead of the host, and the next check one that wrapped to a time
    // long past.
    EXPECT_LT(board - system_clock::now(), 1h);
    EXPECT_GE(platform::board_time(), 1700000000);
    EXPECT_TRUE(refused_reported(fresh, "clock_offset", "offset out of range"));
}

TEST(BoardConfFile, IntegersAreBounded) {
    struct Case {
        const char* name;
        std::string value;
        long min, max;
        bool ok;
        long want;
    };
    // Both bounds are inclusive, and hex is accepted: 0x2a is 2 * 16 + 10 = 42. The text has to be
    // a number as a whole, so "12 ms" is refused although 12 lies within 0 to 100.
    const Case kCases[] = {
        {"decimal", "10000", 1, 3600000, true, 10000},
        {"hex", "0x2a", 0, 255, true, 42},
        {"the bounds themselves", "255", 0, 255, true, 255},
        {"above", "256", 0, 255, false, 0},
        {"below", "-1", 0, 255, false, 0},
        {"LONG_MAX", "9223372036854775807", 1, 3600000, false, 0},
        {"beyond long", "99999999999999999999", 1, 3600000, false, 0},
        {"not a number", "soon", 0, 1, false, 0},
        {"trailing text", "12 ms", 0, 100, false, 0},
        {"empty", "", 0, 1, false, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        auto got = platform::board_conf_parse_int(c.value, c.min, c.max, &reason);
        ASSERT_EQ(got.has_value(), c.ok);
        if (c.ok) EXPECT_EQ(*got, c.want);
        else EXPECT_FALSE(reason.empty());
    }
}

TEST(BoardConfFile, AWatchdogTimeoutThatWouldOverflowIsRefused) {
    TempBoardRoot root;
    root.write_file("sim/board.conf", "watchdog_timeout_ms = 9223372036854775807\n");
    EXPECT_EQ(platform::watchdog_timeout(), platform::kWatchdogDefaultTimeout);
    EXPECT_TRUE(refused_reported(root, "board.conf", "watchdog_timeout_ms"));
    platform::watchdog_enable();
    // Read just after arming, so the real deadline falls at this time plus the timeout or slightly
    // earlier. The 1 ms margin covers that gap.
    const auto armed = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::watchdog_expired(armed + platform::kWatchdogDefaultTimeout - 1ms));
    EXPECT_TRUE(platform::watchdog_expired(armed + platform::kWatchdogDefaultTimeout + 1s));
    // The watchdog belongs to the process, so it must not stay armed for the tests that follow.
    platform::watchdog_disable();

    // INT64_MAX milliseconds can't be expressed in 64-bit nanoseconds. This value and the zero are
    // refused, and the timeout already in force stays.
    EXPECT_FALSE(platform::set_watchdog_timeout(std::chrono::milliseconds{INT64_MAX}));
    EXPECT_FALSE(platform::set_watchdog_timeout(0ms));
    EXPECT_EQ(platform::watchdog_timeout(), platform::kWatchdogDefaultTimeout);
}

TEST(BoardConfFile, AFileLongerThanItsBoundIsRefusedWhole) {
    TempBoardRoot root;
    // The first line is valid and would give 0. The fallback of 1 below shows that an overlong
    // file is not read up to its bound but dropped altogether.
    root.write_file("sim/board.conf", "board_type = 0\n" + std::string(platform::kBoardConfFileMax, '#'));
    EXPECT_EQ(platform::board_conf_int("board_type", 1, 0, 1), 1);
    EXPECT_TRUE(refused_reported(root, "board.conf", "longer than"));
}

// The file is parsed once per content; each step rewrites it right after the last lookup, within
// the same second and mostly at the same size, and the next lookup must see the new content.
TEST(BoardConfFile, EveryRewriteIsSeenByTheNextLookup) {
    TempBoardRoot root;
    const std::filesystem::path path = root.dir() / "sim" / "board.conf";
    // Each way of writing hides a different sign of change. Writing in place keeps the same inode,
    // renaming over brings a new one, and putting the mtime back makes the file look untouched by
    // that measure.
    enum class Write { in_place, renamed_over, in_place_keeping_mtime, removed };
    struct Step {
        const char* name;
        Write how;
        std::string text;
        const char* want;  // free_kb:/mnt/nand21, "-" when absent
    };
    // The order matters, as each step is judged against the content the one before left behind.
    // 200 replaces 100 at the same size, and 4000 replaces 3000 with both size and mtime
    // unchanged.
    const Step kSteps[] = {
        {"first content", Write::in_place, "free_kb:/mnt/nand21 = 100\n", "100"},
        {"in place, same size", Write::in_place, "free_kb:/mnt/nand21 = 200\n", "200"},
        {"in place, longer", Write::in_place, "free_kb:/mnt/nand21 = 2000\n", "2000"},
        {"renamed over, same size", Write::renamed_over, "free_kb:/mnt/nand21 = 3000\n", "3000"},
        {"in place, mtime put back", Write::in_place_keeping_mtime, "free_kb:/mnt/nand21 = 4000\n", "4000"},
        {"key dropped", Write::in_place, "board_type = 0\n", "-"},
        {"key back, an earlier line wins", Write::renamed_over,
         "free_kb:/mnt/nand21 = 5\nfree_kb:/mnt/nand21 = 6\n", "5"},
        {"file removed", Write::removed, "", "-"},
        {"file back", Write::in_place, "free_kb:/mnt/nand21 = 7\n", "7"},
    };
    for (const auto& s : kSteps) {
        SCOPED_TRACE(s.name);
        struct stat before {};
        // Taken before the rewrite, because the old times are needed afterwards to put them back.
        const bool existed = ::stat(path.c_str(), &before) == 0;
        switch (s.how) {
        case Write::in_place: root.write_file("sim/board.conf", s.text); break;
        case Write::renamed_over:
            root.write_file("sim/board.conf.new", s.text);
            // The rename swaps in the finished file in one step, so path never names a
            // half-written one.
            std::filesystem::rename(path.string() + ".new", path);
            break;
        case Write::in_place_keeping_mtime: {
            ASSERT_TRUE(existed);
            root.write_file("sim/board.conf", s.text);
            const timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            break;
        }
        case Write::removed: std::filesystem::remove(path); break;
        }
        // No step writes "-" as a value, so getting it means the key was not found.
        EXPECT_EQ(platform::board_conf("free_kb:/mnt/nand21", "-"), s.want);
    }
}

TEST(BootEnvRecord, TextAreas) {
    std::array<std::uint8_t, layout::kSize> rec{};
    // Without a zero byte anywhere in the record, a reader that looked past the end of the name
    // area would find no terminator either; text() has to report that as no value.
    rec.fill('x');
    EXPECT_FALSE(layout::text(rec, layout::kName).has_value()) << "no terminator in the area";
    // 255 characters and the terminator are the most an area takes, so 256 characters are refused
    // below.
    EXPECT_TRUE(layout::put_text(rec, layout::kName, std::string(255, 'n')));
    EXPECT_EQ(layout::text(rec, layout::kName), std::string(255, 'n'));
    EXPECT_FALSE(layout::put_text(rec, layout::kValue, std::string(256, 'v')));
    EXPECT_EQ(rec[layout::kValue], 'x') << "a text that does not fit leaves the area untouched";
    // An empty text is stored as a terminator alone and reads back as "", which is not the same as
    // the missing value above.
    EXPECT_TRUE(layout::put_text(rec, layout::kValue, ""));
    EXPECT_EQ(layout::text(rec, layout::kValue), "");
}

// Builds one line of the file form: var_line(7, 3) gives "var.v7=xxx" and a newline.
std::string var_line(int i, std::size_t value_len) {
    return "var.v" + std::to_string(i) + "=" + std::string(value_len, 'x') + "\n";
}

TEST(BootEnvFile, WhatALoadRefuses) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t vars;
        const char* refused;  // words of the one refusal, or null
    };
    // A refused line costs only itself: of the name given twice, one variable remains. The
    // zero-byte case passes its length of 10 because a string built from the bare literal would
    // end at the zero; the octal escape takes three digits, so the 2 after it is a character of
    // its own. In the last MAC, 100 is hex for 256.
    const Case kCases[] = {
        {"a variable and a comment", "# note\nvar.a=1\n", 1, nullptr},
        {"a value of 255 bytes", "var.a=" + std::string(255, 'v') + "\n", 1, nullptr},
        {"a value of 256 bytes", "var.a=" + std::string(256, 'v') + "\n", 0, "at most 255"},
        {"a name of 256 bytes", "var." + std::string(256, 'n') + "=1\n", 0, "at most 255"},
        {"an empty name", "var.=1\n", 0, "at most 255"},
        {"a zero byte", std::string("var.a=1\0002\n", 10), 0, "zero byte"},
        {"a name twice", "var.a=1\nvar.a=2\n", 1, "given twice"},
        {"no '='", "var.a\n", 0, "no '='"},
        {"an unknown key", "other=1\n", 0, "neither"},
        {"an address that is none", "ident.lan_address=10.1.1\n", 0, "IPv4"},
        {"a MAC that is none", "ident.lan_mac=02:00:0a:01:01\n", 0, "MAC"},
        {"a MAC byte over 255", "ident.lan_mac=02:00:0a:01:01:100\n", 0, "MAC"},
        {"an unknown identity field", "ident.colour=red\n", 0, "unknown identity field"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto parsed = platform::parse_bootenv_file(c.text);
        EXPECT_EQ(parsed.env.vars.size(), c.vars);
        if (c.refused == nullptr) {
            EXPECT_TRUE(parsed.refused.empty());
        } else {
            ASSERT_EQ(parsed.refused.size(), 1u);
            EXPECT_NE(parsed.refused[0].find(c.refused), std::string::npos) << parsed.refused[0];
        }
    }
}

TEST(BootEnvFile, ThreeThousandVariablesAreCutToTheSector) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += var_line(i, 255);
    const auto parsed = platform::parse_bootenv_file(text);
    EXPECT_LE(platform::bootenv_stored_bytes(parsed.env.vars), platform::kFlashSectorBytes);
    // Fewer than 262 bytes may stay unused, about the size of one of these variables with its
    // 255-byte value. So the cut comes where the next one no longer fits, not earlier.
    EXPECT_GT(platform::bootenv_stored_bytes(parsed.env.vars), platform::kFlashSectorBytes - 262);
    // The variables cut off share a single report instead of giving one each.
    ASSERT_EQ(parsed.refused.size(), 1u);
    EXPECT_NE(parsed.refused[0].find("do not fit the 131072-byte environment sector"), std::string::npos);
    // What was cut must survive being written and read again without a new refusal, so the
    // formatted file stays within the same limits.
    const auto again = platform::parse_bootenv_file(platform::format_bootenv_file(parsed.env));
    EXPECT_TRUE(again.refused.empty());
    EXPECT_EQ(again.env, parsed.env);
}

// Reaches the boot environment through its device calls. The root is a member, so it exists before
// SetUp opens the device and is removed only after TearDown has closed it.
class BootEnvDevice : public ::testing::Test {
protected:
    void SetUp() override { fd_ = platform::bootenv_open(); }
    void TearDown() override { platform::bootenv_close(fd_); }
    // Returns 0 when the variable was stored and -1 with errno set when it was refused. The
    // results of put_text are not looked at, so name and value must be at most 255 bytes long.
    int set(const std::string& name, const std::string& value) {
        std::array<std::uint8_t, layout::kSize> rec{};
        bytes::put_host32(rec, layout::kIndex, 0xFFFFFFFFu);
        layout::put_text(rec, layout::kName, name);
        layout::put_text(rec, layout::kValue, value);
        return platform::bootenv_request(fd_, layout::kSetVariable, rec);
    }
    // Relies on the indexes running from 0 without gaps: the first one that fails is the count.
    // With four variables, 0 to 3 succeed and 4 is returned.
    int count_variables() {
        for (std::uint32_t i = 0;; ++i) {
            std::array<std::uint8_t, layout::kSize> rec{};
            bytes::put_host32(rec, layout::kIndex, i);
            if (platform::bootenv_request(fd_, layout::kGetVariable, rec) != 0) return static_cast<int>(i);
        }
    }
    TempBoardRoot root_;
    int fd_ = -1;
};

TEST_F(BootEnvDevice, ASetThatWouldOverflowTheSectorIsRefused) {
    // A file close to full, then sets until one does not fit.
    std::string text = root_.read_file("sim/bootenv");
    // 480 variables of some 260 bytes take about 125,000 of the sector's 131,072, which leaves
    // room for a few sets to succeed before one is refused.
    int stored = 480;
    for (int i = 0; i < stored; ++i) text += var_line(i, 255);
    // The device was opened in SetUp, before this write, so the requests have to work from the
    // file's present content.
    root_.write_file("sim/bootenv", text);
    int rc = 0;
    for (int i = stored; i < 3000 && rc == 0; ++i) {
        rc = set("v" + std::to_string(i), std::string(255, 'x'));
        if (rc == 0) ++stored;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, ENOSPC);
    // Shows that a refusal ended the loop, not its upper bound.
    EXPECT_LT(stored, 3000);
    EXPECT_EQ(root_.journal_matching({"\"event\":\"bootenv_set_refused\"", "131072-byte sector"}).size(), 1u);
    EXPECT_LE(root_.read_file("sim/bootenv").size(), platform::kBootEnvFileMax);
    // What was stored stays, and a smaller change still fits.
    EXPECT_EQ(count_variables(), 4 + stored);
    // The sector is nearly full, but this shrinks v0 from 255 bytes to 5. The check has to go by
    // the size after the change, not by adding the new value to what is stored.
    EXPECT_EQ(set("v0", "short"), 0);
    EXPECT_EQ(set("v1", ""), 0);
}

TEST_F(BootEnvDevice, AnOverfullFileLoadsWhatFitsAndSaysSo) {
    std::string text = root_.read_file("sim/bootenv");
    for (int i = 0; i < 3000; ++i) text += var_line(i, 255);
    root_.write_file("sim/bootenv", text);
    // At some 260 bytes each, about 500 of the 3000 variables fit, hence the wide bounds of 400
    // and 3000.
    const int loaded = count_variables();
    EXPECT_GT(loaded, 400);
    EXPECT_LT(loaded, 3000);
    EXPECT_TRUE(refused_reported(root_, "bootenv", "do not fit"));
    // Counted after the first pass over the file. The second pass makes hundreds of requests on
    // the same content and must add no report.
    const auto reports = root_.journal_matching({"\"event\":\"sim_file_refused\""}).size();
    EXPECT_EQ(count_variables(), loaded);
    EXPECT_EQ(root_.journal_matching({"\"event\":\"sim_file_refused\""}).size(), reports)
        << "reported once, not at every request";
    // The next write keeps only what the sector holds.
    EXPECT_EQ(set("format", "go"), 0);
    // Parsing cuts an overfull file by itself, so this measures what a load of the rewritten file
    // yields.
    EXPECT_LE(platform::bootenv_stored_bytes(platform::parse_bootenv_file(root_.read_file("sim/bootenv")).env.vars),
              platform::kFlashSectorBytes);
}

}  // namespace

// "sys", "df", "log", "ts" and "reset" on a fresh board root: the shell lines the board runs
// through the platform's typed calls, every other line refused; the fault log; the thread
// registry; the IP-filter driver's trace dump; the restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "app/rtp_relay.h"
#include "mnt/console_fixture.h"
#include "mnt/system_commands.h"
#include "platform/ip_filter.h"
#include "platform/restart.h"
#include "platform/watchdog.h"
#include "sys/boot_env.h"

namespace {

namespace fs = std::filesystem;
using mnt_test::ConsoleTest;

// One fault record in the layout the log command reads. The number n shows up in the time, the
// program counter and the stack word, so a test can tell records apart; it has to be a single
// digit because a 0 is written before it in the date.
std::string record(int n) {
    return "=== Fault Time : 2026-12-0" + std::to_string(n) + " 10:00:00 ===\nPC is at c010000" +
           std::to_string(n) + " [vmboard]\nSP-dump Start:\nbef0000: 0000000" + std::to_string(n) +
           " deadbeef\nSP-dump End:\nCode: e5933000\n";
}

class SystemCommands : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        mnt::install_system_commands();
    }
    // Closes a driver handle that a test left open, even after a failed assertion, and returns the
    // global to -1 so that the next test doesn't work on a closed one.
    void TearDown() override {
        if (g_fdIpFilter >= 0) platform::ip_filter_close(g_fdIpFilter);
        g_fdIpFilter = -1;
        ConsoleTest::TearDown();
    }
    std::size_t journaled(std::initializer_list<std::string> parts) { return root_.journal_matching(parts).size(); }
    fs::path board(const char* p) const { return root_.dir() / fs::path(p).relative_path(); }
};

TEST_F(SystemCommands, ShellLinesTheBoardRunsAreRunAndOthersRefused) {
    EXPECT_EQ(run("sys"), " usage : sys shell-command\n\r");

    const std::string echo = run("sys echo 2 > /proc/sys/net/ipv4/igmp_version");
    // The output is just the two watchdog lines that frame the run, so the effect of the write has
    // to be checked in the journal.
    EXPECT_EQ(echo, "\n\rwatchdog_disable\r\nwatchdog_enable\r\n");
    EXPECT_EQ(journaled({"shell_proc_sys_write", "/proc/sys/net/ipv4/igmp_version", "\"value\":\"2\""}), 1u);
    run("sys echo 64 >/proc/sys/net/ipv4/ip_default_ttl");
    EXPECT_EQ(journaled({"shell_proc_sys_write", "ip_default_ttl", "\"value\":\"64\""}), 1u);

    std::ofstream(board("/mnt/nand21/5.usr")) << "x";
    run("sys cp /mnt/nand21/5.usr /tmp/5.usr");
    EXPECT_TRUE(fs::exists(board("/tmp/5.usr")));
    run("sys rm -f /mnt/nand21/5.usr");
    EXPECT_FALSE(fs::exists(board("/mnt/nand21/5.usr")));
    run("sys ifconfig eth0 192.168.100.9 netmask 255.255.255.0 up");
    EXPECT_EQ(journaled({"shell_ifconfig", "192.168.100.9", "\"applied\":false"}), 1u);  // no private namespace
    run("sys df -k");
    run("sys mount");
    EXPECT_EQ(journaled({"shell_df_listing"}), 1u);
    EXPECT_EQ(journaled({"shell_mount_listing"}), 1u);

    struct Case {
        const char* line;
        const char* journaled_as;
    };
    // Many rows are near misses of accepted lines: rm -f without a file, cp with one path,
    // ifconfig without the word netmask, df -h in place of -k, and a /proc/sys path that climbs
    // out with dots. The command is both printed and journaled in the form of the second column;
    // for ping the count 9 has turned into 3.
    const Case refused[] = {
        {"sys ls -l /home", "ls -l /home"},
        {"sys ping -c 9 10.0.0.1", "ping -c 3 10.0.0.1"},  // the board's own form of it
        {"sys rm -rf /", "rm -rf /"},
        {"sys rm -f", "rm -f"},
        {"sys echo 1 > /etc/passwd", "echo 1 > /etc/passwd"},
        {"sys echo 1 > /proc/sys/../../etc/x", "echo 1 > /proc/sys/../../etc/x"},
        {"sys cp /a", "cp /a"},
        {"sys ifconfig eth0 1.2.3.4 255.0.0.0", "ifconfig eth0 1.2.3.4 255.0.0.0"},
        {"sys umount /", "umount /"},
        {"sys df -h", "df -h"},
        {"sys sh -c reboot", "sh -c reboot"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), std::string("\n\r sys : not a command of this board, not run : ") + c.journaled_as + "\n\r");
        EXPECT_EQ(journaled({"shell_command_refused", std::string("\"command\":\"") + c.journaled_as + "\""}), 1u);
    }
}

// Copies and removes that would publish or change the console secrets or the simulation's own
// files are refused; their neighbours are not.
TEST_F(SystemCommands, ShellFileLinesStayOffTheSecretsAndTheSimulation) {
    std::ofstream(board("/home/http/x.htm")) << "x";
    std::ofstream(board("/etc/note.txt")) << "n";
    // The lines reach the protected files in different ways: by name, by a pattern or a directory
    // that includes them, from the root down, and as the target of a copy. /home/http/x.htm
    // exists, so those copies aren't refused for want of a source.
    const char* const refused[] = {
        "sys cp /etc/consoleauth /home/http/a.htm",
        "sys cp /etc/* /home/http",
        "sys cp /etc /home/http/e",
        "sys cp / /tmp/all",
        "sys cp /* /tmp",
        "sys cp /sim/board.conf /home/http/b.htm",
        "sys cp /home/http/x.htm /sim/board.conf",
        "sys cp /home/http/x.htm /etc/consoleauth",
        "sys cp /home/http/x.htm /etc",
        "sys rm /etc/consoleauth",
        "sys rm -f /sim/bootenv",
    };
    const std::string secrets = fs::exists(board("/etc/consoleauth")) ? "there" : "missing";
    ASSERT_EQ(secrets, "there");
    for (const char* line : refused) {
        SCOPED_TRACE(line);
        // Adding 4 skips the word sys and its space, leaving the command as it is printed and
        // journaled.
        EXPECT_EQ(run(line), std::string("\n\r sys : not a file for the console, not run : ") + (line + 4) + "\n\r");
        EXPECT_EQ(journaled({"shell_command_refused", std::string("\"command\":\"") + (line + 4) + "\""}), 1u);
    }
    EXPECT_FALSE(fs::exists(board("/home/http/a.htm")));
    EXPECT_FALSE(fs::exists(board("/home/http/consoleauth")));
    EXPECT_TRUE(fs::exists(board("/etc/consoleauth")));
    EXPECT_TRUE(fs::exists(board("/sim/bootenv")));
    // Beside them: a pattern that does not name the secrets, a copy into the store.
    run("sys cp /etc/*.txt /home/http");
    EXPECT_TRUE(fs::exists(board("/home/http/note.txt")));
    run("sys cp /home/http/x.htm /tmp/x.htm");
    EXPECT_TRUE(fs::exists(board("/tmp/x.htm")));
}

TEST_F(SystemCommands, DfShowsTheListingWithCarriageReturnsCutAtItsTextSize) {
    const std::string out = run("df");
    EXPECT_EQ(out.rfind("\n\rwatchdog_disable\r\nFilesystem ", 0), 0u) << out;
    EXPECT_NE(out.find(" /mnt/nand21\r\n"), std::string::npos) << out;
    // Skips the opening pair, a line feed followed by a return. Its line feed would be at position
    // 0, with nothing before it to check.
    const std::string listing = out.substr(2);
    for (std::size_t at = listing.find('\n'); at != std::string::npos; at = listing.find('\n', at + 1))
        EXPECT_EQ(listing[at - 1], '\r') << at;  // every line feed follows a carriage return
    EXPECT_TRUE(out.ends_with("\r\nwatchdog_enable\r\n"));

    // Each line has 46 characters and grows to 47 with its carriage return, so forty lines make
    // 1880, enough to reach the limit. The first 47 characters of the result are then exactly one
    // converted line.
    std::string long_listing;
    for (int i = 0; i < 40; ++i) long_listing += "/dev/mtdblock3 12345 6789 1011 12% /mnt/nand1\n";
    const std::string cut = mnt::df_text(long_listing);
    EXPECT_EQ(cut.size(), mnt::kDfTextMax);
    EXPECT_EQ(cut.substr(0, 47), "/dev/mtdblock3 12345 6789 1011 12% /mnt/nand1\r\n");
    EXPECT_EQ(mnt::df_text("a\n"), "a\r\n");
}

TEST_F(SystemCommands, FaultLogViewAndClear) {
    const fs::path log = board("/fault_log.txt");
    std::string text;
    for (int n = 1; n <= 5; ++n) text += record(n);
    std::ofstream(log) << text;
    const std::string rule = "************************************************************\n\r";

    // The total counts all five records though only the newest is printed; indexes follow the
    // order in the file, so the last one is 5.
    const std::string last = run("log view last");
    EXPECT_EQ(last.rfind("\r\nTotal Fault Count = 5\n\rindex(5)\n\r" + rule + "=== Fault Time : 2026-12-05", 0), 0u)
        << last;
    EXPECT_EQ(last.find("index(4)"), std::string::npos);
    EXPECT_EQ(last.find("SP-dump"), std::string::npos);  // without "dump" the stack dump is left out

    const std::string all = run("log view dump dump");
    for (int n = 1; n <= 5; ++n) EXPECT_NE(all.find("index(" + std::to_string(n) + ")\n\r" + rule), std::string::npos);
    EXPECT_NE(all.find("bef0000: 00000003 deadbeef"), std::string::npos) << all;
    EXPECT_EQ(run("log view last dump").find("index(1)"), std::string::npos);

    EXPECT_EQ(run("log x"), "");
    EXPECT_EQ(run("log clear"), "\n\r\n\r");
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(run("log view"), "\r\nTotal Fault Count = 0\n\r");

    const std::string usage = run("log");
    EXPECT_EQ(usage.rfind("\r\nsystem log management tool\n\rusage : log view|clear [dump last]\n\r", 0), 0u);
    EXPECT_TRUE(usage.ends_with("\n\r        last   - view a latest\n\r"));
    const std::string help = run("log help");
    EXPECT_TRUE(help.ends_with("\r\n        last   - view a latest\r\n"));
}

TEST_F(SystemCommands, ThreadListAndDriverTraceDump) {
    ASSERT_EQ(setthreadname("Maint_Task"), 0);
    std::thread other([] { setthreadname("ptVSFRecRcvThread"); });
    // Joining first makes sure the second name is registered before the listing, so the indexes
    // are fixed. It also means that the entry of an ended thread is still listed. Both carry the
    // same pid because threads share their process.
    other.join();
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(run("ts"), "\r\n*** Thread Information ***\n\r[00] pid=" + pid + ", entry=Maint_Task\n\r[01] pid=" + pid +
                             ", entry=ptVSFRecRcvThread\n\r");

    // -9 is EBADF, for a handle that isn't open; -22 is EINVAL, for a number the open driver
    // doesn't take. TearDown closes the handle opened below.
    g_fdIpFilter = -1;
    EXPECT_EQ(run("ts 0"), "\r\nerror=-9\n\r");  // the driver was never opened
    g_fdIpFilter = platform::ip_filter_open();
    EXPECT_EQ(run("ts 3"), "\r\nerror=-22\n\r");
    EXPECT_EQ(run("ts 0"), "\r\nranges 0\nrelays 0\n");
}

TEST_F(SystemCommands, ResetPrintsItsTextsArmsTheWatchdogAndRestarts) {
    // The restart ends the process: the command runs in a child, which reports what it saw
    // on its way out through its standard error.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Set to 1 so that the 0 in the expected text can only come from the command.
    g_watchdog = 1;
    app::set_sleeper([](unsigned ms) {
        app_test::g_slept_ms += ms;
        // Nothing really waits: the sleeper adds up the times and reports at two exact totals,
        // 1400 and 1410 ms. If the command slept in steps that miss one of them, its bracket would
        // be absent and the expected text wouldn't match.
        if (app_test::g_slept_ms == 1400 || app_test::g_slept_ms == 1410) {
            // Taking the lines also clears them, so the second bracket holds RB_AUTOBOOT without
            // the text of the first.
            const std::string out = mnt_test::ConsoleLines::get().take();
            std::fprintf(stderr, "[%s|%d|%d]", out.c_str(), static_cast<int>(g_watchdog.load()),
                         platform::watchdog_armed() ? 1 : 0);
        }
    });
    EXPECT_EXIT(
        {
            ParArgs rec = mnt_test::words("reset");
            mnt::run_command_line(&rec);
        },
        ::testing::ExitedWithCode(platform::kRestartStatus), "\\[\r\n reset \\.\\.\\.\r\n\r\n.*\\|0\\|1\\]\\[\r\n RB_AUTOBOOT\r\n\\|");
}

TEST(SystemWords, LogWords) {
    struct Case {
        const char* line;
        mnt::LogRequest::Kind kind;
        bool dump, last;
    };
    // The words after view may come in either order but must be in lower case: LAST is passed
    // over. After clear, dump is ignored, and View gives kNone, not the usage.
    const Case cases[] = {
        {"log", mnt::LogRequest::kUsage, false, false},
        {"log view", mnt::LogRequest::kView, false, false},
        {"log view last dump", mnt::LogRequest::kView, true, true},
        {"log view LAST", mnt::LogRequest::kView, false, false},
        {"log clear dump", mnt::LogRequest::kClear, false, false},
        {"log View", mnt::LogRequest::kNone, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ParArgs rec = mnt_test::words(c.line);
        const auto r = mnt::parse_log(rec);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.dump, c.dump);
        EXPECT_EQ(r.last, c.last);
    }
}

}  // namespace

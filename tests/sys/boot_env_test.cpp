/*
 * Exercises the boot variables, raw flash sectors, thread-name table and driver settings against a
 * temporary board root. The fixture builds a new root for each test, so variables changed by one
 * test are back at their defaults in the next. The test without a device leaves the fixture out
 * and works in a child process, where it can meet a missing device first and a present one later.
 * Failures are told apart by negative return codes, which the tests check one by one.
 */
#include "sys/boot_env.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/eth_driver.h"
#include "platform/temp_board_root.h"

namespace {

class BootEnvTest : public ::testing::Test {
protected:
    testing_support::TempBoardRoot root;
};

TEST_F(BootEnvTest, GetVariableByNameOrIndex) {
    struct Case {
        const char* name;
        std::string in_name;
        // An index of -1 looks the variable up by in_name; 0 and up picks it by position and
        // writes its name into the name buffer.
        int index;
        int want;
        std::string want_name;
        std::string want_value;
    };
    const Case cases[] = {
        {"by name", "board_name", -1, 0, "board_name", "torb"},
        {"missing name leaves an empty value", "nope", -1, -3, "nope", ""},
        {"index 0 names the first variable", "", 0, 0, "bootcmd", "nboot 0x20000000 0 0x80000; bootm"},
        {"index past the end", "", 99, -3, "", ""},
        {"a name too long to look up", std::string(300, 'n'), -1, -1, std::string(300, 'n'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 300-character name needs 301 bytes, so the buffer grows to fit the input where that
        // exceeds kBootEnvText.
        std::vector<char> name(std::max<std::size_t>(kBootEnvText, c.in_name.size() + 1), 0);
        std::memcpy(name.data(), c.in_name.c_str(), c.in_name.size() + 1);
        char value[kBootEnvText];
        // Filled with 'x' so that an empty result proves the call wrote a terminator, even when it
        // failed.
        std::memset(value, 'x', sizeof value);
        EXPECT_EQ(getbootenv(name.data(), value, c.index), c.want);
        EXPECT_EQ(std::string(name.data()), c.want_name);
        EXPECT_EQ(std::string(value), c.want_value);
    }
    char value[kBootEnvText];
    EXPECT_EQ(getbootenv(nullptr, value, -1), -1);
}

TEST_F(BootEnvTest, SetVariableChecksBeforeTouchingTheDevice) {
    struct Case {
        const char* name;
        const char* var;
        std::string value;
        int want;
    };
    // With its terminator this takes 257 bytes; it must be refused outright, not stored cut.
    const std::string long_value(256, 'v');
    const Case cases[] = {
        {"empty name", "", "1", -1},
        {"null name", nullptr, "1", -1},
        {"value too long to store whole", "format", long_value, -1},
        {"a new variable", "testvar", "42", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(setbootenv(c.var, c.value.c_str()), c.want);
    }
    // Three of the four calls are refused before the device is reached, so the journal holds a
    // single set event.
    EXPECT_EQ(root.journal_matching({"\"event\":\"bootenv_set\""}).size(), 1u) << "only the valid set";

    char name[kBootEnvText] = "testvar";
    char value[kBootEnvText];
    ASSERT_EQ(getbootenv(name, value, -1), 0);
    EXPECT_STREQ(value, "42");
    strcpy(name, "format");
    ASSERT_EQ(getbootenv(name, value, -1), 0);
    EXPECT_STREQ(value, "stop") << "the refused value changed nothing";
}

TEST(BootEnvNoDevice, WithoutTheDeviceEveryCallSaysSo) {
    // Expectations failing in a child would not reach the parent's results, so each step returns
    // its own exit code: a status of 4, for example, means getflashsectorsize gave the wrong
    // answer.
    const int status = testing_support::run_in_child([] {
        char name[kBootEnvText] = "board_name";
        char value[kBootEnvText];
        std::uint8_t buf[4];
        if (env_getEnvFd() != -1) return 1;
        if (getbootenv(name, value, -1) != -2) return 2;
        if (setbootenv("a", "b") != -2) return 3;
        if (getflashsectorsize(0) != -1) return 4;
        if (getflashsectordata(0, 4, buf) != -1) return 5;
        if (setflashsectordata(0, 4, buf) != -1) return 6;
        // The device is tried again on the next call once it exists.
        testing_support::TempBoardRoot later;
        if (env_getEnvFd() < 0) return 7;
        return getbootenv(name, value, -1) == 0 ? 0 : 8;
    });
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(BootEnvTest, FlashSectorsReadBackWhatWasWritten) {
    const int env_sector = getflashsectorenv();
    ASSERT_GT(env_sector, 0);
    EXPECT_GT(getflashsectorsize(static_cast<std::uint32_t>(env_sector)), 0);

    const std::uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    // Both transfers return the number of bytes moved, here 6, not 0 for success.
    EXPECT_EQ(setflashsectordata(static_cast<std::uint32_t>(env_sector), sizeof data, data), 6);
    std::uint8_t back[6] = {};
    EXPECT_EQ(getflashsectordata(static_cast<std::uint32_t>(env_sector), sizeof back, back), 6);
    EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);
    EXPECT_EQ(getflashsectorsize(0xFFFFFFF0u), -2) << "no such flash address";
}

// Every entry of the table, as the console lists it: n = 0, 1, ... until a request fails.
std::vector<std::string> list_threads() {
    std::vector<std::string> out;
    for (std::int32_t n = 0;; ++n) {
        // A negative id selects by position: -1 is the first entry, -2 the second. On success the
        // call overwrites it with the process id, so it is set anew on each pass.
        std::int32_t id = -(n + 1);
        char name[256];
        // In: the size of the buffer. Out: the length of the name without its terminator. It too
        // must be reset before each call.
        int len = sizeof name;
        if (getthreadname(&id, name, &len) != 0) break;
        EXPECT_EQ(id, getpid());
        EXPECT_EQ(len, static_cast<int>(std::strlen(name)));
        out.emplace_back(name);
    }
    return out;
}

TEST_F(BootEnvTest, ThreadsRegisterAndRemoveTheirNames) {
    std::uint32_t worker_tid = 0;
    char host_name[32] = {};
    std::thread worker([&] {
        EXPECT_EQ(setthreadname("Init_Task"), 0);
        worker_tid = sys::current_thread_id();
    });
    // Joining first makes worker_tid safe to read and fixes the order of the table. The entry
    // outlives its thread: Init_Task is still listed below.
    worker.join();
    std::thread named([&] {
        EXPECT_EQ(setthreadname("ptVSFRecRcvThread"), 0);
        // Read before the second setthreadname, which registers a different name for this thread.
        pthread_getname_np(pthread_self(), host_name, sizeof host_name);
        EXPECT_EQ(setthreadname("LMON_Task"), 0);
        EXPECT_EQ(list_threads(), (std::vector<std::string>{"Init_Task", "LMON_Task"}))
            << "a thread registering again renames its entry";
        EXPECT_EQ(delthreadname(0), 0) << "its own entry";
    });
    named.join();
    EXPECT_STREQ(host_name, "ptVSFRecRcvThre") << "the host name is cut to 15 characters";
    EXPECT_EQ(list_threads(), std::vector<std::string>{"Init_Task"});

    EXPECT_EQ(delthreadname(worker_tid), 0) << "another thread's entry, by its id";
    EXPECT_TRUE(list_threads().empty());
    EXPECT_EQ(delthreadname(worker_tid), -2) << "already gone";
}

TEST_F(BootEnvTest, ThreadNameIsCutToTheCallersBuffer) {
    ASSERT_EQ(setthreadname("Init_Task"), 0);
    std::int32_t id = -1;
    char name[4];
    std::memset(name, 'x', sizeof name);
    int len = sizeof name;
    ASSERT_EQ(getthreadname(&id, name, &len), 0);
    // Four bytes hold three characters and the terminator, so the cut name reports length 3 rather
    // than the full 9.
    EXPECT_EQ(len, 3);
    EXPECT_STREQ(name, "Ini");
    // The successful call replaced id and len, so both are set again before asking for the second
    // entry.
    id = -2;
    len = sizeof name;
    EXPECT_EQ(getthreadname(&id, name, &len), -3) << "no second entry";
    EXPECT_EQ(getthreadname(&id, nullptr, &len), -1);
    // An id of 0 means the calling thread; this takes out the entry made at the start of the test.
    delthreadname(0);
}

TEST_F(BootEnvTest, RevisionAndTimeDifferenceReachTheDriver) {
    EXPECT_EQ(setrevision("V1.23"), 0);
    EXPECT_EQ(platform::eth_revision_text(), "V1.23");
    // A negative difference must arrive with its sign.
    EXPECT_EQ(settimedifference(-3600), 0);
    EXPECT_EQ(platform::eth_time_difference(), -3600);
}

}  // namespace

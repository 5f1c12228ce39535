/*
 * Checks the journal through the files of a temporary board root: records must outlast a restart
 * and stay readable, in order, once a file reaches its limit. The restart test writes in a forked
 * child and reads in the parent, so only the files link the two. The rotation tests write numbered
 * records under a small limit and compare the numbers the reader returns. That limit belongs to
 * the process, not to the root, so the fixture sets it again after each test.
 */
#include "platform/journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/restart.h"
#include "platform/temp_board_root.h"

namespace {

using testing_support::TempBoardRoot;

TEST(Journal, RecordsSurviveARestartAndTheNextBootCountsOn) {
    TempBoardRoot root;
    // restart() ends the process, so it runs in a child. The parent has recorded no boot of its
    // own, so the 2 it gets later has to come from the file.
    int status = testing_support::run_in_child([]() -> int {
        platform::record_boot();
        platform::journal("before_restart", {{"n", 7}, {"text", "a \"quoted\"\nline"}});
        platform::restart("test cause");
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), platform::kRestartStatus);

    EXPECT_EQ(root.journal_matching({"\"event\":\"boot\"", "\"boot\":1"}).size(), 1u);
    EXPECT_EQ(root.journal_matching({"\"event\":\"before_restart\"", "\"n\":7",
                                     "\"text\":\"a \\\"quoted\\\"\\nline\""}).size(), 1u);
    EXPECT_EQ(root.journal_matching({"\"event\":\"restart\"", "\"cause\":\"test cause\"", "\"boot\":1"}).size(), 1u);

    // The board started again: the count goes on from the file, older records stay.
    EXPECT_EQ(platform::record_boot(), 2u);
    EXPECT_EQ(root.journal_matching({"\"event\":\"boot\""}).size(), 2u);
    EXPECT_EQ(root.journal_matching({"\"event\":\"before_restart\""}).size(), 1u);
}

// The journal's size is bounded: one older file is kept, and the reader sees both in order.
class JournalRotation : public ::testing::Test {
protected:
    void TearDown() override { platform::set_journal_limit_for_test(0); }
    static std::string n_of(const std::string& line) {
        const auto at = line.find("\"n\":");
        // The 4 is the length of the key searched for. In {"n":12} the key is at 1 and the brace
        // at 7, so 7 - 1 - 4 = 2 characters are taken. This needs n to be the last field.
        return at == std::string::npos ? "" : line.substr(at + 4, line.find('}', at) - at - 4);
    }
    std::vector<std::string> numbers() const {
        std::vector<std::string> out;
        for (const auto& l : root_.journal_matching({"\"event\":\"r\""})) out.push_back(n_of(l));
        return out;
    }
    static std::vector<std::string> range(int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
        return out;
    }
    std::uintmax_t size_of(const char* name) const {
        std::error_code ec;
        const auto n = std::filesystem::file_size(root_.dir() / "sim" / name, ec);
        // A missing file counts as 0, so an upper bound alone does not show that the file exists.
        return ec ? 0 : n;
    }
    TempBoardRoot root_;
};

TEST_F(JournalRotation, AFullFileMovesAsideAndTheReaderSeesBothInOrder) {
    // Each record is some 50 bytes: ten fit under 600, the eleventh starts a new file.
    platform::set_journal_limit_for_test(600);
    // Fifteen records take about 750 bytes, more than one file but less than two, so none is
    // dropped yet.
    for (int i = 0; i < 15; ++i) platform::journal("r", {{"n", i}});
    EXPECT_EQ(numbers(), range(0, 15));
    EXPECT_GT(size_of(platform::kJournalOlderFile), 0u);
    EXPECT_LE(size_of(platform::kJournalOlderFile), 600u);
    EXPECT_LE(size_of(platform::kJournalFile), 600u);
}

TEST_F(JournalRotation, OnlyOneOlderFileIsKept) {
    platform::set_journal_limit_for_test(600);
    for (int i = 0; i < 100; ++i) platform::journal("r", {{"n", i}});
    const auto kept = numbers();
    // With nothing kept, range(100, 100) would be empty too and the comparison would pass. With 20
    // kept it runs from 80 to 99.
    ASSERT_FALSE(kept.empty());
    // The newest records, without a gap, and no more than the two files hold.
    EXPECT_EQ(kept, range(100 - static_cast<int>(kept.size()), 100));
    EXPECT_LE(size_of(platform::kJournalOlderFile) + size_of(platform::kJournalFile), 1200u);
    EXPECT_FALSE(std::filesystem::exists(root_.dir() / "sim" / "journal.jsonl.2"));
}

TEST_F(JournalRotation, ARecordLargerThanTheLimitIsStillWritten) {
    platform::set_journal_limit_for_test(64);
    const std::string big(200, 'x');
    platform::journal("big", {{"text", big}});
    platform::journal("big", {{"text", big}});
    EXPECT_EQ(root_.journal_matching({"\"event\":\"big\"", big}).size(), 2u);
}

}  // namespace

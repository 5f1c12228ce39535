#include "platform/journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "platform/restart.h"
#include "platform/temp_board_root.h"

namespace {

using testing_support::TempBoardRoot;

TEST(Journal, RecordsSurviveARestartAndTheNextBootCountsOn) {
    TempBoardRoot root;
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

}  // namespace

#include <gtest/gtest.h>

#include "sys/line/remote_lines.h"

namespace {

// The 101st call never returns, so only the hundred before it are run here; each stub keeps
// a count of its own.
TEST(LineTestStubs, EachCountsItsOwnCallsUpToTheLastThatReturns) {
    for (int n = 1; n < kLineTestStubHangCall; ++n) {
        ASSERT_EQ(lm_test(), n);
        ASSERT_EQ(lm_testA(), n);
    }
    EXPECT_EQ(lm_testB(7), 1);
    EXPECT_EQ(lm_testB(0), 2);
}

}  // namespace

#include "link/duplicate_store.h"

#include <vector>

#include <gtest/gtest.h>

#include "link/link_clock.h"

namespace {

using namespace cslink;

// Network-order values as the socket address holds them; A and C fall into one bucket.
constexpr std::uint32_t A = 0x0101010A, B = 0x0201010A, C = 0x0301010A;
constexpr std::uint16_t P = 0xD415, Q = 0xD515;

struct Step {
    std::int64_t after_ms;  // clock advance before this datagram
    std::uint32_t addr;
    std::uint16_t port, seq, sum;
    int want;
};
struct Case {
    const char* name;
    std::vector<Step> steps;
};

class DuplicateStoreTest : public ::testing::Test {
protected:
    void SetUp() override { use_manual_link_clock({1000, 250000}); }
    void TearDown() override { use_monotonic_link_clock(); }
};

TEST_F(DuplicateStoreTest, RowsOfTheSuppressionRule) {
    const Case cases[] = {
        {"repeat at 2,999 ms", {{0, A, P, 7, 0x1111, 0}, {2999, A, P, 7, 0x1111, 1}}},
        {"new again at 3,000 ms", {{0, A, P, 7, 0x1111, 0}, {3000, A, P, 7, 0x1111, 0}}},
        {"every repeat renews the time",
         {{0, A, P, 7, 0x1111, 0}, {2000, A, P, 7, 0x1111, 1}, {2500, A, P, 7, 0x1111, 1},
          {2999, A, P, 7, 0x1111, 1}}},
        {"same sequence, other checksum: new, and it replaces the entry",
         {{0, A, P, 7, 0x1111, 0}, {10, A, P, 7, 0x2222, 0}, {10, A, P, 7, 0x1111, 0}}},
        {"new sequence replaces: a late copy of the earlier one counts as new",
         {{0, A, P, 7, 0x1111, 0}, {10, A, P, 8, 0x1112, 0}, {10, A, P, 7, 0x1111, 0}}},
        {"same sequence from another port", {{0, A, P, 7, 0x1111, 0}, {10, A, Q, 7, 0x1111, 0}}},
        {"same sequence from another address", {{0, A, P, 7, 0x1111, 0}, {10, B, P, 7, 0x1111, 0}}},
        {"two senders of one bucket keep one entry each",
         {{0, A, P, 7, 0x1111, 0}, {0, C, P, 7, 0x1111, 0}, {10, A, P, 7, 0x1111, 1},
          {10, C, P, 7, 0x1111, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DuplicateStore store;
        int i = 0;
        for (const auto& s : c.steps) {
            SCOPED_TRACE(i++);
            advance_link_clock_ms(s.after_ms);
            EXPECT_EQ(store.check(s.addr, s.port, s.seq, s.sum), s.want);
        }
    }
}

// The age is whole seconds x 1,000 plus the microsecond difference divided toward zero.
TEST_F(DuplicateStoreTest, AgeIsTakenInWholeMillisecondsPerPart) {
    const struct {
        std::int64_t start_usec, after_us;
        int want;
    } cases[] = {
        {0, 2999999, 1},       // 2 s + 999 ms
        {250000, 2999999, 0},  // 3 s + (-1 us / 1000 = 0): counts as 3,000 ms
        {250000, 2998999, 1},  // 2 s + 998 ms
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after_us);
        use_manual_link_clock({1000, c.start_usec});
        DuplicateStore store;
        store.check(A, P, 1, 1);
        advance_link_clock_us(c.after_us);
        EXPECT_EQ(store.check(A, P, 1, 1), c.want);
    }
}

TEST_F(DuplicateStoreTest, ManySendersSpillToTheHeapAndExpiredOnesAreCleaned) {
    DuplicateStore store;
    // Eight senders in bucket 0 (byte sums even): one slot, three pool nodes, four heap nodes.
    for (std::uint32_t i = 0; i < 8; ++i) store.check(0x0001010A + (i << 25), P, 1, 1);
    auto s = store.stats();
    EXPECT_EQ(s.entries, 8u);
    EXPECT_EQ(s.pool_free, 0u);
    EXPECT_EQ(s.heap_nodes, 4u);
    for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(store.check(0x0001010A + (i << 25), P, 1, 1), 1);

    // After 3 s a check of the same bucket walks its chain and frees every expired entry.
    advance_link_clock_ms(3000);
    store.check(0x0001010A, Q, 2, 2);
    s = store.stats();
    EXPECT_EQ(s.entries, 1u);
    EXPECT_EQ(s.heap_nodes, 0u);
    EXPECT_EQ(s.pool_free, 3u);
}

TEST_F(DuplicateStoreTest, WithoutANodeTheDatagramIsNotRemembered) {
    DuplicateStore store(0);
    for (std::uint32_t i = 0; i < 4; ++i) store.check(0x0001010A + (i << 25), P, 1, 1);
    const std::uint32_t fifth = 0x0001010A + (4u << 25);
    EXPECT_EQ(store.check(fifth, P, 1, 1), 0);
    EXPECT_EQ(store.check(fifth, P, 1, 1), 0);  // delivered again: nothing was recorded
    EXPECT_EQ(store.stats().entries, 4u);
}

}  // namespace

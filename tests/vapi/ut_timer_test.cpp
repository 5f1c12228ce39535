#include "vapi/ut_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vapi/ut_os.h"

namespace {

std::atomic<std::uint64_t> g_now{1000};
std::uint64_t stepped() { return g_now.load(); }

// The service on a clock the test steps, checked by the test itself.
class SteppedTimers : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000;
        vapi::set_timer_clock(stepped);
        ASSERT_EQ(vapi::timer_init_without_thread(), 0);
    }
    void TearDown() override {
        UT_TimerShutDown();
        vapi::set_timer_clock(nullptr);
    }
    static void record(void* arg) { fired.push_back(static_cast<const char*>(arg)); }
    static inline std::vector<std::string> fired;
};

TEST_F(SteppedTimers, ExpiryOrderAndResolution) {
    fired.clear();
    UT_Timer* zero = UT_CreateTimer();
    UT_Timer* a = UT_CreateTimer();
    UT_Timer* b = UT_CreateTimer();
    UT_Timer* three = UT_CreateTimer();
    UT_StartTimer(three, 3, record, const_cast<char*>("three"));
    UT_StartTimer(a, 2, record, const_cast<char*>("a"));
    UT_StartTimer(b, 2, record, const_cast<char*>("b"));
    UT_StartTimer(zero, 0, record, const_cast<char*>("zero"));
    EXPECT_EQ(vapi::timer_check(), 1);  // 0 s: at the next check
    EXPECT_EQ(fired, (std::vector<std::string>{"zero"}));
    g_now += 1;
    EXPECT_EQ(vapi::timer_check(), 0);
    g_now += 1;
    EXPECT_EQ(vapi::timer_check(), 2);  // equal expiries, in list order, in one round
    // b's expiry equalled the list's first key when it started, so it went in front of a.
    EXPECT_EQ(fired, (std::vector<std::string>{"zero", "b", "a"}));
    g_now += 5;
    EXPECT_EQ(vapi::timer_check(), 1);  // overdue
    UT_StopTimer(three);                // already fired: nothing changes
    g_now += 5;
    EXPECT_EQ(vapi::timer_check(), 0);
    for (UT_Timer* t : {zero, a, b, three}) UT_DeleteTimer(t);
}

TEST_F(SteppedTimers, StartingARunningTimerMovesItInsteadOfAddingIt) {
    fired.clear();
    UT_Timer* t = UT_CreateTimer();
    UT_StartTimer(t, 1, record, const_cast<char*>("t"));
    UT_StartTimer(t, 3, record, const_cast<char*>("t"));
    g_now += 1;
    EXPECT_EQ(vapi::timer_check(), 0);
    g_now += 2;
    EXPECT_EQ(vapi::timer_check(), 1);
    g_now += 10;
    EXPECT_EQ(vapi::timer_check(), 0);
    UT_DeleteTimer(t);
}

TEST_F(SteppedTimers, NullArgumentStartsNothingAndStopOfIdleTimerIsHarmless) {
    fired.clear();
    UT_Timer* t = UT_CreateTimer();
    testing::internal::CaptureStdout();
    UT_StartTimer(t, 0, record, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Timer Data passed is NULL");
    UT_StopTimer(t);
    g_now += 2;
    EXPECT_EQ(vapi::timer_check(), 0);
    UT_DeleteTimer(t);
}

struct Restarting {
    UT_Timer* timer;
    int count = 0;
};
void restart_self(void* arg) {
    auto* r = static_cast<Restarting*>(arg);
    if (++r->count < 4) UT_StartTimer(r->timer, 1, restart_self, r);
}

TEST_F(SteppedTimers, CallbackRestartingItsOwnTimerFiresEverySecond) {
    Restarting r{UT_CreateTimer()};
    UT_StartTimer(r.timer, 1, restart_self, &r);
    for (int s = 1; s <= 6; ++s) {
        g_now += 1;
        vapi::timer_check();
        EXPECT_EQ(r.count, s < 4 ? s : 4) << "second " << s;
    }
    UT_DeleteTimer(r.timer);
}

struct Blocking {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
};
void block_until_released(void* arg) {
    auto* b = static_cast<Blocking*>(arg);
    b->entered = true;
    while (!b->release) std::this_thread::yield();
    b->finished = true;
}

TEST(TimerThread, DeleteWaitsOutARunningCallbackAndShutdownJoins) {
    ASSERT_EQ(UT_TimerInit(), 0);
    Blocking b;
    UT_Timer* t = UT_CreateTimer();
    UT_StartTimer(t, 0, block_until_released, &b);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!b.entered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(b.entered);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        b.release = true;
    });
    UT_DeleteTimer(t);
    EXPECT_TRUE(b.finished);  // the record was not freed under the running callback
    releaser.join();
    UT_TimerShutDown();
}

TEST(Semaphores, TimedWaitAndNullSemaphores) {
    sem_t* s = UT_SemInit(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(UT_SemWait(s, 20), -1);
    UT_SemPost(s);
    EXPECT_EQ(UT_SemWait(s, 1500), 0);
    std::thread poster([&] { UT_SemPost(s); });
    EXPECT_EQ(UT_SemWait(s, kUtWaitForever), 0);
    poster.join();
    UT_SemDestroy(s);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UT_SemWait(nullptr, 10), -1);
    EXPECT_EQ(UT_SemPost(nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "UT_SemWait:SSem pointer is NULL\r\nUT_SemPost:SSem pointer is NULL\r\n");
    EXPECT_EQ(UT_MutexLock(nullptr), -1);
    EXPECT_EQ(UT_ThreadJoin(nullptr), -1);
}

}  // namespace

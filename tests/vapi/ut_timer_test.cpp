/*
 * Tests the timer service on a stepped clock and on its own thread, then the semaphore, mutex and
 * thread wrappers. In the SteppedTimers cases time moves only through step_seconds, and the tests
 * call vapi::timer_check themselves; its result is the number of timers fired. The TimerThread
 * case starts the real service and holds a callback open to show that a delete waits for it.
 */
#include "vapi/ut_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/mono_clock.h"
#include "vapi/ut_os.h"

namespace {

// The LL factor makes the product 64-bit; as a 32-bit int it would overflow from 2,148 s on.
void step_seconds(int s) { platform::advance_mono_clock_us(s * 1'000'000LL); }

// The service on the board's monotonic clock, stepped by the test and checked by it.
class SteppedTimers : public ::testing::Test {
protected:
    void SetUp() override {
        platform::use_manual_mono_clock(1000'000'000);
        ASSERT_EQ(vapi::timer_init_without_thread(), 0);
    }
    void TearDown() override {
        // The service stops before the real clock comes back, so it does not see time jump.
        UT_TimerShutDown();
        platform::use_real_mono_clock();
    }
    static void record(void* arg) { fired.push_back(static_cast<const char*>(arg)); }
    // Static because the service calls a plain function pointer with no fixture object. It
    // outlives each case, so the cases that record clear it first.
    static inline std::vector<std::string> fired;
};

TEST_F(SteppedTimers, ExpiryOrderAndResolution) {
    fired.clear();
    UT_Timer* zero = UT_CreateTimer();
    UT_Timer* a = UT_CreateTimer();
    UT_Timer* b = UT_CreateTimer();
    UT_Timer* three = UT_CreateTimer();
    // Started longest first and 0 s last, so the firing order below cannot simply be the start
    // order.
    UT_StartTimer(three, 3, record, const_cast<char*>("three"));
    UT_StartTimer(a, 2, record, const_cast<char*>("a"));
    UT_StartTimer(b, 2, record, const_cast<char*>("b"));
    UT_StartTimer(zero, 0, record, const_cast<char*>("zero"));
    EXPECT_EQ(vapi::timer_check(), 1);  // 0 s: at the next check
    EXPECT_EQ(fired, (std::vector<std::string>{"zero"}));
    step_seconds(1);
    EXPECT_EQ(vapi::timer_check(), 0);
    step_seconds(1);
    EXPECT_EQ(vapi::timer_check(), 2);  // equal expiries, in list order, in one round
    // b's expiry equalled the list's first key when it started, so it went in front of a.
    EXPECT_EQ(fired, (std::vector<std::string>{"zero", "b", "a"}));
    // Now 7 s after the start and 4 s past the expiry of three: a late check still fires it, and
    // just once.
    step_seconds(5);
    EXPECT_EQ(vapi::timer_check(), 1);  // overdue
    UT_StopTimer(three);                // already fired: nothing changes
    step_seconds(5);
    EXPECT_EQ(vapi::timer_check(), 0);
    for (UT_Timer* t : {zero, a, b, three}) UT_DeleteTimer(t);
}

TEST_F(SteppedTimers, StartingARunningTimerMovesItInsteadOfAddingIt) {
    fired.clear();
    UT_Timer* t = UT_CreateTimer();
    UT_StartTimer(t, 1, record, const_cast<char*>("t"));
    // The second start replaces the 1 s expiry with 3 s. A second list entry would show as a
    // firing at 1 s or in the 10 s after.
    UT_StartTimer(t, 3, record, const_cast<char*>("t"));
    step_seconds(1);
    EXPECT_EQ(vapi::timer_check(), 0);
    step_seconds(2);
    EXPECT_EQ(vapi::timer_check(), 1);
    step_seconds(10);
    EXPECT_EQ(vapi::timer_check(), 0);
    UT_DeleteTimer(t);
}

TEST_F(SteppedTimers, NullArgumentStartsNothingAndStopOfIdleTimerIsHarmless) {
    fired.clear();
    UT_Timer* t = UT_CreateTimer();
    testing::internal::CaptureStdout();
    // With 0 s this timer would be due at the next check, so the later count of 0 shows it was not
    // started.
    UT_StartTimer(t, 0, record, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Timer Data passed is NULL");
    UT_StopTimer(t);
    step_seconds(2);
    EXPECT_EQ(vapi::timer_check(), 0);
    UT_DeleteTimer(t);
}

struct Restarting {
    UT_Timer* timer;
    int count = 0;
};
void restart_self(void* arg) {
    auto* r = static_cast<Restarting*>(arg);
    // The count rises before the comparison, so firings 1 to 3 restart the timer and the fourth
    // leaves it idle.
    if (++r->count < 4) UT_StartTimer(r->timer, 1, restart_self, r);
}

TEST_F(SteppedTimers, CallbackRestartingItsOwnTimerFiresEverySecond) {
    Restarting r{UT_CreateTimer()};
    UT_StartTimer(r.timer, 1, restart_self, &r);
    for (int s = 1; s <= 6; ++s) {
        step_seconds(1);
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
    // Set first, and finished last, so finished being true after the delete proves the callback
    // ran to its end.
    b->entered = true;
    while (!b->release) std::this_thread::yield();
    b->finished = true;
}

TEST(TimerThread, DeleteWaitsOutARunningCallbackAndShutdownJoins) {
    ASSERT_EQ(UT_TimerInit(), 0);
    Blocking b;
    UT_Timer* t = UT_CreateTimer();
    UT_StartTimer(t, 0, block_until_released, &b);
    // The limit turns a callback that does not start into a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!b.entered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(b.entered);
    // Released only once the delete waits for the callback, so the case shows that it waits.
    std::thread releaser([&] {
        // If no delete shows up as waiting within 5 s, the release comes anyway, so the callback
        // can end.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (vapi::timer_deleters_waiting() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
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
    // The count is 0, so this wait times out; the post then leaves one unit for the next wait to
    // take.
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

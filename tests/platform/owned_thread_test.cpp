/*
 * Starts real threads and checks what they see of themselves, how they are told to stop, and what
 * happens when their scheduling is refused. A body reports through atomics or through a Seen,
 * which the test waits on before it compares. Most bodies either end at once or wait for a stop,
 * so a test has to request that stop, or let the destructor do so, before a join can return.
 * Objects a body refers to are declared before its thread, so that they outlive it. One test
 * replaces the process's monotonic clock and puts the real one back.
 */
#include "platform/owned_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/mono_clock.h"
#include "platform/temp_board_root.h"

using platform::OwnedThread;
using platform::ThreadSettings;
using testing_support::TempBoardRoot;

namespace {

constexpr auto kDeadline = std::chrono::seconds(10);

// What the body saw of itself, handed to the test once it is filled in.
struct Seen {
    std::mutex lock;
    std::condition_variable cv;
    bool ready = false;
    std::string name;
    std::size_t stack = 0;
    int policy = -1;
    int priority = -1;

    // Has to run on the thread being observed, since it asks about pthread_self(). The values are
    // gathered in locals first; the fields and ready are then set under one lock, so a waiter that
    // finds ready true sees them complete. If the attributes can't be read, stack stays 0.
    void fill() {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        pthread_attr_t attr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
        }
        sched_param p{};
        int pol = -1;
        pthread_getschedparam(pthread_self(), &pol, &p);
        std::lock_guard l(lock);
        name = buf;
        stack = size;
        policy = pol;
        priority = p.sched_priority;
        ready = true;
        cv.notify_all();
    }
    bool wait() {
        std::unique_lock l(lock);
        // The predicate covers a fill() that came before the wait as well as spurious wake-ups.
        // After the deadline the result is false, so the test fails instead of hanging.
        return cv.wait_for(l, kDeadline, [&] { return ready; });
    }
};

TEST(OwnedThread, NameAndStackAreThoseAsked) {
    struct Case { const char* name; std::size_t stack; const char* host_name; };
    const Case kCases[] = {
        {"short", 64 * 1024, "short"},
        {"_SpBackupFtpClientThread", 512 * 1024, "_SpBackupFtpCli"},  // the host keeps 15
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        OwnedThread t;
        ASSERT_EQ(t.start({.name = c.name, .stack = c.stack}, [&] {
            seen.fill();
            // The hour keeps the thread alive while its name is read from outside; the stop
            // request ends it early.
            t.wait_for_stop_us(3600LL * 1000000);
        }), 0);
        ASSERT_TRUE(seen.wait());
        EXPECT_EQ(seen.name, c.host_name);
        // The owner sees the name too, while the thread runs.
        char buf[32] = {};
        // After release() the test joins through the raw handle itself. The stop request still
        // reaches the body and must come before pthread_join, which would otherwise wait out the
        // hour.
        pthread_t h = t.release();
        pthread_getname_np(h, buf, sizeof buf);
        EXPECT_STREQ(buf, c.host_name);
        // At least what was asked: the host may hand out a larger stack it kept from an ended thread.
        EXPECT_GE(seen.stack, c.stack);
        t.request_stop();
        pthread_join(h, nullptr);
    }
}

TEST(OwnedThread, StopWakesAWaitingBodyAndJoins) {
    std::atomic<int> woken{-1};
    std::atomic<int> wakes{0};
    OwnedThread t;
    // woken tells three outcomes apart: -1 when the body never got this far, 0 when the wait timed
    // out, 1 when a stop ended it.
    ASSERT_EQ(t.start({.name = "waiter"}, [&] { woken = t.wait_for_stop_us(3600LL * 1000000) ? 1 : 0; },
                      [&] { ++wakes; }),
              0);
    // The refused second start must leave the first body waiting, or the stop below would not find
    // it.
    EXPECT_EQ(t.start({.name = "second"}, [] {}), EBUSY);
    t.stop();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_FALSE(t.joinable());
    // A stopped object starts again, with its flag down.
    ASSERT_EQ(t.start({.name = "again"}, [&] { woken = t.stop_requested() ? 1 : 0; }), 0);
    t.join();
    EXPECT_EQ(woken.load(), 0);
}

TEST(OwnedThread, WaitEndsOnTheSteppedClock) {
    platform::use_manual_mono_clock(0);
    std::atomic<int> result{-1};
    std::int64_t stepped_us = 0;
    {
        OwnedThread t;
        // The body may take its starting point after some steps have passed. If it begins at 2 s,
        // it ends at 7 s, so the test checks for at least 5 s, not for exactly 5.
        ASSERT_EQ(t.start({.name = "stepped"}, [&] { result = t.wait_for_stop_us(5000000) ? 1 : 0; }), 0);
        // Steps of a second until the wait ends: not before five of them.
        const auto give_up = std::chrono::steady_clock::now() + kDeadline;
        while (result.load() < 0 && std::chrono::steady_clock::now() < give_up) {
            platform::advance_mono_clock_us(1000000);
            stepped_us += 1000000;
            // Yielding gives the waiting thread a chance to notice the new time before the clock
            // moves again.
            for (int i = 0; i < 100 && result.load() < 0; ++i) sched_yield();
        }
        t.join();
    }
    platform::use_real_mono_clock();
    EXPECT_EQ(result.load(), 0);
    EXPECT_GE(stepped_us, 5000000);
}

TEST(OwnedThread, DestructionStopsAndJoins) {
    std::atomic<bool> ended{false};
    std::atomic<bool> own_flag{false};  // a body that watches a flag of its own
    {
        // This body never looks at the thread's own stop flag, so the destructor can join it only
        // because the wake callback raises own_flag.
        OwnedThread t;
        ASSERT_EQ(t.start({.name = "scoped"},
                          [&] {
                              while (!own_flag.load()) sched_yield();
                              ended = true;
                          },
                          [&] { own_flag = true; }),
                  0);
    }
    EXPECT_TRUE(ended.load());
}

TEST(OwnedThread, RefusedSchedulingIsJournaledOnceAndTheThreadRuns) {
    TempBoardRoot root;
    // Priorities no policy has: refused whatever rights the process holds.
    struct Case { const char* name; int policy; int priority; };
    // On Linux SCHED_OTHER takes priority 0 alone and SCHED_FIFO takes 1 to 99, so 6 and 500 are
    // out of range.
    const Case kCases[] = {
        {"refused_other", SCHED_OTHER, 6},
        {"refused_inherit", platform::kInheritPolicy, 500},
        {"refused_fifo", SCHED_FIFO, 500},
    };
    int creator_policy = -1;
    sched_param creator{};
    // A refused thread is expected to run with its creator's settings, so these are the values to
    // compare with.
    pthread_getschedparam(pthread_self(), &creator_policy, &creator);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The second run repeats the name and settings; the count of 1 below shows that it adds no
        // record.
        for (int run = 0; run < 2; ++run) {
            Seen seen;
            OwnedThread t;
            ASSERT_EQ(t.start({.name = c.name, .policy = c.policy, .priority = c.priority}, [&] { seen.fill(); }), 0);
            ASSERT_TRUE(seen.wait());
            EXPECT_TRUE(t.scheduling_refused());
            EXPECT_EQ(seen.policy, creator_policy);
            EXPECT_EQ(seen.priority, creator.sched_priority);
        }
        EXPECT_EQ(root.journal_matching({"\"event\":\"thread_sched_inherited\"",
                                         std::string("\"thread\":\"") + c.name + "\""})
                      .size(),
                  1u);
    }
}

TEST(OwnedThread, GrantedSchedulingIsApplied) {
    TempBoardRoot root;
    // The default policy's own priority is granted everywhere, and nothing is journaled.
    const int top = sched_get_priority_max(SCHED_OTHER);
    Seen seen;
    OwnedThread t;
    ASSERT_EQ(t.start({.name = "granted", .policy = SCHED_OTHER, .priority = top}, [&] { seen.fill(); }), 0);
    ASSERT_TRUE(seen.wait());
    t.join();
    EXPECT_FALSE(t.scheduling_refused());
    EXPECT_EQ(seen.policy, SCHED_OTHER);
    EXPECT_TRUE(root.journal_matching({"thread_sched_inherited", "\"granted\""}).empty());
}

TEST(OwnedThread, LibraryCallsGetAJoinableThread) {
    // Static, so the lambda can count without a capture and still convert to a plain function
    // pointer.
    static std::atomic<int> ran{0};
    pthread_t id{};
    ASSERT_EQ(platform::start_joinable_thread(&id, {.name = "joinable"},
                                              [](void*) -> void* {
                                                  ++ran;
                                                  return nullptr;
                                              },
                                              nullptr),
              0);
    EXPECT_EQ(pthread_join(id, nullptr), 0);
    EXPECT_EQ(ran.load(), 1);
    // A stack the host refuses is reported, and nothing runs.
    EXPECT_EQ(platform::start_joinable_thread(&id, {.name = "tiny", .stack = 1}, [](void*) -> void* { return nullptr; },
                                              nullptr),
              EINVAL);
}

}  // namespace

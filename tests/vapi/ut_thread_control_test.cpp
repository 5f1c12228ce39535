#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vapi/ut_os.h"

namespace {

using namespace std::chrono_literals;

bool wait_for(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!flag.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return flag.load();
}

TEST(ThreadControl, NullHandlesGiveMinusOne) {
    EXPECT_EQ(UT_ThreadDetach(nullptr), -1);
    EXPECT_EQ(UT_ThreadCancel(nullptr), -1);
    EXPECT_EQ(UT_ThreadJoin(nullptr), -1);
}

// A thread that never ends by itself: only a cancellation at its test point takes it out,
// unwinding its frame on the way.
struct Spinner {
    std::atomic<bool> started{false};
    std::atomic<bool> unwound{false};
    static void* run(void* arg) {
        auto* self = static_cast<Spinner*>(arg);
        struct OnUnwind {
            Spinner* s;
            ~OnUnwind() { s->unwound = true; }
        } guard{self};
        self->started = true;
        for (;;) UT_ThreadTestCancel();
    }
};

TEST(ThreadControl, CancelTakesEffectAtTheTestPointAndTheThreadJoins) {
    Spinner s;
    pthread_t* t = UT_ThreadCreate(Spinner::run, &s);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(wait_for(s.started));
    EXPECT_EQ(UT_ThreadCancel(t), 0);
    EXPECT_EQ(UT_ThreadJoin(t), 0);
    EXPECT_TRUE(s.unwound);
    UT_ThreadFree(t);
}

// A thread held at a gate until the test lets it finish.
struct Gated {
    sem_t* gate = UT_SemInit(0);
    sem_t* done = UT_SemInit(0);
    ~Gated() {
        UT_SemDestroy(gate);
        UT_SemDestroy(done);
    }
    static void* run(void* arg) {
        auto* self = static_cast<Gated*>(arg);
        UT_SemWait(self->gate, kUtWaitForever);
        UT_SemPost(self->done);
        return nullptr;
    }
};

TEST(ThreadControl, DetachGivesTheSystemsResultAndTheThreadRunsOn) {
    Gated g;
    pthread_t* t = UT_ThreadCreate(Gated::run, &g);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(UT_ThreadDetach(t), 0);
    EXPECT_EQ(UT_ThreadDetach(t), EINVAL);  // no longer joinable
    UT_SemPost(g.gate);
    EXPECT_EQ(UT_SemWait(g.done, 5000), 0);
    UT_ThreadFree(t);
}

}  // namespace

// Whether this host gives the process real-time scheduling: the cases and benchmarks that
// expect SCHED_FIFO check what they see against it.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <thread>

namespace testing_support {

// Asked of a thread made for the question, so that the caller's own scheduling stays as it is.
inline bool realtime_granted() {
    bool granted = false;
    std::thread([&] {
        sched_param p{};
        p.sched_priority = 1;
        granted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    }).join();
    return granted;
}

}  // namespace testing_support

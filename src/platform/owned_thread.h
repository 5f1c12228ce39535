// One thread of the board with its owner: the thread, how it was started (host name, stack,
// scheduling), its stop flag with the wake that makes the body see it, and the join. Every
// thread of the board is started through it; the library's own thread calls hand the started
// thread on to a caller that joins it itself (release()).
//
// Scheduling: a thread asks for a policy and a priority, or keeps its creator's. Where the
// host refuses the request (no right to real-time scheduling, or a priority the policy does
// not have), the thread runs with its creator's scheduling all the same, and the refusal is
// journaled as "thread_sched_inherited", once per name, policy and priority.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace platform {

// The policy of the creating thread, with the priority given.
inline constexpr int kInheritPolicy = -1;
// No scheduling request at all: policy and priority of the creating thread.
inline constexpr int kInheritPriority = -1;
// The host keeps 15 characters of a thread's name.
inline constexpr std::size_t kHostThreadNameMax = 15;

struct ThreadSettings {
    std::string name;            // the host's name for the thread (cut to 15 characters; empty: the creator's)
    std::size_t stack = 0;       // bytes (four times that in a sanitizer build); 0: the host's default
    int policy = kInheritPolicy;  // SCHED_OTHER, SCHED_FIFO, SCHED_RR, or the creator's
    int priority = kInheritPriority;
};

class OwnedThread {
public:
    OwnedThread() = default;
    // Stops and joins a thread still running.
    ~OwnedThread();
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;

    // Starts body on a new thread: 0, or the creation's error number (EBUSY while a thread
    // started before is not yet joined). wake is called by request_stop() after the flag is
    // raised, for a body that waits on something else (a socket, a queue, a flag of its own).
    int start(const ThreadSettings& settings, std::function<void()> body, std::function<void()> wake = {});

    // Raises the stop flag, wakes wait_for_stop() and calls the wake.
    void request_stop();
    bool stop_requested() const;
    // For the body: waits up to us on the board's monotonic clock unless the stop flag is
    // raised first; true when it is raised.
    bool wait_for_stop_us(std::int64_t us);
    // Waits for the thread's end (nothing when none runs, or when called from the thread
    // itself, whose owner joins it later).
    void join();
    void stop() {
        request_stop();
        join();
    }

    bool joinable() const;
    bool is_current() const;  // called on this thread
    pthread_t native_handle() const;
    // The thread was started with its creator's scheduling because the host refused its request.
    bool scheduling_refused() const;
    // Hands the joinable thread to a caller that joins it with pthread_join; the object
    // no longer owns it.
    pthread_t release();

private:
    mutable std::mutex lock_;
    std::condition_variable stop_cv_;
    bool stop_ = false;              // guarded by lock_
    std::function<void()> wake_;     // set by start() before the thread runs
    pthread_t thread_{};             // guarded by lock_
    bool joinable_ = false;          // guarded by lock_
    bool scheduling_refused_ = false;  // guarded by lock_
    std::mutex join_lock_;           // one joiner at a time
};

// The thread calls of the library layers: fn(arg) on an owned thread released to the caller,
// its handle in *id, to be joined with pthread_join; 0, or the error number. An empty name
// leaves the thread the creator's name.
int start_joinable_thread(pthread_t* id, const ThreadSettings& settings, void* (*fn)(void*), void* arg);

}  // namespace platform

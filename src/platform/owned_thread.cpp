/*
 * Starts one pthread per object and ends it in order: a flag is raised, a wake reaches a body that
 * waits elsewhere, and the thread is joined. start() passes a heap-allocated Start to run(), which
 * frees it and calls the body on the new thread; create() does the pthread work and falls back to
 * inherited scheduling. lock_ guards the state that owner and thread share, while join_lock_ lets
 * one caller at a time wait in pthread_join. Where both are needed, join_lock_ is taken first.
 */
#include "platform/owned_thread.h"

#include <errno.h>
#include <sched.h>

#include <memory>
#include <set>
#include <tuple>

#include "platform/journal.h"
#include "platform/mono_clock.h"

namespace platform {

namespace {

// The sanitizers' instrumented frames take several times the stack of the board's build: a
// thread there gets room for that, so that the stacks the board gives its threads still hold.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackFactor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kStackFactor = 4;
#else
constexpr std::size_t kStackFactor = 1;
#endif
#else
constexpr std::size_t kStackFactor = 1;
#endif

struct Start {
    std::string name;
    std::function<void()> body;
};

void* run(void* p) {
    std::unique_ptr<Start> start(static_cast<Start*>(p));
    if (!start->name.empty()) {
        // Named before the body runs, so that the name is visible from its first step.
        const std::string host = start->name.substr(0, kHostThreadNameMax);
        // glibc rejects a longer name with ERANGE instead of cutting it, so without the substr
        // above the thread would keep its creator's name.
        pthread_setname_np(pthread_self(), host.c_str());
    }
    std::function<void()> body = std::move(start->body);
    start.reset();
    body();
    return nullptr;
}

void journal_refusal_once(const ThreadSettings& settings, int policy, int error) {
    static std::mutex lock;
    static std::set<std::tuple<std::string, int, int>> journaled;  // guarded by lock
    {
        std::lock_guard l(lock);
        if (!journaled.insert({settings.name, policy, settings.priority}).second) return;
    }
    journal("thread_sched_inherited",
            {{"thread", settings.name}, {"policy", policy}, {"priority", settings.priority}, {"error", error}});
}

// sched_get_priority_min and max return -1 for an unknown policy, which fails the test. On Linux
// SCHED_FIFO has 1 to 99, so 0 and 100 are both rejected.
bool priority_fits(int policy, int priority) {
    const int lo = sched_get_priority_min(policy);
    const int hi = sched_get_priority_max(policy);
    return lo >= 0 && hi >= 0 && priority >= lo && priority <= hi;
}

// Creates the thread as its settings ask, or with the creator's scheduling where the host refuses
// the request (*refused then set); 0, or the error number.
int create(pthread_t* id, const ThreadSettings& settings, void* (*fn)(void*), void* arg, bool* refused) {
    *refused = false;
    pthread_attr_t attr;
    if (const int rc = pthread_attr_init(&attr); rc != 0) return rc;
    int rc = settings.stack != 0 ? pthread_attr_setstacksize(&attr, settings.stack * kStackFactor) : 0;
    if (rc != 0) {
        pthread_attr_destroy(&attr);
        return rc;
    }
    pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
    if (settings.priority != kInheritPriority) {
        int policy = settings.policy;
        if (policy == kInheritPolicy) {
            sched_param own{};
            if (pthread_getschedparam(pthread_self(), &policy, &own) != 0) policy = SCHED_OTHER;
        }
        if (!priority_fits(policy, settings.priority)) {
            // A priority the policy does not have (SCHED_OTHER has only 0): the host would refuse it.
            *refused = true;
            journal_refusal_once(settings, policy, EINVAL);
        } else {
            sched_param p{};
            p.sched_priority = settings.priority;
            pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
            pthread_attr_setschedpolicy(&attr, policy);
            pthread_attr_setschedparam(&attr, &p);
            rc = pthread_create(id, &attr, fn, arg);
            // Success and errors other than EPERM are final; EPERM alone leads on to the second
            // pthread_create below.
            if (rc != EPERM) {
                pthread_attr_destroy(&attr);
                return rc;
            }
            // The host refuses this process real-time scheduling: the thread takes ours.
            *refused = true;
            journal_refusal_once(settings, policy, rc);
            // Inheriting again makes pthread_create ignore the policy and priority already stored
            // in attr.
            pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
        }
    }
    rc = pthread_create(id, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

}  // namespace

OwnedThread::~OwnedThread() { stop(); }

// lock_ is held across the creation, so a body that calls stop_requested() or is_current() at once
// waits until thread_ and joinable_ are set. Clearing stop_ means that a stop requested before
// start() has no effect on the new thread.
int OwnedThread::start(const ThreadSettings& settings, std::function<void()> body, std::function<void()> wake) {
    std::lock_guard l(lock_);
    if (joinable_) return EBUSY;
    stop_ = false;
    wake_ = std::move(wake);
    auto* s = new Start{settings.name, std::move(body)};
    bool refused = false;
    const int rc = create(&thread_, settings, run, s, &refused);
    if (rc != 0) {
        // No thread was created, so run() will not free the block.
        delete s;
        wake_ = {};
        return rc;
    }
    joinable_ = true;
    scheduling_refused_ = refused;
    return 0;
}

void OwnedThread::request_stop() {
    std::function<void()> wake;
    {
        std::lock_guard l(lock_);
        stop_ = true;
        // Copied so that it is called without lock_: a wake that calls stop_requested() would
        // otherwise deadlock on the non-recursive mutex.
        wake = wake_;
    }
    stop_cv_.notify_all();
    if (wake) wake();
}

bool OwnedThread::stop_requested() const {
    std::lock_guard l(lock_);
    return stop_;
}

bool OwnedThread::wait_for_stop_us(std::int64_t us) {
    // The deadline is fixed once, so spurious wake-ups and slices do not lengthen the wait. stop_
    // is tested before the time, so a raised flag gives true even when us is 0.
    const std::int64_t end = mono_now_us() + us;
    std::unique_lock l(lock_);
    for (;;) {
        if (stop_) return true;
        const std::int64_t slice = mono_wait_slice_us(end - mono_now_us());
        if (slice <= 0) return false;
        stop_cv_.wait_for(l, std::chrono::microseconds(slice));
    }
}

void OwnedThread::join() {
    std::lock_guard j(join_lock_);
    pthread_t t;
    {
        std::lock_guard l(lock_);
        if (!joinable_ || pthread_equal(thread_, pthread_self())) return;
        // Copied so that lock_ is free during pthread_join; the body needs it to see stop_ and
        // finish. A second joiner waits on join_lock_, then finds joinable_ false and returns.
        t = thread_;
    }
    pthread_join(t, nullptr);
    std::lock_guard l(lock_);
    joinable_ = false;
    wake_ = {};
}

bool OwnedThread::joinable() const {
    std::lock_guard l(lock_);
    return joinable_;
}

bool OwnedThread::is_current() const {
    std::lock_guard l(lock_);
    return joinable_ && pthread_equal(thread_, pthread_self());
}

pthread_t OwnedThread::native_handle() const {
    std::lock_guard l(lock_);
    return thread_;
}

bool OwnedThread::scheduling_refused() const {
    std::lock_guard l(lock_);
    return scheduling_refused_;
}

// With joinable_ false, the destructor's join() returns at once and the thread runs on.
pthread_t OwnedThread::release() {
    std::lock_guard l(lock_);
    joinable_ = false;
    wake_ = {};
    return thread_;
}

int start_joinable_thread(pthread_t* id, const ThreadSettings& settings, void* (*fn)(void*), void* arg) {
    OwnedThread t;
    // The lambda copies fn and arg and does not refer to t, which is destroyed when this function
    // returns.
    const int rc = t.start(settings, [fn, arg] { fn(arg); });
    if (rc == 0) *id = t.release();
    return rc;
}

}  // namespace platform

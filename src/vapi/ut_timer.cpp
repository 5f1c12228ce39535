/*
 * Keeps armed timers in one sorted list and fires the due ones from a thread that checks about
 * once a second, or from timer_check when the service was started without a thread. The list
 * changes under pstTimerMutex_g, which fire_due_locked releases around each callback, so a
 * callback can itself start, stop or delete timers. g_running and the condition variable let
 * UT_DeleteTimer hold back the free until a callback has returned. Before UT_TimerInit there is no
 * mutex, and UT_StartTimer does nothing.
 */
#include "vapi/ut_timer.h"

#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "platform/mono_clock.h"
#include "vapi/ut_containers.h"
#include "vapi/ut_log.h"
#include "vapi/ut_os.h"

using vapi::kModUtil;

namespace {

// Whole seconds of the board's monotonic clock, which tests step.
std::uint64_t monotonic_seconds() { return static_cast<std::uint64_t>(platform::mono_now_us() / 1000000); }

// The longest sleep between two checks, so a timer can fire up to about a second late.
constexpr std::int64_t kTimerRoundUs = 1000000;

// All guarded by pstTimerMutex_g, except the handle and the stop flag's own atomicity.
std::uint64_t ulBaseTime_g = 0;
UT_LinkList* pstTimerLinklist_g = nullptr;
pthread_mutex_t* pstTimerMutex_g = nullptr;
pthread_t* pstThread_g = nullptr;
pthread_cond_t g_timer_cond;  // wakes the thread on stop; wakes deleters after a callback
bool g_stop = false;
// Only compared, never dereferenced, since the callback may already have freed the record.
UT_Timer* g_running = nullptr;  // the timer whose callback runs now
pthread_t g_running_on{};        // and the thread running it
int g_deleters_waiting = 0;      // deleters waiting for that callback to return

// With the base at 1000 s and the clock at 1012 s this gives 12, the scale on which expiries are
// kept.
std::uint32_t now_since_base() { return static_cast<std::uint32_t>(monotonic_seconds() - ulBaseTime_g); }

// Called and left with the mutex held, but not held throughout. Each pass reads the clock and the
// list head afresh, because the callback before it may have changed the list.
int fire_due_locked() {
    int fired = 0;
    for (;;) {
        const int due = UT_compare_first_entry(pstTimerLinklist_g, now_since_base());
        if (due != 0 && due != 1) return fired;
        auto* timer = static_cast<UT_Timer*>(UT_delete_node_beg(pstTimerLinklist_g));
        if (timer == nullptr) return fired;
        // Copied while the mutex is held: once it is released, the record may be re-armed or freed
        // by its own callback.
        void (*cb)(void*) = timer->callback;
        void* arg = timer->arg;
        g_running = timer;
        g_running_on = pthread_self();
        pthread_mutex_unlock(pstTimerMutex_g);
        if (cb) cb(arg);
        pthread_mutex_lock(pstTimerMutex_g);
        g_running = nullptr;
        // A broadcast, as the timer thread and several deleters can share this condition; a single
        // signal might wake the wrong one.
        pthread_cond_broadcast(&g_timer_cond);
        ++fired;
    }
}

void* UT_TimerThread(void*) {
    pthread_mutex_lock(pstTimerMutex_g);
    while (!g_stop) {
        // Output can block, so the flush runs without the mutex and does not hold up callers that
        // start or stop timers.
        pthread_mutex_unlock(pstTimerMutex_g);
        std::fflush(stdout);
        pthread_mutex_lock(pstTimerMutex_g);
        fire_due_locked();
        // The mutex was free during callbacks, so a stop and its broadcast may have come by then;
        // without this test the thread would sleep another round first.
        if (g_stop) break;
        // A round of a second; on a stepped clock, a slice, so that a step is seen at once.
        const timespec deadline = platform::system_mono_deadline_after_us(platform::mono_wait_slice_us(kTimerRoundUs));
        pthread_cond_timedwait(&g_timer_cond, pstTimerMutex_g, &deadline);
    }
    pthread_mutex_unlock(pstTimerMutex_g);
    return nullptr;
}

int init_service(bool with_thread) {
    // The list pointer marks a running service, so a second start changes nothing and reports
    // success.
    if (pstTimerLinklist_g != nullptr) return 0;
    pstTimerLinklist_g = UT_create_linklist();
    if (pstTimerLinklist_g == nullptr) {
        UT_ErrorLog(kModUtil, "Unable to initialize linklist for timer");
        return -1;
    }
    pstTimerMutex_g = UT_MutexInit();
    if (pstTimerMutex_g == nullptr) {
        // Cleared again, or the next start would take the service for running.
        UT_delete_linklist(pstTimerLinklist_g);
        pstTimerLinklist_g = nullptr;
        return -1;
    }
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    // The deadlines are monotonic. Measured against the default wall clock they would normally lie
    // far in the past, and each wait would return at once.
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&g_timer_cond, &ca);
    pthread_condattr_destroy(&ca);
    g_stop = false;
    ulBaseTime_g = monotonic_seconds();
    if (with_thread) pstThread_g = UT_ThreadCreate(UT_TimerThread, nullptr, "UT_TimerThread");  // failure not reported
    return 0;
}

}  // namespace

int UT_Init() { return UT_OSWInit(); }
int UT_Close() { return UT_OSWClose(); }

int UT_OSWInit() {
    if (UT_TimerInit() != 0) return -1;
    return UT_InitLog();
}

int UT_OSWClose() {
    UT_TimerShutDown();
    return UT_CloseLog();
}

int UT_TimerInit() { return init_service(true); }

// Does nothing when the service is not running. A callback in progress is waited for by the join,
// so this must not be called from a callback on the timer thread.
void UT_TimerShutDown() {
    if (pstTimerLinklist_g == nullptr || pstTimerMutex_g == nullptr) return;
    pthread_mutex_lock(pstTimerMutex_g);
    g_stop = true;
    pthread_cond_broadcast(&g_timer_cond);
    // Released before the join, since the thread needs the mutex to leave its wait.
    pthread_mutex_unlock(pstTimerMutex_g);
    if (pstThread_g != nullptr) {
        UT_ThreadJoin(pstThread_g);
        UT_ThreadFree(pstThread_g);
        pstThread_g = nullptr;
    }
    // The timer records stay with their owners, who delete them; only the entries go.
    pthread_mutex_lock(pstTimerMutex_g);
    UT_delete_linklist(pstTimerLinklist_g);
    pstTimerLinklist_g = nullptr;
    pthread_mutex_unlock(pstTimerMutex_g);
    pthread_cond_destroy(&g_timer_cond);
    UT_MutexDestroy(pstTimerMutex_g);
    UT_MutexFree(pstTimerMutex_g);
    pstTimerMutex_g = nullptr;
}

// Allocated with calloc because UT_DeleteTimer releases the record with free.
UT_Timer* UT_CreateTimer() {
    auto* t = static_cast<UT_Timer*>(std::calloc(1, sizeof(UT_Timer)));
    if (t == nullptr) UT_ErrorLog(kModUtil, "Timer_create:No Memory Avilable");
    return t;
}

// A null arg is refused, so a callback that needs no data must still be given some non-null
// pointer.
void UT_StartTimer(UT_Timer* timer, std::uint32_t seconds, void (*callback)(void*), void* arg) {
    if (timer == nullptr || arg == nullptr) {
        UT_ErrorLog(kModUtil, "Timer Data passed is NULL");
        return;
    }
    if (pstTimerMutex_g == nullptr || UT_MutexLock(pstTimerMutex_g) != 0) return;
    UT_delete_node(pstTimerLinklist_g, timer);
    timer->callback = callback;
    timer->arg = arg;
    // Started at second 12 for 5 seconds, a timer expires at 17. The thread is not woken; its next
    // round sees the new entry.
    timer->expiry = now_since_base() + seconds;
    if (UT_add_node_sorted_timer(pstTimerLinklist_g, timer, timer->expiry) == -1)
        UT_ErrorLog(kModUtil, "UT_StartTimer: Error While starting Timer\r\n");
    UT_MutexUnLock(pstTimerMutex_g);
}

// Does not wait: a callback already taken out to fire may still be running on return.
// UT_DeleteTimer is the call that waits.
void UT_StopTimer(UT_Timer* timer) {
    if (timer == nullptr) return;
    vapi::trace(kModUtil, 1, "UT_StopTimer: ENTRY\r\n");
    if (pstTimerMutex_g != nullptr && UT_MutexLock(pstTimerMutex_g) == 0) {
        UT_delete_node(pstTimerLinklist_g, timer);
        UT_MutexUnLock(pstTimerMutex_g);
    }
    vapi::trace(kModUtil, 1, "UT_StopTimer: EXIT\r\n");
}

bool UT_TimerPending(UT_Timer* timer) {
    if (timer == nullptr || pstTimerMutex_g == nullptr || UT_MutexLock(pstTimerMutex_g) != 0) return false;
    bool found = false;
    for (UT_LinkNode* n = pstTimerLinklist_g ? pstTimerLinklist_g->first : nullptr; n != nullptr; n = n->next) {
        if (n->entry == timer) {
            found = true;
            break;
        }
    }
    UT_MutexUnLock(pstTimerMutex_g);
    return found;
}

void UT_DeleteTimer(UT_Timer* timer) {
    if (timer == nullptr) return;
    if (pstTimerMutex_g != nullptr && UT_MutexLock(pstTimerMutex_g) == 0) {
        // Taken out first, so that no new callback can start for this timer during the wait below.
        UT_delete_node(pstTimerLinklist_g, timer);
        // A callback may delete its own timer; anyone else waits until it has returned.
        ++g_deleters_waiting;
        // The wait releases the mutex, which the firing thread needs to clear g_running. A caller
        // must not hold a lock that the callback wants, or neither gets on.
        while (g_running == timer && !pthread_equal(g_running_on, pthread_self()))
            pthread_cond_wait(&g_timer_cond, pstTimerMutex_g);
        --g_deleters_waiting;
        UT_MutexUnLock(pstTimerMutex_g);
    }
    std::free(timer);
}

namespace vapi {

int timer_init_without_thread() { return init_service(false); }

// A deleter raises the count under the mutex and lets go of it only by waiting or when done, so a
// non-zero result means it is really blocked in the wait.
int timer_deleters_waiting() {
    if (pstTimerMutex_g == nullptr) return 0;
    pthread_mutex_lock(pstTimerMutex_g);
    const int n = g_deleters_waiting;
    pthread_mutex_unlock(pstTimerMutex_g);
    return n;
}

// Callbacks run on the calling thread, which therefore counts as the one allowed to delete its own
// timer.
int timer_check() {
    if (pstTimerMutex_g == nullptr) return 0;
    pthread_mutex_lock(pstTimerMutex_g);
    const int fired = fire_due_locked();
    pthread_mutex_unlock(pstTimerMutex_g);
    return fired;
}

}  // namespace vapi

/*
 * Puts pthreads and POSIX semaphores behind heap-allocated handles, next to the board's time of
 * day and two byte-order helpers. A create call that runs out of memory returns null and leaves
 * nothing allocated. Threads and mutexes end in two calls, join or destroy first and the matching
 * free after it, while UT_SemDestroy does both at once. Wait, post, lock and join answer a null
 * handle with -1.
 */
#include "vapi/ut_os.h"

#include <errno.h>
#include <time.h>

#include <bit>
#include <new>

#include "platform/board_clock.h"
#include "platform/mono_clock.h"
#include "platform/owned_thread.h"
#include "vapi/ut_log.h"

pthread_t* UT_ThreadCreate(void* (*fn)(void*), void* arg, const char* name) {
    auto* handle = new (std::nothrow) pthread_t{};
    if (handle == nullptr) return nullptr;
    // The start call fills in the handle, so its storage has to exist first; on failure it is
    // deleted, and a non-null result means a started thread.
    const int rc = platform::start_joinable_thread(handle, {.name = name != nullptr ? name : ""}, fn, arg);
    if (rc != 0) {
        delete handle;
        return nullptr;
    }
    return handle;
}

int UT_ThreadJoin(pthread_t* thread) {
    if (thread == nullptr) return -1;
    return pthread_join(*thread, nullptr);
}

void UT_ThreadFree(pthread_t* thread) { delete thread; }

sem_t* UT_SemInit(unsigned value) {
    auto* sem = new (std::nothrow) sem_t;
    if (sem == nullptr) return nullptr;
    if (sem_init(sem, 0, value) != 0) {
        delete sem;
        return nullptr;
    }
    return sem;
}

int UT_SemWait(sem_t* sem, int timeout_ms) {
    if (sem == nullptr) {
        UT_ErrorLog(vapi::kModUtil, "UT_SemWait:SSem pointer is NULL\r\n");
        return -1;
    }
    if (timeout_ms == kUtWaitForever) {
        int rc;
        while ((rc = sem_wait(sem)) != 0 && errno == EINTR) {
        }
        return rc;
    }
    // Measured on the board's monotonic clock, which a test may step: the wait reads it again
    // after each slice the clock allows.
    const std::int64_t end = platform::mono_now_us() + static_cast<std::int64_t>(static_cast<unsigned>(timeout_ms)) * 1000;
    for (;;) {
        const std::int64_t slice = platform::mono_wait_slice_us(end - platform::mono_now_us());
        // Time is up: one last try without blocking, so a post that arrived just before the
        // deadline still counts.
        if (slice <= 0) return sem_trywait(sem) == 0 ? 0 : -1;
        const timespec deadline = platform::system_mono_deadline_after_us(slice);
        if (sem_clockwait(sem, CLOCK_MONOTONIC, &deadline) == 0) return 0;
        // ETIMEDOUT ends only this slice, not the whole wait, so the loop measures the remaining
        // time again.
        if (errno != EINTR && errno != ETIMEDOUT) return -1;
    }
}

int UT_SemPost(sem_t* sem) {
    if (sem == nullptr) {
        UT_ErrorLog(vapi::kModUtil, "UT_SemPost:SSem pointer is NULL\r\n");
        return -1;
    }
    return sem_post(sem);
}

// Null counts as success here, unlike in wait and post. The storage goes even when sem_destroy
// reports an error, so the pointer is dead after the call.
int UT_SemDestroy(sem_t* sem) {
    if (sem == nullptr) return 0;
    const int rc = sem_destroy(sem);
    delete sem;
    return rc;
}

// Default attributes make the mutex non-recursive: a thread that holds it must not lock it again.
pthread_mutex_t* UT_MutexInit() {
    auto* m = new (std::nothrow) pthread_mutex_t;
    if (m == nullptr) return nullptr;
    pthread_mutex_init(m, nullptr);
    return m;
}

void UT_MutexDestroy(pthread_mutex_t* mutex) {
    if (mutex != nullptr) pthread_mutex_destroy(mutex);
}

void UT_MutexFree(pthread_mutex_t* mutex) { delete mutex; }

int UT_MutexLock(pthread_mutex_t* mutex) {
    if (mutex == nullptr) return -1;
    const int rc = pthread_mutex_lock(mutex);
    if (rc != 0) UT_ErrorLog(vapi::kModUtil, "ERROR while locking Mutex\r\n");
    return rc;
}

int UT_MutexUnLock(pthread_mutex_t* mutex) {
    if (mutex == nullptr) return -1;
    return pthread_mutex_unlock(mutex);
}

// Both fields are written whatever the clock call returns; 250000 microseconds become 250000000
// nanoseconds.
int UT_GetTimeOfDay(UT_TimeOfDay* tod) {
    if (tod == nullptr) return -1;
    timeval tv{};
    const int rc = platform::board_gettimeofday(&tv);
    tod->sec = tv.tv_sec;
    tod->nsec = tv.tv_usec * 1000L;
    return rc;
}

int UT_IsLittleEndian() { return std::endian::native == std::endian::little ? 1 : 0; }

// Swaps in place on a big-endian host only, 0x11223344 becoming 0x44332211; on a little-endian
// host the word stays as it is.
void UT_BtoLl(std::uint32_t* word) {
    if constexpr (std::endian::native == std::endian::big) {
        vapi::trace(vapi::kModCore, 1, "VCORE_BigToLittleEndian: Swaping \n");
        if (word) *word = __builtin_bswap32(*word);
    } else {
        (void)word;
    }
}

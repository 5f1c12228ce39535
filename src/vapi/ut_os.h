// The library's thin wrappers over threads, semaphores and mutexes: each object is allocated
// here and handed out by pointer. Threads are stopped by their owner's flag and joined.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

inline constexpr int kUtWaitForever = -2;

struct UT_TimeOfDay {
    long sec;
    long nsec;
};

// A new thread (inherited scheduling) running fn(arg), named name for the host when given;
// its handle, or null.
pthread_t* UT_ThreadCreate(void* (*fn)(void*), void* arg, const char* name = nullptr);
// Waits for the thread's end; the system's result, -1 for a null handle. The caller frees the
// handle afterwards (UT_ThreadFree).
int UT_ThreadJoin(pthread_t* thread);
void UT_ThreadFree(pthread_t* thread);
// The library's own threads end by their owner's flag; these stay for code that cancels.
// Each gives the system's result, -1 for a null handle.
int UT_ThreadDetach(pthread_t* thread);
int UT_ThreadCancel(pthread_t* thread);
// A cancellation point for the calling thread.
void UT_ThreadTestCancel();

sem_t* UT_SemInit(unsigned value);
// kUtWaitForever waits without limit; any other value is a time-out in milliseconds, measured
// on the monotonic clock: 0 taken, -1 time-out or failure.
int UT_SemWait(sem_t* sem, int timeout_ms);
int UT_SemPost(sem_t* sem);
int UT_SemDestroy(sem_t* sem);

pthread_mutex_t* UT_MutexInit();
// Destroys the mutex; its storage stays with the owner (UT_MutexFree).
void UT_MutexDestroy(pthread_mutex_t* mutex);
void UT_MutexFree(pthread_mutex_t* mutex);
int UT_MutexLock(pthread_mutex_t* mutex);
int UT_MutexUnLock(pthread_mutex_t* mutex);

// The board's time of day (the board clock), microseconds given as nanoseconds.
int UT_GetTimeOfDay(UT_TimeOfDay* tod);
int UT_IsLittleEndian();
void UT_BtoLl(std::uint32_t* word);

#include "link/link_threads.h"

#include "sys/boot_env.h"

namespace cslink {

int start_thread(pthread_t* id, std::size_t stack, bool detached, void* (*fn)(void*), void* arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Scheduling stays inherited: an explicit policy with priority 8 is refused for
    // SCHED_OTHER and would make the creation fail.
    pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
    if (stack != 0) pthread_attr_setstacksize(&attr, stack);
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc = pthread_create(id, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

void register_thread_name(const char* name) { setthreadname(name); }

void unregister_thread_name() { delthreadname(0); }

}  // namespace cslink

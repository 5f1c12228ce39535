/*
 * Passes thread creation to the platform's starter, packing name, stack size and priority into its
 * options, and name registration to the thread-name registry.
 */
#include "link/link_threads.h"

#include "sys/boot_env.h"

namespace cslink {

int start_thread(pthread_t* id, const char* name, std::size_t stack, int priority, void* (*fn)(void*), void* arg) {
    return platform::start_joinable_thread(id, {.name = name, .stack = stack, .priority = priority}, fn, arg);
}

void register_thread_name(const char* name) { setthreadname(name); }

void unregister_thread_name() { delthreadname(0); }

}  // namespace cslink

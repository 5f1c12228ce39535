// Threads of the link stack: creation with the stack size the stack asks for and the
// creator's scheduling, and name registration.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace cslink {

// Starts fn(arg) with the given stack size (0: default) and inherited scheduling; detached
// when asked. 0, or an error number.
int start_thread(pthread_t* id, std::size_t stack, bool detached, void* (*fn)(void*), void* arg);

// Registers the calling thread's name with the thread-name registry (and the kernel).
void register_thread_name(const char* name);
// Removes the calling thread's registration.
void unregister_thread_name();

}  // namespace cslink

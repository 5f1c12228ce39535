// Threads of the link stack: creation with the stack size and priority the stack asks for,
// and name registration.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "platform/owned_thread.h"

namespace cslink {

// Starts fn(arg) on a joinable thread named name for the host, with the given stack size
// (0: default) and priority with the creator's policy (kInheritPriority: the creator's
// scheduling; a priority the host refuses leaves it so). 0, or an error number.
// The priority value the receive and transmit threads ask for.
inline constexpr int kLinkThreadPriority = 8;
int start_thread(pthread_t* id, const char* name, std::size_t stack, int priority, void* (*fn)(void*), void* arg);

// Registers the calling thread's name with the thread-name registry (and the kernel).
void register_thread_name(const char* name);
// Removes the calling thread's registration.
void unregister_thread_name();

}  // namespace cslink

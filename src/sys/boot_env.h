// The boot-environment device (boot loader variables and flash sectors) and the Ethernet
// driver's thread-name table, both reached through the platform's simulated devices. Every
// failure is a negative result, numbered in the order of the checks; nothing is logged.
#pragma once

#include <cstdint>

#include "platform/bootenv_record.h"

// Size of a variable's name and value areas, terminator included.
inline constexpr int kBootEnvText = static_cast<int>(platform::bootenv_record::kText);

// The device's descriptor, opened on first use and kept; -1 while it cannot be opened (the
// next call tries again).
int env_getEnvFd();

// index -1: look name up; index >= 0: the index-th variable, its name copied back into name.
// value (and with an index, name) must hold kBootEnvText bytes.
// 0; -1 null argument (or a name too long to look up); -2 device not open; -3 no such variable.
int getbootenv(char* name, char* value, int index);
// 0; -1 null, empty or too-long argument; -2 device not open; -3 the device refused.
int setbootenv(const char* name, const char* value);

// Flash sectors. -1 device not open, -2 request failed.
int getflashsectorsize(std::uint32_t flash_address);
int getflashsectorenv();
int getflashsectordata(std::uint32_t flash_address, std::uint32_t length, void* buffer);
// Bytes written; -1 device not open, or the request's own nonzero result.
int setflashsectordata(std::uint32_t flash_address, std::uint32_t length, const void* buffer);

// Thread names. A thread is known by its kernel thread id. setthreadname also names the
// thread for the host (pthread_setname_np, cut to 15 characters).
// 0; -1 no socket; -2 request failed.
int setthreadname(const char* name);
// thread_id 0: the calling thread.
int delthreadname(std::uint32_t thread_id);
// *id = -(n + 1) asks for entry n; on success *id = its process id, *length = its name length
// and the name is copied (name holds *length bytes going in). -1 null name; -2 no socket;
// -3 no such entry.
int getthreadname(std::int32_t* id, char* name, int* length);
int setrevision(const char* text);
int settimedifference(std::int32_t value);

namespace sys {

// The kernel thread id of the calling thread, as the thread-name table knows it.
std::uint32_t current_thread_id();

}  // namespace sys

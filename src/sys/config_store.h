// The configuration store (module `configparam`): every persistent setting of the board as a
// named text value. One image lives in memory; a commit writes it whole to /home/config1 or
// /home/config2, alternately, so an interrupted write leaves the previous settings readable.
// No initialisation call: the first operation loads the image. Every call is serialised by
// the store's own lock.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes of the store.
inline constexpr int kConfigOk = 0;
inline constexpr int kConfigFull = 1;
inline constexpr int kConfigNotFound = 2;
inline constexpr int kConfigTooLong = 3;
inline constexpr int kConfigBufferTooSmall = 4;

// Size of each configuration file.
inline constexpr std::size_t kConfigFileSize = 8192;
// Longest name or value, in characters.
inline constexpr std::size_t kConfigMaxText = 99;

// Copies the value of `name` with its terminating zero into buf. 0; 2 no such name; 4 the
// value needs more than size - 1 bytes (a value of n characters needs size >= n + 2); the
// buffer is then untouched.
int ConfigGetParam(const char* name, char* buf, std::uint16_t size);
// Sets `name` to `value` in memory; an empty value deletes the name. 0 (also when the value
// was already stored or nothing was there to delete); 1 the image would grow past 8192
// bytes (nothing changes, a replaced value is kept); 3 name or value over 99 characters.
int ConfigSetParam(const char* name, const char* value);
// ConfigSetParam's steps without the store's lock, for a caller that already serialises every
// use of the store (the board has none): the same results and the same first load.
int _ConfigSetParam(const char* name, const char* value);
// Writes the image to the file not loaded last when it changed since the load, then reloads.
// 0; non-zero when the write failed (the image and its changes are kept for a later commit).
// Switches the watchdog pulses off around the work and on afterwards, whatever they were.
int ConfigCommit();
// The name of the n-th entry (from 1). 0; 2 n is 0 or past the last entry; 4 buf too small.
int ConfigGetParamName(int n, char* buf, std::uint16_t size);
// Erases both configuration files and restarts the board.
void ConfigClearAll();
// CRC-16 with the reflected polynomial 0x8408 from the caller's start value, no final XOR
// (CRC-16/KERMIT when started from 0).
std::uint16_t EccCrc16(std::uint16_t crc, const std::uint8_t* data, std::size_t length);
// The store's check of its own invariants: returns when the condition's low byte is nonzero;
// otherwise switches the watchdog pulses on and ends the process with the C library's
// assertion report, naming the line of the failed check. The line is taken at the call, the
// way std::source_location::current() takes it; clang 14, which builds the fuzz targets, has
// no std::source_location, so the builtin both compilers have is used directly.
void ASSERT(int condition, unsigned line = __builtin_LINE());

namespace sys {

// How the store restarts the board after erasing a damaged file. The default is
// platform::restart. A replacement must not return normally (tests throw from it); the
// store's state is then as after a restart: the next call loads the files again.
using ConfigRestartHook = void (*)(const char* cause);
void set_config_restart_hook(ConfigRestartHook hook);  // null restores the default

// Drops the in-memory image unwritten, as a restart of the process would.
void config_store_forget();

}  // namespace sys

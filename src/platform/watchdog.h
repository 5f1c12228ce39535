// The hardware watchdog (board device role 1). Writes are journaled: the first after an
// enable or disable as "watchdog_write", the pulses after it as one "watchdog_pulses" record
// (counts of high and low halves) a second. watchdog_enable() arms
// it, watchdog_disable() parks it; an armed watchdog that sees no low-half pulse (a two-byte
// write whose first byte is 2) for its time-out restarts the board like restart("watchdog").
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

namespace platform {

void watchdog_enable();
void watchdog_disable();
// A write to the watchdog descriptor: {1} is the high half, {2, x} the low half of a pulse.
void watchdog_write(std::span<const std::uint8_t> data);

// The time-outs the simulated watchdog takes (board.conf's watchdog_timeout_ms), and the one
// it takes when board.conf gives none or one outside these.
inline constexpr std::chrono::milliseconds kWatchdogMinTimeout{1};
inline constexpr std::chrono::milliseconds kWatchdogMaxTimeout{std::chrono::hours{1}};
inline constexpr std::chrono::milliseconds kWatchdogDefaultTimeout{10000};

bool watchdog_armed();
std::chrono::milliseconds watchdog_timeout();
// false, the time-out unchanged, for one outside kWatchdogMinTimeout .. kWatchdogMaxTimeout.
bool set_watchdog_timeout(std::chrono::milliseconds t);

// The expiry check the monitor thread runs; exposed so tests can step it with their own time.
// Returns true when the watchdog has expired at 'now' (the monitor then restarts the board).
bool watchdog_expired(std::chrono::steady_clock::time_point now);

// Starts the monitor thread once (the board process calls this at start-up).
void watchdog_start_monitor();
// Stops and joins it (a clean exit of the board process; restart() needs no stop).
void watchdog_stop_monitor();

}  // namespace platform

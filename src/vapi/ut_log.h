// The library's two kinds of messages: traces, gated per module by aucSeverity_g, go to the
// console log (mt_printf); error lines are always written, to standard output (no log file
// is ever opened in this build). Texts over 150 characters are dropped whole.
#pragma once

#include <atomic>
#include <cstdint>

namespace vapi {
// Module numbers: index of aucSeverity_g.
inline constexpr int kModApi = 0;
inline constexpr int kModCore = 1;       // request engine, device manager
inline constexpr int kModTransport = 2;  // GTL and TETH
inline constexpr int kModUtil = 3;
inline constexpr int kModApp = 4;        // the application's code around the library
inline constexpr int kModuleCount = 8;
inline constexpr int kLogMaxText = 150;
inline constexpr std::uint8_t kStartThreshold = 7;
}  // namespace vapi

// Read without a lock by every tracer, written all at once by UT_SetDebugLevel.
extern std::atomic<std::uint8_t> aucSeverity_g[vapi::kModuleCount];

void UT_VxLog(int module, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void UT_ErrorLog(int module, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void UT_SetDebugLevel(int module, int level);
int UT_InitLog();
int UT_CloseLog();

namespace vapi {
// A trace as every caller writes it: only when the module's threshold is at most the level.
void trace(int module, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
}  // namespace vapi

// Free space of the greeting store and the four user-message drives, the reserves that refuse
// recordings, the memory reports to the call server (events 39, 40) and the memory-full LED.
// All sizes are KB (1,024 bytes), in 64-bit arithmetic. Every call measures afresh; any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace vsf {

// Drive codes and their directories.
inline constexpr int kDriveGreetingStore = 1;  // /mnt/nand1/stg
// The four user-message drives, in the order every search of them takes: codes and directories.
inline constexpr int kUserDrives[4] = {21, 22, 31, 32};
inline constexpr const char* kUserDriveDirs[4] = {"/mnt/nand21", "/mnt/nand22", "/mnt/nand31", "/mnt/nand32"};
// The directory of a drive code, null for any other code.
const char* drive_directory(int drive);

inline constexpr std::uint64_t kUserMemoryFullKb = 819200;  // the four drives together
inline constexpr std::uint64_t kGreetingFullKb = 2064;
inline constexpr std::uint64_t kDriveFullKb = 2048;        // one drive (record writer)
inline constexpr std::uint64_t kReportReserveKb = 2032;
inline constexpr std::uint32_t kMaxSysReportMb = 15;
inline constexpr std::uint32_t kMaxUserReportMb = 3200;

// Status bytes of event 40 and event 167.
inline constexpr std::uint8_t kMemStatusFull = 1;
inline constexpr std::uint8_t kMemStatusCannotRecord = 3;

inline constexpr std::uint8_t kEvtMemFull = 40;
inline constexpr std::uint8_t kMsgCurrentMemory = 39;

// Sum of the four user-message drives (0 on the auto-attendant board).
std::uint64_t user_drives_free_kb();

}  // namespace vsf

// 1 while this module holds the memory-full LED on (set from the main and the record thread).
extern std::atomic<std::uint8_t> g_mem_full;

// Free KB of the file system holding a board directory; 0 when it cannot be measured.
std::uint64_t KOLB_DiskFreeSize(const char* path);
// Free KB of a drive code; 0 for any other code.
std::uint64_t drv_free_memory_size(int drive);
// 0 when the drive has more than 2,048 KB free, 1 otherwise (also for an unknown code).
int drv_memory_check(int drive);
// The user-message drive with the most free space (ties keep the earlier of 21, 22, 31, 32);
// 0 when the four together have 819,200 KB or less.
int find_highestfreenand();
// 1 refuses a recording of the type (status set to 1), 0 lets it go ahead.
int memory_check(int channel, std::uint8_t* status, int type);
// Command 33's check: event 40 with the memory-full status. 0.
int mem_full_check(int channel);
// As mem_full_check; returns the status (1 full).
int mem_full_check_after_delete(int channel);
// LED service: the memory-full LED on when user memory is full (voice-mail board).
void flash_mem_full_check();
void memory_led_control(int on);
void turnoff_memfull_led();
// Command 39: the free user megabytes to the call server (message 39).
void check_current_memory(int channel);
void display_current_memory();
// Test aids nothing in the board calls: fill a drive with full.usr, remove it again.
void make_virtual_file(int drive);
void remove_virtual_file(int drive);

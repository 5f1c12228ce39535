/*
 * Measures free space on the greeting store and the user drives, and turns it into drive choices,
 * full reports, the memory LED and console output. The other functions reach a drive through
 * drive_directory and read its space through drv_free_memory_size, so an unknown drive code counts
 * as having no space. The board type decides whether the user drives count at all. g_mem_full is
 * the state shared between the checks and the LED.
 */
#include "vsf/free_space.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "app/app_state.h"
#include "app/board_control.h"
#include "app/zolan_msg.h"
#include "platform/shell.h"
#include "sys/logger.h"
#include "sys/vm_file.h"
#include "vsf/message_store.h"

// Set when the full LED is lit through memory_led_control and cleared by turnoff_memfull_led.
std::atomic<std::uint8_t> g_mem_full{0};

namespace vsf {
namespace {

// Lies above the stop mark, so a filler file that is started has at least 2816 - 2384 = 432 KB to
// take up.
constexpr std::uint64_t kVirtualFileStartKb = 2816;
constexpr std::uint64_t kVirtualFileStopKb = 2384;
constexpr int kVirtualBlock = 1600;

bool voice_mail_board() { return g_oboard_type == 1; }

// (free KB - reserve) / 1,024, truncated towards zero.
long report_mb(std::uint64_t kb, std::uint64_t reserve) {
    // Both values become signed before the subtraction, as an unsigned result would wrap. 1,000 KB
    // with a reserve of 3,000 gives -2000 / 1024 = -1.
    return static_cast<long>((static_cast<long long>(kb) - static_cast<long long>(reserve)) / 1024);
}

}  // namespace

const char* drive_directory(int drive) {
    if (drive == kDriveGreetingStore) return kGreetingDir;
    // The codes and directories are parallel arrays, so their order must match.
    for (std::size_t i = 0; i < std::size(kUserDrives); ++i)
        if (kUserDrives[i] == drive) return kUserDriveDirs[i];
    return nullptr;
}

std::uint64_t user_drives_free_kb() {
    // Boards of another type get 0, which memory_check with a nonzero type reports as full.
    if (!voice_mail_board()) return 0;
    std::uint64_t sum = 0;
    for (int d : kUserDrives) sum += drv_free_memory_size(d);
    return sum;
}

}  // namespace vsf

using namespace vsf;

std::uint64_t KOLB_DiskFreeSize(const char* path) {
    return path == nullptr ? 0 : platform::drive_free_kb(path);
}

std::uint64_t drv_free_memory_size(int drive) {
    const char* dir = drive_directory(drive);
    return dir ? KOLB_DiskFreeSize(dir) : 0;
}

int drv_memory_check(int drive) {
    if (drive_directory(drive) == nullptr) return 1;
    // Free space exactly at the limit already counts as full.
    return drv_free_memory_size(drive) > kDriveFullKb ? 0 : 1;
}

int find_highestfreenand() {
    std::uint64_t best = 0, sum = 0;
    int choice = 0;
    for (int d : kUserDrives) {
        const std::uint64_t kb = drv_free_memory_size(d);
        sum += kb;
        // The strict comparison keeps the earlier drive on a tie: with 500, 900, 900 and 100 KB
        // free, the second drive is chosen.
        if (kb > best) {
            best = kb;
            choice = d;
        }
    }
    // The total decides, not the best drive. 0 means that no drive may be used.
    return sum > kUserMemoryFullKb ? choice : 0;
}

// Returns 1 when full, 0 when there is room. A nonzero type checks the user drives together, type
// 0 the greeting store. For type 0 with room, *status keeps the caller's value.
int memory_check(int, std::uint8_t* status, int type) {
    if (type != 0) {
        if (user_drives_free_kb() > kUserMemoryFullKb) {
            if (status) *status = 0;
            turnoff_memfull_led();
            return 0;
        }
        memory_led_control(1);
        if (status) *status = kMemStatusFull;
        return 1;
    }
    if (drv_free_memory_size(kDriveGreetingStore) > kGreetingFullKb) {
        turnoff_memfull_led();
        return 0;
    }
    if (status) *status = kMemStatusFull;
    return 1;
}

namespace {
int report_mem_full(int channel) {
    std::uint8_t status = 0;
    if (voice_mail_board()) {
        if (user_drives_free_kb() <= kUserMemoryFullKb) {
            status = kMemStatusFull;
            memory_led_control(1);
        }
    } else if (drv_free_memory_size(kDriveGreetingStore) <= kGreetingFullKb) {
        status = kMemStatusFull;
    }
    // Sent in both cases, so the receiver also learns that there is room again.
    send_event_to_pelx(channel, kEvtMemFull, 1, &status);
    return status;
}
}  // namespace

int mem_full_check(int channel) {
    report_mem_full(channel);
    return 0;
}

int mem_full_check_after_delete(int channel) { return report_mem_full(channel); }

void flash_mem_full_check() {
    // Only lights the LED: it sends no event and does not turn the LED off.
    if (voice_mail_board() && user_drives_free_kb() <= kUserMemoryFullKb) memory_led_control(1);
}

void memory_led_control(int on) {
    if (on) {
        g_mem_full = 1;
        WriteLED(kLedMemFull, 1);
    } else {
        WriteLED(kLedMemFull, 0);
    }
}

void turnoff_memfull_led() {
    // Test and clear are one atomic step, so when two threads get here together only one writes
    // the LED. If the flag was not set, the LED is left alone.
    if (g_mem_full.exchange(0) != 1) return;
    WriteLED(kLedMemFull, 0);
}

void check_current_memory(int) {
    // Clamped at 0, because free space below the reserve gives a negative figure.
    const long sys_mb = std::max(0L, report_mb(drv_free_memory_size(kDriveGreetingStore), kReportReserveKb));
    const long usr_mb = voice_mail_board() ? std::max(0L, report_mb(user_drives_free_kb(), kUserMemoryFullKb)) : 0;
    mt_printf("[Check Memory]\r\n");
    mt_printf("SYS Memory %d MB free \r\n", static_cast<int>(sys_mb));
    mt_printf("USR Memory %d MB free \r\n", static_cast<int>(usr_mb));
    const long sys_cap = std::min<long>(sys_mb, kMaxSysReportMb);
    const long usr_cap = std::min<long>(usr_mb, kMaxUserReportMb);
    mt_printf("SYS Memory %d MB free\r\n", static_cast<int>(sys_cap));
    mt_printf("USR Memory %d MB free\r\n\r\n", static_cast<int>(usr_cap));
    // Only the user figure is sent, high byte first: 300 MB goes out as 1, 44.
    const std::uint8_t payload[4] = {1, 2, static_cast<std::uint8_t>(usr_cap >> 8), static_cast<std::uint8_t>(usr_cap)};
    // The call id and the server come from one snapshot, so they belong to the same link state.
    const app::LinkSnapshot s = app::link_snapshot(0);
    send_zolan_msg(s.call_id, kMsgCurrentMemory, sizeof payload, payload, s.server);
}

void display_current_memory() {
    const std::uint64_t stg = drv_free_memory_size(kDriveGreetingStore);
    mt_printf("dsize1  = %dMB free\n", static_cast<int>(report_mb(stg, kReportReserveKb)));
    long long total = static_cast<long long>(stg);
    if (voice_mail_board()) {
        const char* const kFormats[4] = {"dsize21 = %dMB free\r\n", "dsize22 = %dMB free\r\n", "dsize31 = %dMB free\r\n",
                                         "dsize32 = %dMB free\r\n"};
        for (int i = 0; i < 4; ++i) {
            const std::uint64_t kb = drv_free_memory_size(kUserDrives[i]);
            mt_printf(kFormats[i], static_cast<int>(report_mb(kb, kReportReserveKb)));
            total += static_cast<long long>(kb);
        }
        total -= static_cast<long long>(kGreetingFullKb);
    }
    mt_printf("[Memory]\r\n");
    // A remainder under 1 MB shows as 1 rather than 0: 500 KB gives 1, 2500 KB gives 2, and
    // nothing left gives 0.
    const long long shown = total <= 0 ? 0 : total < 1024 ? 1 : total / 1024;
    mt_printf("%d MB free\r\n\r\n", static_cast<int>(shown));
}

namespace {
// The drive's filler file, "full.usr" in its directory; empty for an unknown code.
std::string virtual_file(int drive) {
    const char* dir = drive_directory(drive);
    return dir ? std::string(dir) + "/full.usr" : std::string();
}
}  // namespace

void make_virtual_file(int drive) {
    const std::string path = virtual_file(drive);
    if (path.empty()) return;
    const std::uint64_t kb = drv_free_memory_size(drive);
    if (kb <= kVirtualFileStartKb) {
        mt_printf("drv[%d] : Already Full!!\r\n", drive);
        return;
    }
    const int fd = VmFileOpen(path.c_str(), O_RDWR | O_CREAT);
    if (fd < 0) {
        mt_printf("drv[%d] -> size [%d]\r\n", drive, static_cast<int>(kb));
        return;
    }
    std::uint8_t block[kVirtualBlock];
    // Fills the block with 1 to 10 repeated, so it holds no zero byte.
    for (int i = 0; i < kVirtualBlock; ++i) block[i] = static_cast<std::uint8_t>(i % 10 + 1);
    // Free space is measured again before each block, so other writers on the drive count too. A
    // short write ends the loop, and the file is still closed.
    while (drv_free_memory_size(drive) > kVirtualFileStopKb) {
        if (VmFileWrite(fd, kVirtualBlock, block) != kVirtualBlock) break;
        mt_printf(".");
    }
    VmFileClose(fd);
    mt_printf("\r\nmake file on drv[%d] completed\r\n", drive);
}

void remove_virtual_file(int drive) {
    std::string path;
    if (voice_mail_board()) {
        // A voice-mail board accepts only its user drives here and ignores other codes; another
        // board uses drive 1 whatever was passed.
        if (drive == 21 || drive == 22 || drive == 31 || drive == 32) path = virtual_file(drive);
    } else {
        path = virtual_file(1);
    }
    if (path.empty()) return;
    VmFileRemove(path.c_str());
    mt_printf("%s ->> removed!!\r\n", path.c_str());
}

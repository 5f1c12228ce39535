// The console's memory windows and the "mr" / "mw" commands: the board's register window,
// the DSP's memory window and its read-only SMI window, each mapped once at start-up
// (platform::mem_window_map stands in for /dev/mem), read and written in units of 1, 2 or 4
// bytes.
#pragma once

#include <cstdint>

#include "sys/line/line_editor.h"

namespace mnt {

inline constexpr std::uint32_t kRegWindowPhysical = 0x10000000;
inline constexpr std::uint32_t kRegWindowLength = 0x200000;
// A DSP memory window shorter than this is not used.
inline constexpr std::uint32_t kMspWindowMin = 0x100000;
// "mr -t": bytes dumped and the page length.
inline constexpr std::uint32_t kDumpAllBytes = 0x10000000;
inline constexpr int kDumpAllPage = 32;
// The wait for a key at a page end: polls of 1 ms.
inline constexpr int kPagePolls = 8000;

// Registers "mr" and "mw" in the command table.
void install_memory_commands();

// Maps the windows; 0.
int BULS_Initialize();
// The driver's answer for the DSP memory window (kind 0) or the SMI window (kind 1): 0 and
// the outputs given; -100 no socket; 1 the request failed.
int getmemorymspnotused(std::uint32_t* address, std::uint32_t* length);
int getmemorymspsmi(std::uint32_t* address, std::uint32_t* length);

std::uint32_t buls_getregmemory_pa();
std::uint8_t* buls_getregmemory_va();
std::uint32_t buls_getregmemory_size();
std::uint32_t buls_getmspmemory_pa();
std::uint8_t* buls_getmspmemory_va();
std::uint32_t buls_getmspmemory_size();
int buls_valid_mspmemory();
std::uint32_t buls_getmspsmi_pa();
const std::uint8_t* buls_getmspsmi_va();
std::uint32_t buls_getmspsmi_size();
int buls_valid_mspsmi();

// ---- readers of the words, without side effects ----

// The unit width of "mr"/"mw" and their width forms: 1, 2 or 4; 0 for any other.
int memory_width(const char* word);
// A number word: hexadecimal when hex or when the word holds "0x"/"0X" (its first two
// characters are then skipped), else decimal. Digits are read up to the first other
// character; a value past 32 bits reads as 0xFFFFFFFF, as strtoul does on the board.
std::uint32_t memory_number(const char* word, bool hex);
// The address word of "mr"/"mw": always hexadecimal.
std::uint32_t memory_address(const char* word);

struct DumpRequest {
    int width = 0;            // 0: the width was refused
    std::uint32_t address = 0;  // aligned down to the width
    std::uint32_t units = 0;
    int page_lines = 0;       // 0: no pause
};
// "mr" words (at least two) to what is dumped.
DumpRequest parse_dump(const ParArgs& rec);

// ---- handlers ----
void mnt_MemoryDump_(ParArgs* rec);
void mnt_MemorySet(ParArgs* rec);

// Nothing in the board calls these.
int dmp_getindex(int a, int b);
std::uint8_t dmp_atoi8(char c);
std::uint8_t dmp_atou8(const char* text);
std::uint16_t dmp_atou16(const char* text);
std::uint32_t dmp_atou24(const char* text);
std::uint32_t dmp_atou32(const char* text);

// Unmaps the windows (tests, before a fresh board root).
void buls_release();

}  // namespace mnt

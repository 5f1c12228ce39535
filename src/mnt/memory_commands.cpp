/*
 * Dumps and writes physical memory from the console through windows that BULS_Initialize maps; the
 * Ethernet driver supplies the place and size of two of them. A command takes its unit width from
 * its first word, parses its numbers, checks the address against a window and subtracts the
 * window's physical start to get a pointer. Dumps read the register window alone, while writes may
 * also go to the msp window. Until BULS_Initialize has run, no window is usable and every address
 * is refused.
 */
#include "mnt/memory_commands.h"

#include <sys/mman.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/board_control.h"
#include "mnt/command_loop.h"
#include "platform/bytes.h"
#include "platform/eth_driver.h"
#include "platform/mem_window.h"
#include "sys/logger.h"

namespace mnt {
namespace {

constexpr char kCtrlC = 3;
constexpr int kLineChars = 80;
constexpr int kBytesPerLine = 16;

struct Window {
    std::uint32_t pa = 0;
    platform::MemWindow map;
    bool usable() const { return map.data != nullptr && map.length > 0; }
    // Testing a >= pa first keeps the unsigned subtraction from wrapping, and comparing the offset
    // avoids an overflow of pa + length near the top of the 32-bit range.
    bool holds(std::uint32_t a) const { return usable() && a >= pa && a - pa < map.length; }
    // One past the last byte, so range messages subtract 1.
    std::uint32_t end() const { return pa + static_cast<std::uint32_t>(map.length); }
};

// Console thread only, set once at start-up.
Window g_regs, g_msp, g_smi;

// Gives 0 on success, -100 without a socket and 1 when the request fails; the outputs are written
// only on success, and either may be null.
int window_request(std::uint8_t kind, std::uint32_t* address, std::uint32_t* length) {
    const int fd = platform::eth_request_socket();
    if (fd < 0) return -100;
    std::array<std::uint8_t, 32> ifreq{};
    // The array starts zeroed, so the four copied characters are already terminated.
    std::memcpy(ifreq.data(), "eth0", 4);
    ifreq[16] = kind;
    // The answer buffer's address cannot be a host pointer in 32 bits: the buffer goes apart.
    bytes::put_be32(ifreq, 17, 0);
    // The answer size, which has to agree with the array below. Request fields are big-endian,
    // while the two answer words are read as little-endian.
    bytes::put_be32(ifreq, 21, 8);
    std::array<std::uint8_t, 8> answer{};
    const int rc = platform::eth_private_request(fd, platform::kEthPrivDspWindow, ifreq, answer);
    platform::eth_request_socket_close(fd);
    if (rc != 0) return 1;
    if (address) *address = bytes::get_le32(answer, 0);
    if (length) *length = bytes::get_le32(answer, 4);
    return 0;
}

// Rounds down: with 4096-byte pages 10000 becomes 8192, and anything shorter than a page becomes
// 0.
std::uint32_t whole_pages(std::uint32_t length) {
    const auto page = static_cast<std::uint32_t>(platform::mem_page_size());
    return length - length % page;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Expects a character that is_hex accepts; other letters give values of 16 and more.
unsigned digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

bool has_hex_mark(const char* w) { return std::strstr(w, "0x") || std::strstr(w, "0X"); }

std::uint32_t read_unit(const std::uint8_t* p, int width) {
    // A unit is a word of the board's memory, in the board's own (little-endian) order.
    switch (width) {
        case 1: return p[0];
        case 2: return bytes::get_le16(std::span<const std::uint8_t>(p, 2), 0);
        default: return bytes::get_le32(std::span<const std::uint8_t>(p, 4), 0);
    }
}

// The value is cut to the unit's width: 0x1234 written with width 1 stores 0x34.
void write_unit(std::uint8_t* p, int width, std::uint32_t v) {
    switch (width) {
        case 1: p[0] = static_cast<std::uint8_t>(v); break;
        case 2: bytes::put_le16(std::span<std::uint8_t>(p, 2), 0, static_cast<std::uint16_t>(v)); break;
        default: bytes::put_le32(std::span<std::uint8_t>(p, 4), 0, v); break;
    }
}

// True when Ctrl-C waits on the console (any other key is taken and ignored).
bool interrupted() {
    unsigned char c = 0;
    return mt_getchar(&c) == 0 && c == kCtrlC;
}

// Waits for a key at a page end: true to go on.
bool next_page() {
    // Polls about once a millisecond, so kPagePolls sets how long a page waits; when it runs out
    // the dump ends as if it had been cancelled.
    for (int i = 0; i < kPagePolls; ++i) {
        unsigned char c = 0;
        const int r = mt_getchar(&c);
        if (r == 0) {
            if (c == kCtrlC) return false;
            mt_printf("\n\r");
            return true;
        }
        // This result ends the dump at once, whereas other nonzero results count as no key yet.
        if (r == -2) return false;
        app::sleep_ms(1);
    }
    return false;
}

void print_dump_header(int width) {
    char head[kLineChars + 1], rule[kLineChars + 1];
    // Nine blanks stand over the "%08X " address column of the dump lines.
    std::memset(head, ' ', 9);
    std::memset(rule, ' ', 9);
    int at = 9;
    for (int off = 0; off < kBytesPerLine; off += width) {
        const char* fmt = width == 1 ? "%02X " : width == 2 ? "%02X   " : "%02X       ";
        const char* dashes = width == 1 ? "---" : width == 2 ? "-----" : "---------";
        // A unit takes two hex digits per byte and a space: 3, 5 or 9 characters. The format and
        // the dashes above have the same lengths, which keeps the header over its columns.
        const int step = width == 1 ? 3 : width == 2 ? 5 : 9;
        std::snprintf(head + at, sizeof head - static_cast<std::size_t>(at), fmt, off);
        std::memset(rule + at, ' ', static_cast<std::size_t>(step));
        std::memcpy(rule + at, dashes, std::strlen(dashes));
        at += step;
    }
    // snprintf terminates head, but rule is filled by memset and memcpy and needs its own
    // terminator.
    rule[at] = 0;
    mt_printf("\n\r %s", head);
    mt_printf("\n\r %s", rule);
}

// The hex part ends at 9 + 16 / width * (2 * width + 1), which is 57, 49 or 45; the text starts
// one column later. At the widest it ends at 74, within kLineChars.
int char_column(int width) { return width == 1 ? 58 : width == 2 ? 50 : 46; }

void print_usage(const char* need, const char* usage) {
    mt_printf("%s", need);
    mt_printf("%s", usage);
    mt_printf("\n\r  valid hex-addr range");
    mt_printf("\n\r  internal registers : 0x%08lx--0x%08lx", static_cast<unsigned long>(kRegWindowPhysical),
              static_cast<unsigned long>(kRegWindowPhysical + kRegWindowLength - 1));
}

void pace_line() { std::this_thread::sleep_for(std::chrono::microseconds(1)); }

}  // namespace

// A bare word means 4 bytes. Otherwise the fourth character decides, so "mr.2" gives 2 while "mr."
// is too short and gives 0, which the callers report as an error.
int memory_width(const char* word) {
    if (std::strcmp(word, "mr") == 0 || std::strcmp(word, "mw") == 0) return 4;
    if (std::strlen(word) < 4) return 0;
    const char c = word[3];
    return c == '1' ? 1 : c == '2' ? 2 : c == '4' ? 4 : 0;
}

// The flag sets the base for words without a hex mark; a mark forces hex. Parsing stops at the
// first character that is no digit, so "12g" in decimal gives 12 and a word without leading digits
// gives 0.
std::uint32_t memory_number(const char* word, bool hex) {
    if (has_hex_mark(word)) {
        hex = true;
        word += std::strlen(word) >= 2 ? 2 : std::strlen(word);
    }
    std::uint64_t v = 0;
    for (const char* p = word; *p; ++p) {
        if (hex ? !is_hex(*p) : !std::isdigit(static_cast<unsigned char>(*p))) break;
        v = v * (hex ? 16 : 10) + digit_value(*p);
        // Checked after each digit, so the 64-bit value cannot overflow however long the word is;
        // too large a number saturates instead of wrapping.
        if (v > 0xFFFFFFFFu) return 0xFFFFFFFFu;
    }
    return static_cast<std::uint32_t>(v);
}

// Addresses are hex even without a mark: "1000" means 0x1000 here, but 1000 as a byte count.
std::uint32_t memory_address(const char* word) { return memory_number(word, true); }

namespace {
// Rounds down but gives at least one unit: 10 bytes at width 4 are 2 units, and 0 bytes are 1.
std::uint32_t units_of(std::uint32_t bytes, int width) {
    const std::uint32_t u = bytes / static_cast<std::uint32_t>(width);
    return u == 0 ? 1 : u;
}
}  // namespace

// Reads argv[1] unchecked, so the caller makes sure there are two words. A width of 0 in the
// result marks a bad command word, and the other fields then keep their defaults.
DumpRequest parse_dump(const ParArgs& rec) {
    DumpRequest d;
    d.width = memory_width(rec.argv[0]);
    if (d.width == 0) return d;
    // Rounds the address down to a whole unit, which works because widths are powers of two:
    // 0x1003 at width 4 becomes 0x1000.
    d.address = memory_address(rec.argv[1]) & ~static_cast<std::uint32_t>(d.width - 1);
    std::uint32_t count = kBytesPerLine;
    if (rec.argc > 2) {
        if (std::strcmp(rec.argv[2], "-t") == 0) {
            count = kDumpAllBytes;
            d.page_lines = kDumpAllPage;
        } else {
            count = memory_number(rec.argv[2], false);
            // In "mr 1000 64 -20" this word asks for a pause every 20 lines. The mask keeps the
            // number from turning negative as an int, and 0 means no pauses.
            if (rec.argc > 3 && rec.argv[3][0] == '-')
                d.page_lines = static_cast<int>(memory_number(rec.argv[3] + 1, false) & 0x7FFFFFFF);
        }
    }
    d.units = units_of(count, d.width);
    return d;
}

int getmemorymspnotused(std::uint32_t* address, std::uint32_t* length) {
    return window_request(platform::kDspWindowMemory, address, length);
}

int getmemorymspsmi(std::uint32_t* address, std::uint32_t* length) {
    return window_request(platform::kDspWindowSmi, address, length);
}

// Pointers handed out earlier by the _va getters are invalid after this, and also after
// BULS_Initialize, which begins with it.
void buls_release() {
    for (Window* w : {&g_regs, &g_msp, &g_smi}) {
        platform::mem_window_unmap(w->map);
        w->pa = 0;
    }
}

// Returns 0 even when a window could not be mapped; such a window is simply not usable, and the
// commands refuse its addresses.
int BULS_Initialize() {
    buls_release();
    g_regs.pa = kRegWindowPhysical;
    g_regs.map = platform::mem_window_map(kRegWindowPhysical, kRegWindowLength, true);
    std::uint32_t pa = 0, len = 0;
    // A window shorter than kMspWindowMin is not mapped at all. Only whole pages are mapped, so a
    // partial last page lies outside the window.
    if (getmemorymspnotused(&pa, &len) == 0 && pa != 0 && len > kMspWindowMin - 1) {
        g_msp.pa = pa;
        g_msp.map = platform::mem_window_map(pa, whole_pages(len), true);
    }
    pa = len = 0;
    // The page test keeps a length below one page from becoming a mapping of zero bytes.
    if (getmemorymspsmi(&pa, &len) == 0 && pa != 0 && len > 0 && whole_pages(len) > 0) {
        g_smi.pa = pa;
        g_smi.map = platform::mem_window_map(pa, whole_pages(len), false);
    }
    return 0;
}

std::uint32_t buls_getregmemory_pa() { return kRegWindowPhysical; }
std::uint8_t* buls_getregmemory_va() { return g_regs.map.data; }
// This is the constant whether or not the mapping succeeded; the msp and smi sizes come from the
// mappings themselves.
std::uint32_t buls_getregmemory_size() { return kRegWindowLength; }
std::uint32_t buls_getmspmemory_pa() { return g_msp.pa; }
std::uint8_t* buls_getmspmemory_va() { return g_msp.map.data; }
std::uint32_t buls_getmspmemory_size() { return static_cast<std::uint32_t>(g_msp.map.length); }
int buls_valid_mspmemory() { return g_msp.usable() ? 1 : 0; }
std::uint32_t buls_getmspsmi_pa() { return g_smi.pa; }
const std::uint8_t* buls_getmspsmi_va() { return g_smi.map.data; }
std::uint32_t buls_getmspsmi_size() { return static_cast<std::uint32_t>(g_smi.map.length); }
int buls_valid_mspsmi() { return g_smi.usable() ? 1 : 0; }

// Builds each line in a fixed buffer, with the address, the hex units and the text column at set
// offsets, and prints it once 16 bytes are in. The range check covers the start address only; the
// loop stops by itself at the end of the window.
void mnt_MemoryDump_(ParArgs* rec) {
    if (rec->argc < 2) {
        print_usage("\n\r Memory dump, need more input!", "\n\r [usage] mr[.1/2/4] hex-addr [n-byte-range]");
        return;
    }
    const DumpRequest d = parse_dump(*rec);
    if (d.width == 0) {
        mt_printf("\n\r read align error! valid - 1, 2, or 4");
        return;
    }
    // Only the register window is read.
    if (!g_regs.holds(d.address)) {
        mt_printf("\n\r invalid address range! addr=0x%lx", static_cast<unsigned long>(d.address));
        return;
    }
    print_dump_header(d.width);
    const int column = char_column(d.width);
    char line[kLineChars + 1];
    std::uint32_t addr = d.address;
    std::uint32_t left = d.units;
    int in_line = 0;  // bytes of the current line
    int lines = 0;    // since the last pause
    auto flush_line = [&](int places) {
        // Cuts the text column after the bytes really read, so a short last line shows no dots for
        // bytes that were not dumped.
        line[column + places] = 0;
        mt_printf("\n\r %s", line);
        pace_line();
    };
    while (left > 0 && addr < g_regs.end()) {
        if (in_line == 0) {
            std::memset(line, ' ', kLineChars);
            line[kLineChars] = 0;
            char stamp[16];
            std::snprintf(stamp, sizeof stamp, "%08X ", addr);
            // Copies the nine characters without their terminator, which would otherwise end the
            // line right after the address.
            std::memcpy(line, stamp, 9);
            // Dots are set in advance, so the loop below only has to overwrite the printable
            // bytes.
            std::memset(line + column, '.', kBytesPerLine);
        }
        const std::uint32_t v = read_unit(g_regs.map.data + (addr - g_regs.pa), d.width);
        char hex[16];
        const int n = d.width == 1   ? std::snprintf(hex, sizeof hex, "%02x ", v)
                      : d.width == 2 ? std::snprintf(hex, sizeof hex, "%04x ", v)
                                     : std::snprintf(hex, sizeof hex, "%08lx ", static_cast<unsigned long>(v));
        // The unit's index times its printed length gives the column: at width 2 with 6 bytes
        // done, index 3 times 5 puts it at 9 + 15 = 24.
        std::memcpy(line + 9 + in_line / d.width * n, hex, static_cast<std::size_t>(n));
        // Goes from the high byte down so that the text follows the hex digits: 0x41424344 shows
        // as "ABCD", although memory holds 0x44 first.
        for (int b = d.width - 1; b >= 0; --b) {
            const auto byte = static_cast<unsigned char>(v >> (8 * b));
            if (std::isprint(byte)) line[column + in_line] = static_cast<char>(byte);
            ++in_line;
        }
        addr += static_cast<std::uint32_t>(d.width);
        --left;
        if (in_line == kBytesPerLine) {
            flush_line(kBytesPerLine);
            in_line = 0;
            ++lines;
        }
        // Polled after every unit, so Ctrl-C also works in the middle of a line; the unfinished
        // line is then not printed.
        if (interrupted()) return;
        // Pauses only after a full line and only when more follows, so the end of a dump never
        // waits for a key.
        if (d.page_lines > 0 && lines >= d.page_lines && in_line == 0 && left > 0 && addr < g_regs.end()) {
            lines = 0;
            if (!next_page()) return;
        }
    }
    if (in_line > 0) flush_line(in_line);
}

void mnt_MemorySet(ParArgs* rec) {
    if (rec->argc < 3) {
        print_usage("\n\r Memory write, need more input!", "\n\r [usage] mw[.1/2/4] hex-addr hex-value");
        if (g_msp.usable())
            mt_printf("\n\r            msp area : 0x%08lx--0x%08lx", static_cast<unsigned long>(g_msp.pa),
                      static_cast<unsigned long>(g_msp.end() - 1));
        return;
    }
    const int width = memory_width(rec->argv[0]);
    if (width == 0) {
        mt_printf("\n\r write align error! valid - 1, 2, or 4");
        return;
    }
    std::uint32_t addr = memory_address(rec->argv[1]);
    // A write to a misaligned address is refused, whereas a dump rounds it down.
    if (addr % static_cast<std::uint32_t>(width) != 0) {
        mt_printf("\n\r addresse alignment error!");
        return;
    }
    // The SMI window is never written.
    Window* w = g_regs.holds(addr) ? &g_regs : g_msp.holds(addr) ? &g_msp : nullptr;
    if (w == nullptr) {
        mt_printf("\n\r invalid address input!");
        return;
    }
    const std::uint32_t value = memory_number(rec->argv[2], false);
    // The optional fourth word counts bytes, not units: 64 at width 4 writes the value 16 times.
    // Without it, one unit is written at any width.
    const std::uint32_t units = units_of(rec->argc > 3 ? memory_number(rec->argv[3], false) : 1, width);
    const auto page = static_cast<std::uint32_t>(platform::mem_page_size());
    char report[96];
    // The address goes into the report now because the loop moves addr on.
    if (units == 1) std::snprintf(report, sizeof report, " Addr(0x%08lX) : old(", static_cast<unsigned long>(addr));
    std::uint32_t old = 0;
    // A fill that is too long stops at the end of the window. holds is tested before the
    // subtraction so that it cannot wrap, and the last test makes sure a whole unit still fits.
    for (std::uint32_t i = 0; i < units && w->holds(addr) && w->end() - addr >= static_cast<std::uint32_t>(width); ++i) {
        std::uint8_t* p = w->map.data + (addr - w->pa);
        old = read_unit(p, width);
        write_unit(p, width, value);
        addr += static_cast<std::uint32_t>(width);
        if ((addr - w->pa) % page == 0 && w->holds(addr))
            ::msync(w->map.data + (addr - w->pa), page, MS_SYNC);
    }
    // Fills of several units print nothing.
    if (units != 1) return;
    // addr is already past the unit, hence the step back. The report shows what the location reads
    // back as, which for a register may differ from the value written.
    const std::uint32_t now = read_unit(w->map.data + (addr - static_cast<std::uint32_t>(width) - w->pa), width);
    const std::size_t at = std::strlen(report);
    if (width == 1)
        std::snprintf(report + at, sizeof report - at, "0x%02X) ==> new(0x%02X)", old, now);
    else if (width == 2)
        std::snprintf(report + at, sizeof report - at, "0x%04X) ==> new(0x%04X)", old, now);
    else
        std::snprintf(report + at, sizeof report - at, "0x%08lX) ==> new(0x%08lX)", static_cast<unsigned long>(old),
                      static_cast<unsigned long>(now));
    mt_printf("\n\r %s", report);
}

int dmp_getindex(int a, int b) { return a + 2 * b; }

// Other characters count as 0 rather than as an error.
std::uint8_t dmp_atoi8(char c) { return is_hex(c) ? static_cast<std::uint8_t>(digit_value(c)) : 0; }

namespace {
// Stops at the end of the text or after the given number of characters: "ABCDEF" with 4 gives
// 0xABCD and "A" gives 0xA. Unlike memory_number it goes on past a bad character, so "1g2" gives
// 0x102.
std::uint32_t hex_prefix(const char* text, int chars) {
    std::uint32_t v = 0;
    for (int i = 0; i < chars && text[i] != 0; ++i) v = v << 4 | dmp_atoi8(text[i]);
    return v;
}
}  // namespace

std::uint8_t dmp_atou8(const char* text) { return static_cast<std::uint8_t>(hex_prefix(text, 2)); }
std::uint16_t dmp_atou16(const char* text) { return static_cast<std::uint16_t>(hex_prefix(text, 4)); }
std::uint32_t dmp_atou24(const char* text) { return hex_prefix(text, 6) & 0xFFFFFF; }
std::uint32_t dmp_atou32(const char* text) { return hex_prefix(text, 8); }

// Both words are in the command table with width_forms set, so "mr.1" or "mw.2" reaches the same
// handler, which reads the width from the word itself.
void install_memory_commands() {
    install_console_command("mr", mnt_MemoryDump_);
    install_console_command("mw", mnt_MemorySet);
}

}  // namespace mnt

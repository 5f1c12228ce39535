/*
 * Formats log texts and passes them, along with single characters and input reads, to line calls
 * held in four atomic function slots. The slots start with closed-line defaults and
 * install_log_lines swaps in other calls later, so a caller can log before the lines exist. The
 * printf-style functions go through queue_formatted, which builds the text in a stack buffer and
 * hands it to put_string with a line number.
 */
#include "sys/logger.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sys/app_services.h"

namespace {

constexpr int kLogBuffer = 2048;

int closed_put_string(int, const char*, int) { return 0; }
int closed_put_char(int, int) { return -1; }
int closed_get_char(int, unsigned char*) { return -2; }
void closed_reset_input(int) {}

// Constant-initialised, so a text logged from a static initialiser finds a closed line.
constinit std::atomic<decltype(LogLines::put_string)> g_put_string{closed_put_string};
constinit std::atomic<decltype(LogLines::put_char)> g_put_char{closed_put_char};
constinit std::atomic<decltype(LogLines::get_char)> g_get_char{closed_get_char};
constinit std::atomic<decltype(LogLines::reset_input)> g_reset_input{closed_reset_input};

// A slot never holds null, which is why the callers invoke the loaded pointer unchecked.
// Installing null over an earlier call puts the closed default back.
template <typename Fn>
void install_one(std::atomic<Fn>& slot, Fn fn, Fn closed) {
    slot = fn != nullptr ? fn : closed;
}

int put_string(int line, const char* text, int len) { return g_put_string.load()(line, text, len); }

// Formats behind a prefix into a 2048-byte buffer and queues the text on a print line.
int queue_formatted(int line, const char* prefix, const char* fmt, va_list ap) {
    char buf[kLogBuffer];
    int at = 0;
    if (prefix != nullptr) {
        at = static_cast<int>(std::strlen(prefix));
        std::memcpy(buf, prefix, static_cast<size_t>(at));
    }
    int n = std::vsnprintf(buf + at, sizeof buf - static_cast<size_t>(at), fmt, ap);
    // On a formatting error nothing is queued, not even the prefix.
    if (n < 0) return 0;
    int len = at + n;
    // vsnprintf returns the length the text would have had, not what it wrote. With "[HTTP] " (7)
    // and 3000 formatted characters len is 3007, cut here to the 2047 that lie in buf before the
    // terminator.
    if (len > kLogBuffer - 1) len = kLogBuffer - 1;
    return put_string(line, buf, len);
}

}  // namespace

void install_log_lines(const LogLines& lines) {
    install_one(g_put_string, lines.put_string, closed_put_string);
    install_one(g_put_char, lines.put_char, closed_put_char);
    install_one(g_get_char, lines.get_char, closed_get_char);
    install_one(g_reset_input, lines.reset_input, closed_reset_input);
}

int mt_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = queue_formatted(0, nullptr, fmt, ap);
    va_end(ap);
    return n;
}

// Passes the caller's bytes straight on, so the 2047-character limit of the formatted texts does
// not apply.
int mt_putstring(const char* text, int len) { return put_string(0, text, len); }

// The mask keeps a sign-extended char in byte range: -1 is sent as 255.
int mt_putchar(int c) { return g_put_char.load()(0, c & 0xFF); }

int mt_getchar(unsigned char* c) { return g_get_char.load()(0, c); }

void mt_flush() { g_reset_input.load()(0); }

int RdPsysTrcStackLog() { return 1; }

// A va_list must be started and ended in the variadic function itself, so each variant is a full
// function around queue_formatted.
#define VMBOARD_PRINTF_VARIANT(name, line, prefix)          \
    int name(const char* fmt, ...) {                        \
        va_list ap;                                         \
        va_start(ap, fmt);                                  \
        int n = queue_formatted(line, prefix, fmt, ap);     \
        va_end(ap);                                         \
        return n;                                           \
    }

VMBOARD_PRINTF_VARIANT(vm_printf, 1, nullptr)
VMBOARD_PRINTF_VARIANT(vm_printf_raw, 1, "RAW-")
VMBOARD_PRINTF_VARIANT(dm_printf, 1, nullptr)
VMBOARD_PRINTF_VARIANT(ht_printf, 2, "[HTTP] ")
VMBOARD_PRINTF_VARIANT(vp_printf, 1, "")

#undef VMBOARD_PRINTF_VARIANT

int lm_printf(const char* fmt, ...) {
    // In log state the text is dropped before any formatting, with the same 0 as a closed line.
    if (mnt_IsLogState() != 0) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = queue_formatted(0, nullptr, fmt, ap);
    va_end(ap);
    return n;
}

#include "sys/logger.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sys/app_services.h"
#include "sys/line/line_multiplexer.h"

namespace {

constexpr int kLogBuffer = 2048;

// Formats behind a prefix into a 2048-byte buffer and queues the text on a print line.
int queue_formatted(int line, const char* prefix, const char* fmt, va_list ap) {
    char buf[kLogBuffer];
    int at = 0;
    if (prefix != nullptr) {
        at = static_cast<int>(std::strlen(prefix));
        std::memcpy(buf, prefix, static_cast<size_t>(at));
    }
    int n = std::vsnprintf(buf + at, sizeof buf - static_cast<size_t>(at), fmt, ap);
    if (n < 0) return 0;
    int len = at + n;
    if (len > kLogBuffer - 1) len = kLogBuffer - 1;
    return LI_PutStringPrn(line, buf, len);
}

}  // namespace

int mt_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = queue_formatted(0, nullptr, fmt, ap);
    va_end(ap);
    return n;
}

int mt_putstring(const char* text, int len) { return LI_PutStringPrn(0, text, len); }

int mt_putchar(int c) { return LI_PutCharPrn(0, c & 0xFF); }

int mt_getchar(unsigned char* c) { return LI_GetCharInput(0, c); }

void mt_flush() { LI_ResetInput(0); }

int RdPsysTrcStackLog() { return 1; }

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
    if (mnt_IsLogState() != 0) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = queue_formatted(0, nullptr, fmt, ap);
    va_end(ap);
    return n;
}

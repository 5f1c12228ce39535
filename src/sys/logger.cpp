// Provisional: writes to standard error until the print lines exist.
#include "sys/logger.h"

#include <cstdarg>
#include <cstdio>

int mt_printf(const char* fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return 0;
    if (n > 2047) n = 2047;
    return static_cast<int>(std::fwrite(buf, 1, static_cast<size_t>(n), stderr));
}

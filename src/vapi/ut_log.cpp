/*
 * Formats log text into a bounded buffer and sends it out, dropping a message that is too long
 * instead of cutting it. Only vapi::trace checks the per-module severity; UT_VxLog and UT_ErrorLog
 * ignore it.
 */
#include "vapi/ut_log.h"

#include <semaphore.h>

#include <cstdarg>
#include <cstdio>

#include "sys/logger.h"
#include "vapi/ut_os.h"

std::atomic<std::uint8_t> aucSeverity_g[vapi::kModuleCount] = {7, 7, 7, 7, 7, 7, 7, 7};

namespace {

sem_t* pstDebugSem_g = nullptr;
FILE* fpLog = nullptr;  // never opened in this build

// Formats into the 152-byte buffer; false when the full text would exceed 150 characters.
bool format_bounded(char (&buf)[vapi::kLogMaxText + 2], const char* fmt, va_list ap) {
    // vsnprintf returns the length the full text needs, so 151 characters are refused although
    // they would fit.
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    return n >= 0 && n <= vapi::kLogMaxText;
}

void write_trace(const char* fmt, va_list ap) {
    char buf[vapi::kLogMaxText + 2];
    // Passing the text as an argument keeps any percent sign in it from being read as a
    // conversion.
    if (format_bounded(buf, fmt, ap)) mt_printf("%s", buf);
}

}  // namespace

void UT_VxLog(int, int, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_trace(fmt, ap);
    va_end(ap);
}

void UT_ErrorLog(int, const char* fmt, ...) {
    char buf[vapi::kLogMaxText + 2];
    va_list ap;
    va_start(ap, fmt);
    const bool ok = format_bounded(buf, fmt, ap);
    va_end(ap);
    if (!ok) return;
    if (fpLog != nullptr) {
        std::fputs(buf, fpLog);
        std::fflush(fpLog);
    } else {
        std::fputs(buf, stdout);
    }
}

void UT_SetDebugLevel(int, int level) {
    if (pstDebugSem_g) UT_SemWait(pstDebugSem_g, kUtWaitForever);
    // The module argument is unused: the level applies to all modules.
    for (auto& s : aucSeverity_g) s.store(static_cast<std::uint8_t>(level));
    if (pstDebugSem_g) UT_SemPost(pstDebugSem_g);
}

int UT_InitLog() {
    if (pstDebugSem_g == nullptr) pstDebugSem_g = UT_SemInit(1);
    return 0;
}

int UT_CloseLog() {
    if (fpLog != nullptr) {
        if (std::fclose(fpLog) != 0) {
            vapi::trace(vapi::kModUtil, 2, "Log file couldn't be closed");
            return -1;
        }
        fpLog = nullptr;
    }
    UT_SemDestroy(pstDebugSem_g);
    pstDebugSem_g = nullptr;
    return 0;
}

namespace vapi {

void trace(int module, int level, const char* fmt, ...) {
    // The range check must precede the array access. A threshold of 4 passes levels 4 and up; the
    // initial 7 silences 1 to 6.
    if (module < 0 || module >= kModuleCount || aucSeverity_g[module] > level) return;
    va_list ap;
    va_start(ap, fmt);
    write_trace(fmt, ap);
    va_end(ap);
}

}  // namespace vapi

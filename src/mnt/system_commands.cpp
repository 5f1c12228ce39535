/*
 * Gives the console a fixed set of shell lines, the disk listing, the fault log, a thread list or
 * driver trace, and a restart. parse_shell_line and parse_log only turn words into a typed
 * request; the handlers then switch on its kind, so a new shell line needs both a kind and a case.
 * The shell handlers switch the watchdog off around the platform call and on again after it, which
 * is why their early returns all come before that stretch.
 */
#include "mnt/system_commands.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/board_control.h"
#include "app/rtp_relay.h"
#include "mnt/command_loop.h"
#include "mnt/console_files.h"
#include "platform/bytes.h"
#include "platform/ip_filter.h"
#include "platform/journal.h"
#include "platform/restart.h"
#include "platform/root.h"
#include "platform/shell.h"
#include "sys/app_services.h"
#include "sys/boot_env.h"
#include "sys/fault_log.h"
#include "sys/line/line_multiplexer.h"
#include "sys/logger.h"

namespace mnt {
namespace {

constexpr unsigned kShellSettleMs = 50;
constexpr int kResetPauses = 14;  // of 100 ms, so that the text reaches the console
constexpr int kDrainPasses = 20;
constexpr unsigned kDrainPauseMs = 10;
constexpr const char kResetCause[] = "console_reset";
constexpr int kThreadNameMax = 256;
constexpr const char kRule60[] = "************************************************************\n\r";

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

std::string joined(const ParArgs& rec) {
    std::string line;
    for (int i = 1; i < rec.argc; ++i) {
        if (i > 1) line += ' ';
        line += rec.argv[i];
    }
    return line;
}

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

void to_stdout(const std::string& text) {
    // The command's own output goes where the board's shell would write it, not to the console.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void print_log_usage(const char* end) {
    mt_printf("\r\nsystem log management tool%s", end);
    mt_printf("usage : log view|clear [dump last]%s", end);
    mt_printf("        view   - view reset history%s", end);
    mt_printf("        clear  - clears reset history%s", end);
    mt_printf("        dump   - view reset history with stack dump%s", end);
    mt_printf("        last   - view a latest%s", end);
}

void print_threads() {
    for (int i = 0;; ++i) {
        // Threads are asked for by negative position, -1 for the first and -2 for the second. The
        // call gets id by address, and a nonzero result ends the list.
        std::int32_t id = -(i + 1);
        char name[kThreadNameMax] = {};
        int length = kThreadNameMax;
        if (getthreadname(&id, name, &length) != 0) break;
        mt_printf("[%02u] pid=%d, entry=%s\n\r", static_cast<unsigned>(i), id, name);
    }
}

}  // namespace

// The kind is set to refused before the tests, so a line that matches no known shape exactly stays
// refused; no words at all give the usage. The word count n is tested before the words are read,
// which keeps each index inside the line.
ShellLine parse_shell_line(const ParArgs& rec) {
    ShellLine s;
    if (rec.argc < 2) return s;
    s.kind = ShellKind::kRefused;
    s.text = joined(rec);
    const int n = rec.argc - 1;  // words of the shell line
    const char* const* w = rec.argv + 1;
    const char* cmd = w[0];
    // The text is rewritten with a count of 3 and the last word, but the kind stays refused: the
    // line is shown and never run.
    if (is(cmd, "ping")) {
        s.text = std::string("ping -c 3 ") + w[n - 1];
        return s;
    }
    if ((is(cmd, "ifconfig") || is(cmd, "/sbin/ifconfig")) && (n == 5 || (n == 6 && is(w[5], "up"))) &&
        is(w[3], "netmask")) {
        s.kind = ShellKind::kIfconfig;
        s.a = w[1];
        s.b = w[2];
        s.c = w[4];
    } else if (is(cmd, "mount") && n == 1) {
        s.kind = ShellKind::kMountList;
    } else if (is(cmd, "mount") && n == 3 && is(w[2], "/mnt/usb")) {
        s.kind = ShellKind::kMountUsb;
    } else if (is(cmd, "umount") && n == 2 && is(w[1], "/mnt/usb")) {
        s.kind = ShellKind::kUmountUsb;
    } else if (is(cmd, "cp") && n == 3) {
        s.kind = ShellKind::kCopy;
        s.a = w[1];
        s.b = w[2];
    } else if (is(cmd, "rm") && (n == 2 || (n == 3 && is(w[1], "-f")))) {
        // The last word is the path. One starting with a dash is refused, so "rm -f" alone does
        // not take the option for a file.
        if (w[n - 1][0] != '-') {
            s.kind = ShellKind::kRemove;
            s.a = w[n - 1];
        }
    } else if (is(cmd, "df") && (n == 1 || (n == 2 && is(w[1], "-k")))) {
        s.kind = ShellKind::kDf;
    } else if (is(cmd, "echo") && (n == 4 || n == 3)) {
        // "echo V > /proc/sys/..." or "echo V >/proc/sys/..."
        const char* path = n == 4 && is(w[2], ">") ? w[3] : (n == 3 && w[2][0] == '>' ? w[2] + 1 : nullptr);
        // Both spellings end up here: "echo 1 > /proc/sys/x" has the path as its fourth word,
        // "echo 1 >/proc/sys/x" has it behind the sign in the third. Without the test for ".." a
        // path could climb out of the prefix.
        if (path && starts_with(path, "/proc/sys/") && std::strstr(path, "..") == nullptr) {
            s.kind = ShellKind::kProcSys;
            // The value goes in a and the path in b, and the call in mnt_ShellProc passes them the
            // other way round.
            s.a = w[1];
            s.b = path;
        }
    }
    return s;
}

// The added carriage returns count towards the limit. A line feed met at 1022 characters therefore
// adds only its carriage return, and the text ends there.
std::string df_text(const std::string& listing) {
    std::string out;
    for (char c : listing) {
        if (c == '\n' && out.size() < kDfTextMax) out += '\r';
        if (out.size() >= kDfTextMax) break;
        out += c;
    }
    return out;
}

// After "view" the options may come in any order, and unknown ones are ignored. An unknown first
// word gives kNone, which prints nothing, unlike a bare "log", which gives the usage.
LogRequest parse_log(const ParArgs& rec) {
    LogRequest r;
    if (rec.argc < 2) return r;
    const char* w = rec.argv[1];
    if (is(w, "help")) {
        r.kind = LogRequest::kHelp;
    } else if (is(w, "view")) {
        r.kind = LogRequest::kView;
        for (int i = 2; i < rec.argc; ++i) {
            if (is(rec.argv[i], "dump")) r.dump = true;
            if (is(rec.argv[i], "last")) r.last = true;
        }
    } else if (is(w, "clear")) {
        r.kind = LogRequest::kClear;
    } else {
        r.kind = LogRequest::kNone;
    }
    return r;
}

void mnt_ShellProc(ParArgs* rec) {
    const ShellLine s = parse_shell_line(*rec);
    if (s.kind == ShellKind::kUsage) {
        mt_printf(" usage : sys shell-command\n\r");
        return;
    }
    mt_printf("\n\r");
    if (s.kind == ShellKind::kRefused) {
        // A shell line here would run on the host machine, reached from the console's TCP line.
        mt_printf(" sys : not a command of this board, not run : %s\n\r", s.text.c_str());
        platform::journal("shell_command_refused", {{"command", s.text}});
        return;
    }
    const bool copy = s.kind == ShellKind::kCopy;
    // Only these two kinds carry file paths typed at the console, so they alone need the check; a
    // removal has no second path and passes null.
    if ((copy || s.kind == ShellKind::kRemove) &&
        !console_shell_files_allowed(s.a.c_str(), copy ? s.b.c_str() : nullptr)) {
        mt_printf(" sys : not a file for the console, not run : %s\n\r", s.text.c_str());
        platform::journal("shell_command_refused", {{"command", s.text}});
        return;
    }
    app::sleep_ms(kShellSettleMs);
    watchdog_disable();
    switch (s.kind) {
        case ShellKind::kIfconfig: platform::shell_ifconfig(s.a, s.b, s.c); break;
        case ShellKind::kMountList: to_stdout(platform::shell_mount_listing()); break;
        case ShellKind::kMountUsb: platform::shell_mount_usb(); break;
        case ShellKind::kUmountUsb: platform::shell_umount_usb(); break;
        case ShellKind::kCopy: platform::shell_copy(s.a, s.b); break;
        case ShellKind::kRemove: platform::shell_remove(s.a); break;
        case ShellKind::kDf: to_stdout(platform::shell_df_listing()); break;
        case ShellKind::kProcSys: platform::shell_proc_sys_write(s.b, s.a); break;
        default: break;
    }
    watchdog_enable();
}

// Prints the listing on the console, whereas "sys df" writes it to standard output.
void mnt_ShellProcDF(ParArgs*) {
    mt_printf("\n\r");
    app::sleep_ms(kShellSettleMs);
    watchdog_disable();
    const std::string text = df_text(platform::shell_df_listing());
    // Printed through "%s" because a disk listing usually holds percent signs.
    mt_printf("%s", text.c_str());
    mt_printf("\r\n");
    watchdog_enable();
}

void uart_LogHandle(ParArgs* rec) {
    const LogRequest r = parse_log(*rec);
    switch (r.kind) {
        case LogRequest::kUsage: print_log_usage("\n\r"); return;
        case LogRequest::kHelp: print_log_usage("\r\n"); return;
        case LogRequest::kNone: return;
        case LogRequest::kClear:
            mt_printf("\n\r");
            getfaultlog(-3, 0, nullptr, 0, 0);
            mt_printf("\n\r");
            return;
        case LogRequest::kView: break;
    }
    // Negative indexes are requests about the whole log: the result of -1 is used as the count,
    // that of -2 as the buffer size for every entry read below, and -3 serves "log clear".
    int count = getfaultlog(-1, 0, nullptr, 0, 0);
    if (count < 0) count = 0;
    mt_printf("\r\nTotal Fault Count = %d\n\r", count);
    if (count == 0) return;
    const int size = getfaultlog(-2, 0, nullptr, 0, 0);
    if (size <= 0) return;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    // With 5 faults "last" starts at 4 and prints one entry, headed index(5).
    for (int i = r.last ? count - 1 : 0; i < count; ++i) {
        const int n = getfaultlog(i, 1, buffer.data(), r.dump ? 1 : 0, buffer.size());
        mt_printf("index(%d)\n\r", i + 1);
        mt_printf("%s", kRule60);
        if (n > 0) mnt_DumpPrint(buffer.data(), n);
    }
}

void mnt_ProcTrace(ParArgs* rec) {
    mt_printf("\r\n");
    if (rec->argc < 2) {
        mt_printf("*** Thread Information ***\n\r");
        print_threads();
        return;
    }
    // The block carries the request and the answer. The typed number goes in at offset 0 and the
    // room for text at offset 4; afterwards offset 4 is read as the length and the text starts at
    // offset 8.
    std::vector<std::uint8_t> block(platform::kIpFilterTraceBlockSize);
    bytes::put_host32(block, 0, static_cast<std::uint32_t>(std::atoi(rec->argv[1])));
    bytes::put_host32(block, 4, static_cast<std::uint32_t>(platform::kIpFilterTraceText));
    if (platform::ip_filter_trace(g_fdIpFilter, block) != 0) {
        mt_printf("error=%d\n\r", -errno);
        return;
    }
    // The length comes back from the driver, so it is capped at the room that was offered.
    const std::uint32_t n = std::min<std::uint32_t>(bytes::get_host32(block, 4),
                                                    static_cast<std::uint32_t>(platform::kIpFilterTraceText));
    mnt_DumpPrint(reinterpret_cast<const char*>(block.data() + 8), static_cast<int>(n));
}

void mnt_ResetFunc(ParArgs*) {
    mt_printf("\r\n reset ...\r\n\r\n");
    // The armed watchdog restarts the board should anything below fail: the loop stops pulsing.
    watchdog_enable();
    g_watchdog = 0;
    for (int i = 0; i < kResetPauses; ++i) app::sleep_ms(100);
    mt_printf("\r\n RB_AUTOBOOT\r\n");
    // The board's reboot takes a moment to shut down and its last texts get out meanwhile; the
    // simulated one ends the process at once, so the print lines are emptied first.
    for (int quiet = 0, pass = 0; quiet < 2 && pass < kDrainPasses; ++pass) {
        // Two passes in a row with nothing printed end the wait, and any output starts the count
        // again: results 3, 0, 2, 0, 0 take five passes. The limit of 20 passes keeps steady
        // output from holding up the restart.
        quiet = LI_PrintAll() == 0 ? quiet + 1 : 0;
        app::sleep_ms(kDrainPauseMs);
    }
    platform::restart(kResetCause);
}

// Splits the text into pieces, 400 characters into 160, 160 and 80. The precision bounds each
// piece, so no terminator is needed; a zero byte cuts its own piece short, and the next still
// starts at its multiple of 160.
void mnt_DumpPrint(const char* text, int length) {
    for (int at = 0; at < length; at += kDumpPiece) {
        mt_printf("%.*s", std::min(kDumpPiece, length - at), text + at);
        std::this_thread::sleep_for(std::chrono::microseconds(1));
    }
}

void mnt_DisplayThreads() {
    mt_printf("\r\n*** Thread Information ***\n\r");
    print_threads();
}

int prof_getRelayMisc(char* buffer, std::size_t size, char** out, const char* path) {
    if (path == nullptr) return -EINVAL;
    std::FILE* f = std::fopen(platform::map_path(path).c_str(), "r");
    if (f == nullptr) return -errno;
    // Lines longer than 511 characters arrive in several pieces and are joined again here.
    std::string text;
    char line[512];
    while (std::fgets(line, sizeof line, f)) text += line;
    std::fclose(f);
    if (buffer != nullptr) {
        // One byte is kept for the terminator: 25 characters into a size of 10 copy 9. A size of 0
        // copies nothing and writes no terminator.
        const std::size_t n = size > 0 ? std::min(text.size(), size - 1) : 0;
        std::memcpy(buffer, text.data(), n);
        if (size > 0) buffer[n] = 0;
        return static_cast<int>(n);
    }
    if (text.empty() || out == nullptr) return 0;
    // The parentheses zero the whole array, so the spare bytes also terminate the text.
    char* made = new char[text.size() + 1024]();
    std::memcpy(made, text.data(), text.size());
    *out = made;
    return static_cast<int>(text.size());
}

int prof_setRelayDump(const char* text) {
    if (text == nullptr) return -1;
    std::FILE* f = std::fopen(platform::map_path("/proc/driver/relay_dump").c_str(), "w");
    if (f == nullptr) return -errno;
    const int n = static_cast<int>(std::fwrite(text, 1, std::strlen(text), f));
    std::fclose(f);
    return n;
}

void install_system_commands() {
    struct Row {
        const char* word;
        ConsoleHandler handler;
    };
    static constexpr Row kRows[] = {
        {"sys", mnt_ShellProc}, {"df", mnt_ShellProcDF},  {"log", uart_LogHandle},
        {"ts", mnt_ProcTrace},  {"reset", mnt_ResetFunc},
    };
    for (const auto& r : kRows) install_console_command(r.word, r.handler);
}

}  // namespace mnt

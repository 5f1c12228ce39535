// The console's system tools: "sys" (the board's own shell lines, each run by its typed
// platform call; any other line is refused), "df", "log" (the fault log), "ts" (the named
// threads, or the IP-filter driver's trace dump) and "reset".
#pragma once

#include <cstddef>
#include <string>

#include "sys/line/line_editor.h"

namespace mnt {

// Registers these commands in the command table.
void install_system_commands();

// "df": the listing copied into at most this many characters (its terminator aside), every
// line feed turned into a carriage return and a line feed.
inline constexpr std::size_t kDfTextMax = 1023;
// Pieces of mnt_DumpPrint.
inline constexpr int kDumpPiece = 160;

// ---- readers of the words, without side effects ----

// The shell lines "sys" runs. On this board a shell line would run on the host machine, so
// only those the board itself runs are taken.
enum class ShellKind { kUsage, kRefused, kIfconfig, kMountList, kMountUsb, kUmountUsb, kCopy, kRemove, kDf, kProcSys };
struct ShellLine {
    ShellKind kind = ShellKind::kUsage;
    std::string text;  // the line as the board would have run it
    std::string a, b, c;
};
// The words after "sys".
ShellLine parse_shell_line(const ParArgs& rec);

// "df": the listing as printed.
std::string df_text(const std::string& listing);

struct LogRequest {
    enum Kind { kUsage, kHelp, kView, kClear, kNone } kind = kUsage;
    bool dump = false;
    bool last = false;
};
LogRequest parse_log(const ParArgs& rec);

// ---- handlers ----
void mnt_ShellProc(ParArgs* rec);
void mnt_ShellProcDF(ParArgs* rec);
void uart_LogHandle(ParArgs* rec);
void mnt_ProcTrace(ParArgs* rec);
[[noreturn]] void mnt_ResetFunc(ParArgs* rec);

void mnt_DumpPrint(const char* text, int length);

// Nothing in the board calls these.
void mnt_DisplayThreads();
// Reads a whole text file (a board path) into buffer (at most size bytes with a terminator),
// or, with no buffer, into a new one of the file's length plus 1024 handed back in *out
// (release with delete[]). The length read; 0 for an empty file without buffer; the negated
// error number when the file does not open.
int prof_getRelayMisc(char* buffer, std::size_t size, char** out, const char* path);
// Writes text to the driver's "/proc/driver/relay_dump": the write's result, the negated
// error number, or -1 for no text.
int prof_setRelayDump(const char* text);

}  // namespace mnt

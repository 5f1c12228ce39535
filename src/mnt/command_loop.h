// The maintenance console's command loop: one line at a time at "\n\rmain> ", its first word
// looked up in the command table and its handler run with the whole line. The table's words
// and order are fixed; handlers register into it, so commands built later plug in.
#pragma once

#include "sys/line/line_editor.h"

inline constexpr const char* kMntPrompt = "\n\rmain> ";
inline constexpr const char* kMntBadInput = "\x07\x07\t Bad input!\n\r";
// One hour of 10 ms ticks: the login and the command loop end after that much silence.
inline constexpr std::uint32_t kMntIdleTicks = 360000;
inline constexpr int kMntLeave = 3;

using ConsoleHandler = void (*)(ParArgs* args);

namespace mnt {

// Installs the handler of a table word (the first of its words: "tr" serves "trace", "reg"
// serves "reguni", "mr" and "mw" their width forms); false for a word the table lacks. Null
// removes it. A word without a handler is answered as bad input.
bool install_console_command(const char* word, ConsoleHandler handler);
// The handler for a lowercased first word, or null.
ConsoleHandler find_console_command(const char* word);
// The command history of the main prompt (made by MNT_Initialize, kept for the process).
ParHistory& main_history();

// Runs one line read at the prompt with words: kMntLeave when it leaves the session, else 0.
// The first word is lowercased in place.
int run_command_line(ParArgs* rec);

// The command loop: kMntLeave after "exit" or "x", kParLineClosed, kParTimedOut.
int MNT_Main(ParArgs* unused);

void uart_HelpFunc();
void uart_SHelpFunc();
void mnt_DisplayGreetingMain();
// The first occurrence of text inside words 1 to count-1, or null.
const char* mnt_getargline(const ParArgs* rec, const char* text);
// A second prompt loop that nothing calls: leaves on "x".
int ENV_Main();

}  // namespace mnt

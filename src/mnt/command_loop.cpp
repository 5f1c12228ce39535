/*
 * Reads the console one line at a time, lowercases the first word and either answers it here
 * (one-character words and "exit") or runs the handler found for it in a fixed table. Other
 * modules put their handlers into that table through install_console_command, and one mutex covers
 * both the installing and the lookup. Return values steer the loop: run_command_line gives
 * kMntLeave to end MNT_Main, which otherwise runs until the line closes or stays idle too long.
 */
#include "mnt/command_loop.h"

#include <cctype>
#include <cstring>
#include <mutex>

#include "sys/logger.h"

namespace mnt {
namespace {

// Words and aliases have to be lowercase, because run_command_line lowercases what was typed
// before the lookup compares it.
struct Entry {
    const char* word;
    const char* alias;     // a second word of the same handler, or null
    bool width_forms;      // also matches "<word>." and anything after it
    ConsoleHandler handler;
};

// Matched in this order.
Entry g_table[] = {
    {"ver", nullptr, false, nullptr},     {"ns", nullptr, false, nullptr},       {"nr", nullptr, false, nullptr},
    {"tr", "trace", false, nullptr},      {"dbg", nullptr, false, nullptr},      {"backup", nullptr, false, nullptr},
    {"dir", nullptr, false, nullptr},     {"show", nullptr, false, nullptr},     {"cat", nullptr, false, nullptr},
    {"rm", nullptr, false, nullptr},      {"remove", nullptr, false, nullptr},   {"null", nullptr, false, nullptr},
    {"help", nullptr, false, nullptr},    {"shelp", nullptr, false, nullptr},    {"clearpw", nullptr, false, nullptr},
    {"ud", nullptr, false, nullptr},      {"ts", nullptr, false, nullptr},       {"ping", nullptr, false, nullptr},
    {"mr", nullptr, true, nullptr},       {"mw", nullptr, true, nullptr},        {"log", nullptr, false, nullptr},
    {"reset", nullptr, false, nullptr},   {"sys", nullptr, false, nullptr},      {"df", nullptr, false, nullptr},
    {"dispnd", nullptr, false, nullptr},  {"discid", nullptr, false, nullptr},   {"reg", "reguni", false, nullptr},
    {"mexit", nullptr, false, nullptr},   {"ums", nullptr, false, nullptr},      {"lock", nullptr, false, nullptr},
    {"gain", nullptr, false, nullptr},    {"iptable", nullptr, false, nullptr},
};
// Guards the handler pointers, the one part of the table that changes after start-up.
std::mutex g_table_lock;

// For "mr.2" both comparisons fail, then the first two characters equal "mr" and word[2] is '.',
// so the entry matches; "mrx" does not. Reading word[n] stays in bounds because an equal prefix
// proves the word has at least n characters.
bool matches(const Entry& e, const char* word) {
    if (std::strcmp(word, e.word) == 0) return true;
    if (e.alias && std::strcmp(word, e.alias) == 0) return true;
    const std::size_t n = std::strlen(e.word);
    return e.width_forms && std::strncmp(word, e.word, n) == 0 && word[n] == '.';
}

// Only MNT_Main hands this to PAR_GetArguments; the login passes null instead, so passwords do not
// enter it.
ParHistory g_k_stack;

const char* const uartLsString[] = {
    "\r\n ====================================================================\r\n",
    "  Command                           Description   \t\t\t             \r\n",
    " ====================================================================\r\n",
    "   ver                          - display versions\r\n",
    "   tr[ace] on|off               - Set Trace Options\r\n",
    "   nr                           - display network resources \r\n",
    "   ud                           - ud trace\r\n",
    "   show [u|s]                   - show user/system greeting lists\r\n",
    "   clearpw                      - clear web password\r\n",
    "   dir [path]                   - display file list(/mnt/nand1/msg, /mnt/nand21)\r\n",
    "   log view|clear [dump last]   - fault log management tool\r\n",
    "   ts                           - display thread information\r\n",
    "   reset                        - reset gateway\r\n",
    "   help(or ?)                   - display menus\r\n",
    "   exit(or x)                   - exit monitor mode\r\n\r\n",
    "",
};
const char* const uartShelpString[] = {
    "\r\n ====================================================================\r\n",
    "  Command                           Description   \t\t\t             \r\n",
    " ====================================================================\r\n",
    "   dhcp on|off                   - dhcp enable/disable \r\n",
    "   ns hi|hg|hm|vt|pt value       - set network resources \r\n",
    "   tr ums|backup|http|mt on|off  - ums, backup, http, multicast trace \r\n",
    "",
};

void print_table(const char* const* rows) {
    // The end is a row whose first character is the terminator, so a table without such a last row
    // would be read past its end.
    for (; **rows != 0; ++rows) mt_printf("%s", *rows);
}

void prompt() { mt_printf("%s", kMntPrompt); }

void bad_input() { mt_printf("%s", kMntBadInput); }

}  // namespace

bool install_console_command(const char* word, ConsoleHandler handler) {
    if (word == nullptr) return false;
    std::lock_guard g(g_table_lock);
    for (auto& e : g_table) {
        // Compares the main word only: installing under "trace" or "reguni" returns false,
        // although both are found by the lookup.
        if (std::strcmp(e.word, word) == 0) {
            e.handler = handler;
            return true;
        }
    }
    return false;
}

// The first matching entry decides, and null means either an unknown word or an entry with no
// handler yet. The lock is released on return, before the caller runs the handler, so a handler
// may itself install commands.
ConsoleHandler find_console_command(const char* word) {
    std::lock_guard g(g_table_lock);
    for (const auto& e : g_table) {
        if (matches(e, word)) return e.handler;
    }
    return nullptr;
}

ParHistory& main_history() { return g_k_stack; }

int run_command_line(ParArgs* rec) {
    char* first = rec->argv[0];
    // Only the command word is lowercased; arguments keep their case. The cast matters because
    // tolower is undefined for negative char values.
    for (char* p = first; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    // Words this short never reach the table, so a one-letter command has to be added here.
    if (std::strlen(first) <= 1) {
        if (first[0] == 'h' || first[0] == '?') {
            uart_HelpFunc();
        } else if (first[0] == 'x') {
            mt_printf("\n\r");
            return kMntLeave;
        } else {
            mt_printf("\r\n");
            bad_input();
        }
        prompt();
        return 0;
    }
    if (std::strcmp(first, "exit") == 0) {
        mt_printf("\n\r");
        return kMntLeave;
    }
    if (ConsoleHandler h = find_console_command(first)) {
        h(rec);
    } else {
        mt_printf("\r\n");
        bad_input();
    }
    // Printed after every handler, so handlers need not print the prompt themselves.
    prompt();
    return 0;
}

int MNT_Main(ParArgs*) {
    ParArgs rec;
    par_clear(&rec);
    mt_printf("\r\n");
    prompt();
    for (;;) {
        const int r = PAR_GetArguments(0, 0, 0, 0, &rec, kMntIdleTicks, &g_k_stack);
        if (r == kParLineClosed || r == kParTimedOut) return r;
        if (r == 0 && rec.argc > 0) {
            if (run_command_line(&rec) == kMntLeave) return kMntLeave;
        } else if (r == 0 || rec.argc == 0) {
            // An empty line just gets a new prompt, as does an error that left no words; an error
            // with words is answered as bad input and nothing is run.
            prompt();
        } else {
            bad_input();
        }
    }
}

void uart_HelpFunc() { print_table(uartLsString); }
void uart_SHelpFunc() { print_table(uartShelpString); }
void mnt_DisplayGreetingMain() { uart_HelpFunc(); }

// Starts at word 1, so the command word is not searched. Any substring counts: "on" is found
// inside "month". The result points into rec and lasts only as long as its words do.
const char* mnt_getargline(const ParArgs* rec, const char* text) {
    for (int i = 1; i < rec->argc; ++i) {
        if (const char* at = std::strstr(rec->argv[i], text)) return at;
    }
    return nullptr;
}

int ENV_Main() {
    ParArgs rec;
    par_clear(&rec);
    for (;;) {
        mt_printf("\n\rmain:> ");
        const int r = PAR_GetArguments(0, 0, 0, 0, &rec, kParNoTimeout, nullptr);
        if (r == kParLineClosed) return r;
        if (r != 0 || rec.argc == 0) continue;
        // Only a lone lowercase "x" leaves, since nothing is lowercased in this loop; "x 1" is bad
        // input.
        if (rec.argc == 1 && std::strcmp(rec.argv[0], "x") == 0) {
            mt_printf("\n\r");
            return kMntLeave;
        }
        bad_input();
    }
}

}  // namespace mnt

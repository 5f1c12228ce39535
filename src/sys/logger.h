// The board's logger and the maintenance console's line-0 wrappers. mt_printf formats into a
// 2048-byte buffer (so a text is at most 2047 characters) and queues the text on print line 0
// without blocking; it adds nothing to the text: callers write their own "\r\n".
//
// The print and input lines sit above the system services (they use its sockets and queue
// keys), so the logger reaches them through a hook: the line multiplexer installs its calls
// when it sets up its print lines. Until then every text is dropped, as on a closed line.
#pragma once

// The line calls the logger queues on and reads from, each with the line multiplexer's results.
struct LogLines {
    int (*put_string)(int line, const char* text, int len);  // bytes queued, 0 none
    int (*put_char)(int line, int c);                        // 1 queued, 0 not, -1 closed
    int (*get_char)(int line, unsigned char* c);             // 0 taken, -1 none, -2 closed
    void (*reset_input)(int line);                           // discards what waits
};
// Installs the line calls; a null member keeps the default of a closed line.
void install_log_lines(const LogLines&);

// The number of bytes queued; 0 when nothing was queued (line closed or full).
int mt_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int mt_putstring(const char* text, int len);
int mt_putchar(int c);
// 0 and the character; -1 none waiting or reading held; -2 input line 0 closed. Never waits.
int mt_getchar(unsigned char* c);
// Discards every character waiting on input line 0.
void mt_flush();
int RdPsysTrcStackLog();

// Formatting variants on fixed print lines; the board calls none of them.
int vm_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));       // line 1
int vm_printf_raw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));   // line 1, "RAW-"
int dm_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));       // line 1
int ht_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));       // line 2, "[HTTP] "
int lm_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));       // line 0, not in log state
int vp_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));       // line 1

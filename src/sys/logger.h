// The board's logger and the maintenance console's line-0 wrappers. mt_printf formats into a
// 2048-byte buffer (so a text is at most 2047 characters) and queues the text on print line 0
// without blocking; it adds nothing to the text: callers write their own "\r\n".
#pragma once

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

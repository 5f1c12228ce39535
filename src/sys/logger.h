// The board's logger: formats into a 2048-byte buffer and queues the text on print line 0
// without blocking. Adds nothing to the text: callers write their own "\r\n".
#pragma once

// The number of bytes queued; 0 when nothing was queued (line closed or full).
int mt_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

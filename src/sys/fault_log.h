// The fault log: the platform's fault handling appends a record to /fault_log.txt for every
// crash (its header line "=== Fault Time : ...", a "PC is at " line, a stack dump between
// "SP-dump Start:" and "SP-dump End:" lines). The board only reads, trims and deletes it.
// Every call opens the file anew and keeps no state. Records are numbered from 0, the oldest.
#pragma once

#include <cstddef>

// which >= 0, count > 0: copies count records from record `which` into buffer, terminated,
//   with the stack dumps when keepDump is non-zero. Bytes copied (without the terminator);
//   -3 no record `which`; -4 nothing copied. Never writes more than size bytes: a copy that
//   does not fit is cut there.
// which >= 0, count <= 0: -2.
// which -1: the number of records.
// which -2: a buffer size that holds any one record with its terminator; 0 without records.
// which -3: deletes the log; -1.
// which -4: the fault address of record `count` (the value after "PC is at ", at most 8
//   characters) and a terminator (size >= 9): its length; -4 no "PC is at " line or an empty
//   value; -3 no such record; -2 count negative or size below 9.
// other negative values: -2.
// Every mode returns -1 when the log cannot be opened.
int getfaultlog(int which, int count, char* buffer, int keepDump, std::size_t size);

// Keeps the newest `keep` records. 0 after trimming; the record count when there are keep or
// fewer (the file is left alone); -1 keep below 1; -2 no log or no record; -3 the work file
// cannot be created or written (the log is left untouched).
int resizefaultlog(int keep);

// Looks an address (hexadecimal text) up in the symbol map /etc/_app.map and copies the map
// line of the symbol holding it into out (at most size bytes with the terminator). The
// line's length; -1 no map; -2 no end marker; -3 the address lies beyond the end marker;
// -4 no line found.
int getsymbol(const char* addressText, char* out, std::size_t size);

// The console's line editor: reads one line from an input line as it is typed, echoes it to
// a print line (backspace, optional masking and lowercasing), recalls earlier lines with the
// terminal's up and down arrows, stops after a time of silence, and splits the line into at
// most 20 words. The remote line dialogues read their passwords through the same editor,
// straight from a COMM line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr int kParMaxWords = 20;
inline constexpr int kParMaxLine = 1600;
inline constexpr std::uint32_t kParNoTimeout = 0xFFFFFFFFu;
inline constexpr int kParNoRecord = -1;
inline constexpr int kParLineClosed = -4;
inline constexpr int kParTimedOut = -5;
// Width of the terminal line: a prompt and line this long are redrawn on a new line.
inline constexpr unsigned kParTerminalWidth = 80;

// The words point into line; the slots after the last word point to an empty text. A copy
// must go through par_copy_record, which points the copy's words into its own text.
struct ParArgs {
    int argc;
    char* argv[kParMaxWords];
    char line[kParMaxLine + 1];
    char raw[kParMaxLine + 3];
    int rawlen;
};

struct ParHistory {
    std::string prompt;
    int capacity = 0;
    int count = 0;
    int newest = 0;
    std::vector<ParArgs> entries;  // an entry with no words is free
};

// Reads one line: 0 (the word count may be 0), -1 no record, -4 input line closed, -5 the
// time-out (10 ms ticks of silence; kParNoTimeout waits without limit) passed. A negative
// echo line echoes nothing. Without a history, escape and "[" are ordinary characters.
int PAR_GetArguments(int echo_line, int input_line, int mask, int lower, ParArgs* rec, std::uint32_t timeout,
                     ParHistory* hist);

int par_parse(ParArgs* rec);
int par_checktimeout(std::int32_t start, std::uint32_t timeout);
void par_putc(int line, char c);
void par_puts(int line, const char* text, int len);
void par_deletechar(int line);
void par_newline(int line);
int par_lflongcmdline(int line, const ParHistory* hist, const ParArgs* rec);
void par_updatecmdline(int line, const ParArgs* old_rec, const ParArgs* new_rec);
void par_delete(int line, const ParArgs* rec);
// 0; -1 null history or capacity below 1; -2 no memory.
int par_init(ParHistory* hist, const char* prompt, int capacity);
void par_reset(ParHistory* hist);
int par_putkey(ParHistory* hist, const ParArgs* rec);
int par_getkey(const ParHistory* hist, ParArgs* rec, int offset);
const ParArgs* par_current(const ParHistory* hist);
int par_getindex(const ParHistory* hist, const ParArgs* entry);
int par_compare(const ParArgs* a, const ParArgs* b);
int par_copy(ParHistory* hist, ParArgs* rec, int index, int direction);
int par_move(ParHistory* hist, int step);
int par_count(ParHistory* hist, int increase);
void par_rawreset(ParArgs* rec);
int par_rawpush(ParArgs* rec, char c);
int par_rawpop(ParArgs* rec);
// Copies a whole record; the copy's words point into its own line text.
void par_copy_record(ParArgs* dst, const ParArgs* src);
// Clears the record: no words, empty texts.
void par_clear(ParArgs* rec);
// Sets whether the next read of an input line begins right after a carriage return (so that a
// leading LF or NUL is dropped): what a hand-over brings from the new source's last line.
void par_set_line_end(int input_line, bool after_cr);

namespace line {

// Where the editor's echo goes.
class EchoSink {
public:
    virtual ~EchoSink() = default;
    virtual void put(char c) = 0;
    virtual void puts(const char* text, int len) = 0;
};

// The editor itself, one character at a time, without I/O of its own: the unit the console's
// readers drive and the fuzzer feeds.
class LineEditor {
public:
    enum class Mode {
        kConsole,   // PAR_GetArguments: tab ignored, a full line ends with 0
        kDialogue,  // lm_GetArguments: no history, a full line without words ends with -1
    };
    enum Result { kMore = 1, kDone = 0, kFullNoWords = -1 };

    LineEditor(ParArgs* rec, bool mask, bool lower, ParHistory* hist, EchoSink* echo, Mode mode = Mode::kConsole);
    Result feed(unsigned char c);

private:
    void arrow(bool up);
    Result finish(bool full);

    ParArgs* rec_;
    bool mask_, lower_;
    ParHistory* hist_;
    EchoSink* echo_;
    Mode mode_;
    int n_ = 0;
    int p_ = 0;
    int f_ = -1;
    bool esc_ = false, bracket_ = false;
    int last_arrow_ = 0;  // +1 up, -1 down, 0 none
};

// Tracks a carriage return that ended a line: an LF or NUL right after it (the far end's
// "\r\n" or "\r\0") belongs to that line end, not to a new empty line.
class LineEndFilter {
public:
    // True when c is to be dropped.
    bool drop(unsigned char c) {
        const bool after_cr = after_cr_;
        after_cr_ = false;
        return after_cr && (c == '\n' || c == 0);
    }
    void ended_with(unsigned char c) { after_cr_ = c == '\r'; }
    bool after_cr() const { return after_cr_; }

private:
    bool after_cr_ = false;
};

}  // namespace line

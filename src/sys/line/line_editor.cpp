/*
 * Turns characters typed on a console input line into a record of words, with echo, backspace and
 * recall of earlier lines. PAR_GetArguments polls the input line and passes each character it
 * keeps to a LineEditor, which edits the caller's record and echoes through an EchoSink. When the
 * line is complete the editor has par_parse split it and par_putkey store it in a ring of records,
 * from which the arrow keys fetch it again. In a record, raw keeps the text whole while line is
 * cut into words that argv points to, so comparing and redrawing use raw.
 */
#include "sys/line/line_editor.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <new>

#include "sys/data_socket.h"
#include "sys/line/line_multiplexer.h"
#include "sys/line/line_ticks.h"

namespace {

constexpr char kEscape = 27;
constexpr char kBackspace = 8;

// A negative line number makes a silent sink, because par_putc and par_puts ignore it.
class PrintLineEcho : public line::EchoSink {
public:
    explicit PrintLineEcho(int line) : line_(line) {}
    void put(char c) override { par_putc(line_, c); }
    void puts(const char* text, int len) override { par_puts(line_, text, len); }

private:
    int line_;
};

void echo_repeat(line::EchoSink& e, char c, int count) {
    for (int i = 0; i < std::min(count, kParMaxLine); ++i) e.put(c);
}

void echo_delete(line::EchoSink& e, const ParArgs& rec) {
    echo_repeat(e, kBackspace, rec.rawlen);
    echo_repeat(e, ' ', rec.rawlen);
    echo_repeat(e, kBackspace, rec.rawlen);
}

// Overwrites in place to avoid blanking the whole line first. With 7 old characters and 4 new ones
// it sends 7 backspaces, the new text, 3 spaces over the leftovers and 3 backspaces, so the cursor
// ends right after the new text.
void echo_update(line::EchoSink& e, const ParArgs* old_rec, const ParArgs& new_rec) {
    if (old_rec != nullptr) echo_repeat(e, kBackspace, old_rec->rawlen);
    e.puts(new_rec.raw, new_rec.rawlen);
    if (old_rec != nullptr && old_rec->rawlen > new_rec.rawlen) {
        echo_repeat(e, ' ', old_rec->rawlen - new_rec.rawlen);
        echo_repeat(e, kBackspace, old_rec->rawlen - new_rec.rawlen);
    }
}

// True once prompt and text together fill the terminal's width: at a width of 80, a prompt of 10
// characters leaves room for 69. Without a history there is no prompt to count, and the answer is
// false.
bool too_long(const ParHistory* hist, const ParArgs& rec) {
    if (hist == nullptr) return false;
    return kParTerminalWidth - static_cast<unsigned>(hist->prompt.size()) <= static_cast<unsigned>(rec.rawlen);
}

void echo_prompt_line(line::EchoSink& e, const ParHistory& hist) {
    e.put('\n');
    e.put('\r');
    e.puts(hist.prompt.data(), static_cast<int>(hist.prompt.size()));
}

bool is_separator(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Whether a COMM line ended its last line with a carriage return, per input line.
std::array<line::LineEndFilter, kInputLines> g_input_line_ends;
std::mutex g_input_line_ends_lock;

}  // namespace

void par_clear(ParArgs* rec) {
    rec->argc = 0;
    rec->line[0] = 0;
    rec->raw[0] = 0;
    rec->rawlen = 0;
    // Pointing every word at the empty line lets a caller read any argv entry, whatever argc says.
    for (auto& w : rec->argv) w = rec->line;
}

void par_set_line_end(int input_line, bool after_cr) {
    if (input_line < 0 || input_line >= kInputLines) return;
    std::lock_guard g(g_input_line_ends_lock);
    auto& f = g_input_line_ends[static_cast<std::size_t>(input_line)];
    f = {};
    if (after_cr) f.ended_with('\r');
}

// The argv pointers refer to the record's own line buffer, so a plain structure copy would leave
// dst pointing into src. Each is rebased by its offset: a word at src->line + 4 becomes dst->line
// + 4. A pointer from elsewhere goes to the last byte, which is set to zero below and so reads as
// an empty word.
void par_copy_record(ParArgs* dst, const ParArgs* src) {
    if (dst == src) return;
    dst->argc = src->argc;
    std::memcpy(dst->line, src->line, sizeof dst->line);
    std::memcpy(dst->raw, src->raw, sizeof dst->raw);
    dst->rawlen = src->rawlen;
    for (int i = 0; i < kParMaxWords; ++i) {
        const char* w = src->argv[i];
        const bool inside = w != nullptr && w >= src->line && w <= src->line + kParMaxLine;
        dst->argv[i] = dst->line + (inside ? w - src->line : kParMaxLine);
    }
    dst->line[kParMaxLine] = 0;
}

int par_parse(ParArgs* rec) {
    if (rec == nullptr) return 0;
    rec->line[kParMaxLine] = 0;
    const std::size_t len = std::strlen(rec->line);
    // The whole text must be saved before the loop writes zeros over the separators in line.
    std::memcpy(rec->raw, rec->line, len + 1);
    rec->rawlen = static_cast<int>(len);
    rec->argc = 0;
    char* p = rec->line;
    while (rec->argc < kParMaxWords) {
        while (*p != 0 && is_separator(*p)) ++p;
        if (*p == 0) break;
        rec->argv[rec->argc++] = p;
        // The last word keeps the rest of the line, separators and all.
        if (rec->argc == kParMaxWords) {
            p += std::strlen(p);
            break;
        }
        while (*p != 0 && !is_separator(*p)) ++p;
        if (*p == 0) break;
        *p++ = 0;
    }
    // Here p stands on the terminating zero on each way out of the loop, so the unused words read
    // as empty strings.
    for (int i = rec->argc; i < kParMaxWords; ++i) rec->argv[i] = p;
    return rec->argc;
}

int par_checktimeout(std::int32_t start, std::uint32_t timeout) {
    if (timeout == kParNoTimeout) return 0;
    return lm_CheckTimeOut(start, timeout);
}

void par_putc(int line, char c) {
    if (line >= 0) LI_PutCharPrn(line, static_cast<unsigned char>(c));
}

void par_puts(int line, const char* text, int len) {
    if (line >= 0) LI_PutStringPrn(line, text, len);
}

void par_deletechar(int line) {
    par_putc(line, kBackspace);
    par_putc(line, ' ');
    par_putc(line, kBackspace);
}

void par_newline(int line) {
    par_putc(line, '\n');
    par_putc(line, '\r');
}

int par_lflongcmdline(int line, const ParHistory* hist, const ParArgs* rec) {
    if (rec == nullptr || !too_long(hist, *rec)) return 0;
    PrintLineEcho e(line);
    echo_prompt_line(e, *hist);
    return 1;
}

void par_updatecmdline(int line, const ParArgs* old_rec, const ParArgs* new_rec) {
    if (new_rec == nullptr) return;
    PrintLineEcho e(line);
    echo_update(e, old_rec, *new_rec);
}

void par_delete(int line, const ParArgs* rec) {
    if (rec == nullptr) return;
    PrintLineEcho e(line);
    echo_delete(e, *rec);
}

int par_init(ParHistory* hist, const char* prompt, int capacity) {
    if (hist == nullptr || capacity < 1) return -1;
    try {
        // Built aside, so that a failed allocation leaves the history's former entries and
        // counters as they were.
        std::vector<ParArgs> entries(static_cast<std::size_t>(capacity));
        for (auto& e : entries) par_clear(&e);
        hist->prompt = prompt != nullptr ? prompt : "";
        // Moving the vector hands over its storage without relocating the records, so the argv
        // pointers set by par_clear stay valid.
        hist->entries = std::move(entries);
    } catch (const std::bad_alloc&) {
        return -2;
    }
    hist->capacity = capacity;
    hist->count = 0;
    hist->newest = 0;
    return 0;
}

void par_reset(ParHistory* hist) {
    if (hist == nullptr) return;
    hist->newest = 0;
    hist->count = 0;
    for (auto& e : hist->entries) par_clear(&e);
}

// Stores a line as the newest entry. Blank lines are refused, and a repeat of the newest entry
// returns 1 without being stored again; a repeat of an older one is stored. Once the ring is full,
// the step forward lands on the oldest entry and overwrites it: with capacity 3 and newest 2, the
// next line goes to slot 0.
int par_putkey(ParHistory* hist, const ParArgs* rec) {
    if (hist == nullptr || rec == nullptr || rec->argc == 0 || hist->capacity < 1) return 0;
    if (hist->count == 0) {
        hist->newest = 0;
        par_copy_record(&hist->entries[0], rec);
        hist->count = 1;
        return 1;
    }
    if (par_compare(&hist->entries[static_cast<std::size_t>(hist->newest)], rec) == 0) return 1;
    par_move(hist, 1);
    par_copy_record(&hist->entries[static_cast<std::size_t>(hist->newest)], rec);
    par_count(hist, 1);
    return 1;
}

int par_getkey(const ParHistory* hist, ParArgs* rec, int offset) {
    if (hist == nullptr || hist->count == 0) return -1;
    // The remainder keeps the sign of the offset, hence the correction below. With 3 entries,
    // newest 0 and offset -1, the result is -1, which becomes 2.
    int index = (hist->newest + (offset % hist->count)) % hist->count;
    if (index < 0) index += hist->count;
    if (rec != nullptr) par_copy_record(rec, &hist->entries[static_cast<std::size_t>(index)]);
    return index;
}

// The pointer leads into the ring itself, so later par_putkey calls may change the text behind it,
// and par_init replaces the storage.
const ParArgs* par_current(const ParHistory* hist) {
    if (hist == nullptr || hist->count == 0) return nullptr;
    return &hist->entries[static_cast<std::size_t>(hist->newest)];
}

// Looks for the entry by address, not by text: a copy of an entry gives -2.
int par_getindex(const ParHistory* hist, const ParArgs* entry) {
    if (hist == nullptr || entry == nullptr) return -1;
    for (std::size_t i = 0; i < hist->entries.size(); ++i) {
        if (&hist->entries[i] == entry) return static_cast<int>(i);
    }
    return -2;
}

// Tells only equal (0) from different (1), not an order. Comparing line instead would stop at the
// zero after the first word.
int par_compare(const ParArgs* a, const ParArgs* b) { return std::strcmp(a->raw, b->raw) != 0 ? 1 : 0; }

// A negative index means the newest entry. Direction 1 writes rec into the slot, and other values
// read the slot into rec; newest and count stay unchanged either way.
int par_copy(ParHistory* hist, ParArgs* rec, int index, int direction) {
    if (hist == nullptr || rec == nullptr || index >= hist->capacity) return 0;
    if (index < 0) index = hist->newest;
    ParArgs& slot = hist->entries[static_cast<std::size_t>(index)];
    if (direction == 1) par_copy_record(&slot, rec);
    else par_copy_record(rec, &slot);
    return 1;
}

int par_move(ParHistory* hist, int step) {
    if (hist == nullptr) return -1;
    int n = hist->newest + step;
    if (n < 0) n = -n;
    // Wraps at the capacity, not the count, so fresh slots are used up before old ones are
    // overwritten.
    if (n >= hist->capacity) n %= hist->capacity;
    hist->newest = n;
    return n;
}

int par_count(ParHistory* hist, int increase) {
    if (hist == nullptr) return 0;
    if (increase > 0) hist->count = std::min(hist->count + increase, hist->capacity);
    return hist->count;
}

void par_rawreset(ParArgs* rec) {
    rec->raw[0] = 0;
    rec->rawlen = 0;
}

int par_rawpush(ParArgs* rec, char c) {
    // Leading spaces stay out of raw, although the editor still puts them in line.
    if (c == ' ' && rec->rawlen == 0) return 0;
    if (rec->rawlen >= kParMaxLine + 2) return rec->rawlen;
    rec->raw[rec->rawlen++] = c;
    rec->raw[rec->rawlen] = 0;
    return rec->rawlen;
}

int par_rawpop(ParArgs* rec) {
    if (rec->rawlen > 0) rec->raw[--rec->rawlen] = 0;
    return rec->rawlen;
}

namespace line {

LineEditor::LineEditor(ParArgs* rec, bool mask, bool lower, ParHistory* hist, EchoSink* echo, Mode mode)
    : rec_(rec), mask_(mask), lower_(lower), hist_(mode == Mode::kDialogue ? nullptr : hist), echo_(echo),
      mode_(mode) {
    par_clear(rec_);
}

// Parsing comes first because par_putkey relies on argc and raw. par_parse also rebuilds raw from
// line, so the history receives the text as stored there, lower-cased if that was asked for.
LineEditor::Result LineEditor::finish(bool full) {
    rec_->line[n_] = 0;
    par_parse(rec_);
    if (hist_ != nullptr && rec_->argc > 0) par_putkey(hist_, rec_);
    if (full && mode_ == Mode::kDialogue && rec_->argc == 0) return kFullNoWords;
    return kDone;
}

// Takes one character and returns kMore until the line is complete. An arrow key arrives as three
// characters, ESC, '[' and a letter, so esc_ and bracket_ carry the sequence across calls. Without
// a history neither flag is set, and ESC and '[' are ordinary text.
LineEditor::Result LineEditor::feed(unsigned char uc) {
    const char c = static_cast<char>(uc);
    if (c == '\t' && mode_ == Mode::kConsole) return kMore;
    if ((c == 'C' || c == 'D') && (esc_ || bracket_)) return kMore;
    if (hist_ != nullptr && c == kEscape) {
        esc_ = true;
        return kMore;
    }
    if (hist_ != nullptr && c == '[') {
        bracket_ = true;
        return kMore;
    }
    if ((c == 'A' || c == 'B') && esc_ && bracket_) {
        arrow(c == 'A');
        return kMore;
    }
    // Any character that gets this far ends the browsing, so the next Up starts from the newest
    // entry. The parts of an arrow sequence return earlier; resetting on them would make each Up
    // show the newest entry again.
    esc_ = bracket_ = false;
    last_arrow_ = 0;
    p_ = 0;
    f_ = -1;
    if (c == '\n' || c == '\r') {
        echo_->put('\n');
        echo_->put('\r');
        return finish(false);
    }
    if (c == kBackspace) {
        if (n_ > 0) {
            echo_->put(kBackspace);
            echo_->put(' ');
            echo_->put(kBackspace);
            par_rawpop(rec_);
            --n_;
        }
        return kMore;
    }
    if (mode_ == Mode::kConsole) par_rawpush(rec_, c);
    echo_->put(mask_ && c != ' ' ? '*' : c);
    // The conversion uses the unsigned value because tolower is undefined for negative ones other
    // than EOF.
    rec_->line[n_++] = lower_ ? static_cast<char>(std::tolower(uc)) : c;
    // A full line completes without Enter, and finish puts its terminator at index kParMaxLine.
    if (n_ >= kParMaxLine) return finish(true);
    return kMore;
}

// p_ is the offset from the newest entry that another key in the same direction will show, so a
// change of direction must go back two steps. Two Ups show offsets 0 and -1 and leave p_ at -2; a
// Down then raises p_ to -1 and sets d to 1, looks up offset 0, and leaves p_ at 1.
void LineEditor::arrow(bool up) {
    int d = 0;
    if (up) {
        if (last_arrow_ < 0) {
            p_ -= 1;
            d = -1;
        }
        last_arrow_ = 1;
    } else {
        if (last_arrow_ > 0) {
            p_ += 1;
            d = 1;
        }
        last_arrow_ = -1;
    }
    ParArgs scratch;
    par_clear(&scratch);
    const int index = par_getkey(hist_, &scratch, p_ + d);
    // An empty history gives index -1. A text equal to the current one is not redrawn, but the
    // position below still moves on.
    if (index >= 0 && par_compare(&scratch, rec_) != 0) {
        if (f_ == -1) f_ = hist_->newest;
        // Offset 0 is the newest entry itself, not a full round. With 3 entries, a fourth Up looks
        // up offset -3, which is index f_ again.
        if (p_ + d != 0 && index == f_) {
            // Round to the newest entry again: an empty line comes first.
            if (too_long(hist_, *rec_)) echo_prompt_line(*echo_, *hist_);
            else echo_delete(*echo_, *rec_);
            par_clear(rec_);
            n_ = 0;
            p_ = 0;
            return;
        }
        // A line that has filled the terminal's width cannot be erased reliably with backspaces,
        // so the prompt and entry are written on a new line.
        if (too_long(hist_, *rec_)) {
            echo_prompt_line(*echo_, *hist_);
            echo_update(*echo_, nullptr, scratch);
        } else {
            echo_update(*echo_, rec_, scratch);
        }
        par_copy_record(rec_, &scratch);
        // The copied line is cut into words by zeros; raw restores the separators, so typing can
        // continue at the end.
        std::memcpy(rec_->line, scratch.raw, static_cast<std::size_t>(scratch.rawlen) + 1);
        // Keeps a slot free for the next character, which feed stores before it checks for a full
        // line.
        n_ = std::min(scratch.rawlen, kParMaxLine - 1);
    }
    p_ += d;
    p_ += up ? -1 : 1;
}

}  // namespace line

// Blocks until a line is complete, the input line closes or the timeout passes. Closing and
// timeout clear the record, so no partial line is left in it. A blank line also returns 0, with
// argc 0.
int PAR_GetArguments(int echo_line, int input_line, int mask, int lower, ParArgs* rec, std::uint32_t timeout,
                     ParHistory* hist) {
    if (rec == nullptr) return kParNoRecord;
    PrintLineEcho echo(echo_line);
    line::LineEditor editor(rec, mask != 0, lower != 0, hist, &echo);
    std::int32_t start = lm_gettimeby10ms();
    // Guards the array of line-end states; other line numbers are still read, but without the
    // filter.
    const bool tracked = input_line >= 0 && input_line < kInputLines;
    for (;;) {
        unsigned char c = 0;
        const int r = LI_GetCharInput(input_line, &c);
        if (r == kInpLineClosed) {
            par_clear(rec);
            return kParLineClosed;
        }
        if (r != 0) {
            if (par_checktimeout(start, timeout)) {
                par_clear(rec);
                return kParTimedOut;
            }
            vm_DataSleep(1);
            continue;
        }
        // Each character received restarts the timeout, which therefore limits the pause between
        // characters and not the whole entry.
        start = lm_gettimeby10ms();
        if (tracked) {
            std::lock_guard g(g_input_line_ends_lock);
            if (g_input_line_ends[static_cast<std::size_t>(input_line)].drop(c)) continue;
        }
        if (editor.feed(c) != line::LineEditor::kMore) {
            // Remembered beyond this call, because the LF of a CR LF pair may arrive after the CR
            // has already completed the line.
            if (tracked) {
                std::lock_guard g(g_input_line_ends_lock);
                g_input_line_ends[static_cast<std::size_t>(input_line)].ended_with(c);
            }
            return 0;
        }
    }
}

// The console's input handling: bytes typed into the line editor (console mode, with and
// without a history, masked or not) and into the login dialogue's reader, every finished line
// judged as a password and as a stop word.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "sys/line/line_editor.h"
#include "sys/line/remote_lines.h"

namespace {

class CountingEcho : public line::EchoSink {
public:
    void put(char) override { ++bytes; }
    void puts(const char*, int len) override {
        if (len < 0) __builtin_trap();
        bytes += static_cast<std::size_t>(len);
    }
    std::size_t bytes = 0;
};

// Words are checked on a finished line; a line still being edited only keeps its bounds.
void check_record(const ParArgs& rec, bool finished) {
    if (rec.argc < 0 || rec.argc > kParMaxWords) __builtin_trap();
    if (rec.rawlen < 0 || rec.rawlen > kParMaxLine + 2 || rec.raw[rec.rawlen] != 0) __builtin_trap();
    for (int i = 0; i < kParMaxWords; ++i) {
        const char* w = rec.argv[i];
        if (w < rec.line || w > rec.line + kParMaxLine) __builtin_trap();
        if (finished && i < rec.argc && (*w == 0 || std::strlen(w) > kParMaxLine)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    const bool mask = flags & 1, lower = flags & 2, with_history = flags & 4, dialogue = flags & 8;
    static ParHistory hist;
    static bool made = par_init(&hist, "\n\rmain> ", 10) == 0;
    if (!made) return 0;
    if (flags & 16) par_reset(&hist);
    ParArgs rec;
    CountingEcho echo;
    line::LineEndFilter ends;
    const auto mode = dialogue ? line::LineEditor::Mode::kDialogue : line::LineEditor::Mode::kConsole;
    auto editor = std::make_unique<line::LineEditor>(&rec, mask, lower, with_history ? &hist : nullptr, &echo, mode);
    int failures = 0;
    for (std::size_t i = 1; i < size; ++i) {
        if (ends.drop(data[i])) continue;
        const auto r = editor->feed(data[i]);
        if (r == line::LineEditor::kMore) continue;
        ends.ended_with(data[i]);
        check_record(rec, true);
        if (dialogue) {
            line::tcp_login_step(r == line::LineEditor::kDone ? 0 : -1, rec, &failures);
            line::is_stop_word(rec);
            if (failures > kTcpPasswordAttempts) __builtin_trap();
            if (failures == kTcpPasswordAttempts) failures = 0;
        }
        editor = std::make_unique<line::LineEditor>(&rec, mask, lower, with_history ? &hist : nullptr, &echo, mode);
    }
    check_record(rec, false);
    if (hist.count < 0 || hist.count > hist.capacity || hist.newest < 0 || hist.newest >= hist.capacity) __builtin_trap();
    return 0;
}

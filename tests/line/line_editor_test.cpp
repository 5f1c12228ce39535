// The line editor as keystroke tables on the bare editor (echo captured), and PAR_GetArguments
// over real print and input lines for what needs them: the time-out on a stepped clock, the
// line end a terminal sends as CR LF, a closed input line.
#include "sys/line/line_editor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>

#include "line/line_tables.h"
#include "line/pty_harness.h"
#include "platform/ipc_keys.h"
#include "platform/mono_clock.h"
#include "sys/line/line_driver.h"
#include "sys/line/line_multiplexer.h"

namespace {

using line::LineEditor;

// Both ways of echoing append to one string, so a test sees the exact bytes in the order the
// editor wrote them.
class StringEcho : public line::EchoSink {
public:
    void put(char c) override { out += c; }
    void puts(const char* text, int len) override { out.append(text, static_cast<std::size_t>(len)); }
    std::string out;
};

// An arrow is three bytes, and the editor receives them one feed() at a time, so it has to
// remember where it is in the sequence between calls.
const std::string kUp = "\x1b[A";
const std::string kDown = "\x1b[B";

// A result still at kMore means the keys ran out before the editor ended the line.
struct Typed {
    LineEditor::Result result = LineEditor::kMore;
    std::string echo;
    std::string raw;
    std::vector<std::string> words;
};

// Feeds keys until the editor ends the line (or the keys run out).
Typed type(const std::string& keys, ParHistory* hist = nullptr, bool mask = false, bool lower = false,
           LineEditor::Mode mode = LineEditor::Mode::kConsole) {
    ParArgs rec;
    StringEcho echo;
    LineEditor ed(&rec, mask, lower, hist, &echo, mode);
    Typed t;
    for (unsigned char c : keys) {
        t.result = ed.feed(c);
        // Keys after the one that ends the line are not fed: of a full line followed by "tail",
        // the tail never reaches the editor.
        if (t.result != LineEditor::kMore) break;
    }
    t.echo = echo.out;
    t.raw.assign(rec.raw, static_cast<std::size_t>(rec.rawlen));
    // The words are copied into strings because rec, which holds their text, is gone once this
    // function returns.
    for (int i = 0; i < rec.argc; ++i) t.words.emplace_back(rec.argv[i]);
    return t;
}

// Builds the words with single spaces between: words_of(1, 3) gives "w1 w2 w3", and from greater
// than to gives an empty string.
std::string words_of(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += (s.empty() ? "" : " ") + std::string("w") + std::to_string(i);
    return s;
}

TEST(LineEditor, KeystrokeTable) {
    struct Case {
        const char* name;
        std::string keys;
        bool mask, lower;
        std::string echo;
        std::vector<std::string> words;
    };
    // The line end is echoed as "\n\r" whether LF or CR was typed. Erasing echoes "\b \b": step
    // back, blank the character, step back again. The literals with \x0b and \x0c are split
    // because a hex escape takes every hex digit after it, so "\x0bb" would not be a separator
    // followed by the letter b.
    const Case cases[] = {
        {"backspace erases on the terminal", "ab\bc\n", false, false, "ab\b \bc\n\r", {"ac"}},
        {"backspace on an empty line is ignored", "\b\ba\r", false, false, "a\n\r", {"a"}},
        {"mask echoes stars but not spaces", "ab cd\n", true, false, "** **\n\r", {"ab", "cd"}},
        {"lowercase stores lowered, echoes as typed", "RvOm X\n", false, true, "RvOm X\n\r", {"rvom", "x"}},
        {"tab is ignored", "a\tb\n", false, false, "ab\n\r", {"ab"}},
        {"only spaces give no words", "   \n", false, false, "   \n\r", {}},
        {"separators 9 to 13 split words", "a\x0b" "b\x0c" "c\n", false, false, "a\x0b" "b\x0c" "c\n\r",
         {"a", "b", "c"}},
        {"without a history escape and [ are characters", "\x1b[A\n", false, false, "\x1b[A\n\r",
         {"\x1b[A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Typed t = type(c.keys, nullptr, c.mask, c.lower);
        EXPECT_EQ(t.result, LineEditor::kDone);
        EXPECT_EQ(t.echo, c.echo);
        EXPECT_EQ(t.words, c.words);
    }
}

TEST(LineEditor, TwentyFiveWordsGiveTwentyTheLastHoldingTheRest) {
    // Words 1 to 19 get an entry each; the twentieth entry is the unsplit text "w20 w21 w22 w23
    // w24 w25", so nothing past the limit is lost.
    const Typed t = type(words_of(1, 25) + "\n");
    ASSERT_EQ(t.words.size(), 20u);
    EXPECT_EQ(t.words[18], "w19");
    EXPECT_EQ(t.words[19], words_of(20, 25));
}

TEST(LineEditor, AFullLineEndsWithoutALineEnd) {
    const std::string full(kParMaxLine, 'x');
    Typed t = type(full + "tail");
    EXPECT_EQ(t.result, LineEditor::kDone);
    // The character that fills the line ends it, so unlike a typed line end it adds no "\n\r" to
    // the echo.
    EXPECT_EQ(t.echo, full);
    EXPECT_EQ(t.words, std::vector<std::string>{full});
    // The login reader ends a full line of nothing but spaces with -1.
    t = type(std::string(kParMaxLine, ' '), nullptr, true, true, LineEditor::Mode::kDialogue);
    EXPECT_EQ(t.result, LineEditor::kFullNoWords);
    // The same mode and length with a word in the line gives kDone, so the special result depends
    // on there being no words, not on the line being full.
    t = type(std::string(kParMaxLine, 'x'), nullptr, true, true, LineEditor::Mode::kDialogue);
    EXPECT_EQ(t.result, LineEditor::kDone);
}

class History : public ::testing::Test {
protected:
    // Ten is the ring's size; the test that enters eleven lines depends on it.
    void SetUp() override { ASSERT_EQ(par_init(&hist_, "\n\rmain> ", 10), 0); }
    // The editor itself stores the line in the ring when the line end arrives; what type() returns
    // is not needed here.
    void enter(const std::string& line) { type(line + "\n", &hist_); }
    ParHistory hist_;
};

TEST_F(History, ArrowsWalkTheRing) {
    struct Case {
        const char* name;
        std::string keys;
        std::string want;
    };
    // With three lines held, going up passes l3, l2, l1, then an empty line, then l3 again, while
    // going down from l3 leads straight to l1. Right after an arrow a bare A still counts as a
    // direction and C or D is swallowed, but x is text. In the last row two backspaces erase the
    // recalled l2 and reset the walk, so the next up gives l3; a continued walk would have given
    // l1.
    const Case cases[] = {
        {"up: newest", kUp, "l3"},
        {"up up", kUp + kUp, "l2"},
        {"up x3: oldest", kUp + kUp + kUp, "l1"},
        {"up x4: an empty line", kUp + kUp + kUp + kUp, ""},
        {"up x5: newest again", kUp + kUp + kUp + kUp + kUp, "l3"},
        {"up up down: back to newer", kUp + kUp + kDown, "l3"},
        {"down from the newest: oldest", kUp + kDown, "l1"},
        {"a capital A right after an arrow is another arrow", kUp + "A", "l2"},
        {"C and D after an arrow are ignored", kUp + "CD", "l3"},
        {"typing after an arrow edits the recalled line", kUp + "x", "l3x"},
        {"a typed letter resets the walk", kUp + kUp + "\b\b" + kUp, "l3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A recalled line that is entered becomes the newest: each case starts afresh.
        ASSERT_EQ(par_init(&hist_, "\n\rmain> ", 10), 0);
        // The order matters: l1 becomes the oldest line and l3 the newest, which the wanted values
        // rely on.
        enter("l1");
        enter("l2");
        enter("l3");
        const Typed t = type(c.keys + "\n", &hist_);
        EXPECT_EQ(t.raw, c.want);
    }
}

TEST_F(History, RecallRedrawsTheLineOnTheTerminal) {
    enter("status");
    enter("ls");
    // "ls" drawn, then replaced by "status" (backspaces over the old, the new text), then
    // "ls" again over "status", whose longer tail is blanked.
    const Typed back = type(kUp + kUp + kDown + "\n", &hist_);
    // The last redraw goes back six places over "status", writes "ls" and four blanks over the
    // remaining "atus", then steps back four so that the cursor stands right after "ls".
    EXPECT_EQ(back.echo, "ls\b\bstatus\b\b\b\b\b\bls    \b\b\b\b\n\r");
}

TEST_F(History, DuplicatesAndEmptyLinesAreNotStored) {
    enter("abc");
    enter("abc");
    enter("   ");
    // The second "abc" repeats the newest line and the third line has no words, so one entry
    // remains.
    EXPECT_EQ(hist_.count, 1);
    enter("def");
    enter("abc");
    // "abc" is stored again once "def" lies between: a line is compared with the newest entry, not
    // with the whole ring.
    EXPECT_EQ(hist_.count, 3);
}

TEST_F(History, TheEleventhLineReplacesTheOldest) {
    for (int i = 1; i <= 11; ++i) enter("line" + std::to_string(i));
    EXPECT_EQ(hist_.count, 10);
    // Walking without entering a line: the ring is unchanged.
    ParArgs rec;
    StringEcho echo;
    // One editor is fed directly, without type(), so that rec can be looked at after each arrow
    // while the line is still open.
    LineEditor ed(&rec, false, false, &hist_, &echo);
    for (int i = 11; i >= 2; --i) {
        for (unsigned char c : kUp) ed.feed(c);
        SCOPED_TRACE(i);
        EXPECT_EQ(std::string(rec.raw, static_cast<std::size_t>(rec.rawlen)), "line" + std::to_string(i));
    }
    // After line11 down to line2, one more up gives the empty line, which shows that line1 has
    // left the ring.
    for (unsigned char c : kUp) ed.feed(c);
    EXPECT_EQ(rec.rawlen, 0);
}

TEST_F(History, RingHelpers) {
    // An empty ring has no newest entry, so the helpers answer -1 and a null pointer instead of an
    // index or a record.
    EXPECT_EQ(par_getkey(&hist_, nullptr, 0), -1);
    EXPECT_EQ(par_current(&hist_), nullptr);
    enter("a");
    enter("b");
    EXPECT_EQ(par_getkey(&hist_, nullptr, 0), 1);
    EXPECT_EQ(par_getkey(&hist_, nullptr, -1), 0);
    // With "a" at 0 and "b" at 1, the steps agree with wrapping round the two lines held: 1 - 1 =
    // 0, and 1 + 5 = 6, which is 0 modulo 2.
    EXPECT_EQ(par_getkey(&hist_, nullptr, 5), 0);
    EXPECT_EQ(par_getindex(&hist_, par_current(&hist_)), 1);
    ParArgs outside;
    // A record that is not one of the ring's own gives -2, apart from the -1 of an empty ring.
    EXPECT_EQ(par_getindex(&hist_, &outside), -2);
    EXPECT_EQ(par_move(&hist_, -3), 2);
    EXPECT_EQ(par_move(&hist_, 9), 1);
    EXPECT_EQ(par_init(&hist_, "x", 0), -1);
    par_reset(&hist_);
    EXPECT_EQ(hist_.count, 0);
}

TEST(LineEditorRecord, CopiesPointIntoTheirOwnText) {
    ParArgs a;
    par_clear(&a);
    std::strcpy(a.line, "one two");
    par_parse(&a);
    ParArgs b;
    par_copy_record(&b, &a);
    // Overwriting the source after the copy exposes shared text: if b.argv still pointed into
    // a.line, the words would read "xxx" and "yyy".
    std::strcpy(a.line, "xxx yyy");
    ASSERT_EQ(b.argc, 2);
    EXPECT_STREQ(b.argv[0], "one");
    EXPECT_STREQ(b.argv[1], "two");
    // The entry after the last word must be an empty string, not null; EXPECT_STREQ tells the two
    // apart.
    EXPECT_STREQ(b.argv[2], "");
}

// ---- PAR_GetArguments over real lines: COMM line 2 is a scripted user line ----

std::mutex g_keys_lock;
std::deque<unsigned char> g_keys;

// Returns 0 at once when no key is waiting, so a caller is never held here.
int script_recv(unsigned char* c, void*) {
    std::lock_guard g(g_keys_lock);
    if (g_keys.empty()) return 0;
    *c = g_keys.front();
    g_keys.pop_front();
    return 1;
}
// Output sent to the line is discarded and reported as sent; the tests read the echo from the
// print line's queue instead.
int script_send(unsigned char, void*) { return 1; }
int script_send_packet(const char*, int len, void*) { return len; }
int script_check(void*) {
    std::lock_guard g(g_keys_lock);
    return g_keys.empty() ? 0 : 1;
}

class EditorOverLines : public ::testing::Test {
protected:
    void SetUp() override {
        test::fresh_console_lines();
        const int fd = -1;
        // The callbacks ignore their user data, so a descriptor of -1 is enough to open the line.
        ASSERT_NE(COMM_Open_Line_IF(2, script_recv, script_send, nullptr, script_send_packet, script_check, nullptr,
                                    &fd, sizeof fd),
                  nullptr);
        ASSERT_EQ(LI_OpenPrint(1, 2, 16384, 1), 0);
        ASSERT_EQ(LI_OpenInput(1, 2, 1024, 1), 0);
        // From here the clock moves when a test advances it, so time-outs do not depend on how
        // fast the machine runs.
        platform::use_manual_mono_clock(1'000'000);
    }
    void TearDown() override {
        platform::use_real_mono_clock();
        test::remove_console_lines();
    }
    // Types the keys and moves them all into input line 1, as the pump would.
    void keys(const std::string& s) {
        {
            // The lock has a scope of its own because script_check() takes the same mutex, which
            // is not recursive: holding it into the loop below would deadlock.
            std::lock_guard g(g_keys_lock);
            g_keys.insert(g_keys.end(), s.begin(), s.end());
        }
        while (script_check(nullptr)) LI_PutCharInput(1);
    }
    int read_line(ParArgs* rec, std::uint32_t timeout = kParNoTimeout) {
        return PAR_GetArguments(1, 1, 0, 0, rec, timeout, nullptr);
    }
    // A read of input already queued: it must end at once; a hung one is ended by closing
    // the input line.
    int read_queued(ParArgs* rec) {
        // The read runs on another thread so that this one can notice a hang; five seconds bounds
        // a failure and costs nothing when the read ends promptly.
        auto reader = std::async(std::launch::async, [&] { return read_line(rec); });
        if (reader.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the read did not end";
            LI_CloseInput(1);
        }
        return reader.get();
    }
};

TEST_F(EditorOverLines, LineFeedOrNulAfterACarriageReturnIsNotASecondLine) {
    ParArgs rec;
    using namespace std::string_literals;
    // The s suffix builds the string with its full length; as a plain literal it would end at the
    // embedded NUL.
    keys("abc\r\ndef\r\0ghi\n\nx\r\r"s);
    std::vector<std::string> lines;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(read_queued(&rec), 0);
        lines.emplace_back(rec.raw, static_cast<std::size_t>(rec.rawlen));
    }
    // A second LF is a line of its own; so is a second CR.
    EXPECT_EQ(lines, (std::vector<std::string>{"abc", "def", "ghi", "", "x"}));
    // The sixth read gets the second CR after x: an empty line, not a leftover of the line before.
    ASSERT_EQ(read_queued(&rec), 0);
    EXPECT_EQ(rec.rawlen, 0);
}

TEST_F(EditorOverLines, TimeOutCountsTicksOfSilenceOnTheSteppedClock) {
    ParArgs rec;
    auto reader = std::async(std::launch::async, [&] { return read_line(&rec, 500); });
    // Typing restarts the time-out.
    platform::advance_mono_clock_ms(4000);
    keys("a");
    // Its echo shows the reader has taken the key, and so restarted its count, before the step.
    std::string echo;
    ASSERT_TRUE(test::wait_for([&] {
        char buf[kPrnMaxText];
        for (int n; (n = LI_GetStringPrn(1, buf)) > 0;) echo.append(buf, static_cast<std::size_t>(n));
        return echo == "a";
    }));
    // Now 8000 ms have passed in all but 4000 since the key. 500 ticks outlast 4000 ms and are
    // over by 5100, so without the restart the read would already have ended.
    platform::advance_mono_clock_ms(4000);
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    platform::advance_mono_clock_ms(1100);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), kParTimedOut);
    // The unfinished "a" is not handed over as a word when the read times out.
    EXPECT_EQ(rec.argc, 0);
}

TEST_F(EditorOverLines, WithoutATimeOutOnlyALineEndsTheRead) {
    ParArgs rec;
    auto reader = std::async(std::launch::async, [&] { return read_line(&rec, kParNoTimeout); });
    // This step is far longer than the one that ends a 500-tick read, yet the read must go on
    // waiting.
    platform::advance_mono_clock_ms(100'000'000);
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    keys("ok\n");
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
    EXPECT_STREQ(rec.argv[0], "ok");
}

TEST_F(EditorOverLines, EchoGoesToThePrintLineAndAClosedInputLineEndsTheRead) {
    ParArgs rec;
    keys("hi\n");
    ASSERT_EQ(read_queued(&rec), 0);
    std::string echo;
    char buf[kPrnMaxText];
    for (int n; (n = LI_GetStringPrn(1, buf)) > 0;) echo.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(echo, "hi\n\r");
    LI_CloseInput(1);
    EXPECT_EQ(read_line(&rec), kParLineClosed);
    // The input line is already closed here, so this result also shows that a missing record is
    // reported ahead of a closed line.
    EXPECT_EQ(PAR_GetArguments(1, 1, 0, 0, nullptr, 0, nullptr), kParNoRecord);
}

}  // namespace

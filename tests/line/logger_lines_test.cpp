// The logger over the real print and input lines: the cutting rule of a full line, text
// logged before the line opens, and the whole path to a terminal under eight writers.
#include "sys/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "line/line_tables.h"
#include "line/pty_harness.h"
#include "platform/ipc_keys.h"
#include "sys/app_services.h"
#include "sys/line/line_driver.h"
#include "sys/line/line_multiplexer.h"

namespace {

class LoggerOverLinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::fresh_console_lines();
    }
    void TearDown() override {
        test::remove_console_lines();
    }
    // Opens print line 0 with 'capacity' bytes and leaves exactly 'free' of them free.
    void open_with_free(std::uint32_t capacity, std::uint32_t free) {
        ASSERT_EQ(LI_OpenPrint(0, 0, capacity, 1), 0);
        // The count starts again with each opening, because one test reopens the line for every
        // row of its table.
        fillers_ = 0;
        std::uint32_t left = capacity - free;
        while (left > 0) {
            // The filling goes in pieces of at most 1000 bytes: for 4096 with 100 free, 3996 bytes
            // go in as three of 1000 and one of 996.
            const int n = static_cast<int>(std::min<std::uint32_t>(left, 1000));
            const std::string filler(static_cast<size_t>(n), 'f');
            ASSERT_EQ(LI_PutStringPrn(0, filler.data(), n), n);
            left -= static_cast<std::uint32_t>(n);
            ++fillers_;
        }
    }
    // The text queued after the fillers, "" when there is none.
    std::string text_after_fillers() {
        char buf[kPrnMaxText];
        // A read takes one text, so one read per filler leaves the logged text at the front.
        for (int i = 0; i < fillers_; ++i) LI_GetStringPrn(0, buf);
        const int n = LI_GetStringPrn(0, buf);
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }

    int fillers_ = 0;
};

TEST_F(LoggerOverLinesTest, CuttingRule) {
    struct Case {
        const char* name;
        std::uint32_t free;
        int text;
        std::string want;
    };
    // Two limits meet here. A line short of room cuts the text and adds the mark: 100 free gives
    // 97 characters and 3 bytes of mark. The last row has a whole empty line of 4096, so the
    // formatting buffer alone shortens the text and no mark is added.
    const Case cases[] = {
        {"2 free: dropped", 2, 10, ""},
        {"3 free: the mark alone", 3, 10, "~\n\r"},
        {"exactly fitting: whole", 10, 10, std::string(10, 'x')},
        {"100 free, 300 characters", 100, 300, std::string(97, 'x') + "~\n\r"},
        {"5,000 characters: the buffer's 2,047", 4096, 5000, std::string(2047, 'x')},
    };
    const std::string text(5000, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        line::close_all_lines();
        LI_PrnInitialize();
        open_with_free(4096, c.free);
        // The precision takes the first c.text characters of the long string, and the result must
        // count the bytes queued, mark included, not the length asked for.
        EXPECT_EQ(mt_printf("%.*s", c.text, text.c_str()), static_cast<int>(c.want.size()));
        EXPECT_EQ(text_after_fillers(), c.want);
    }
}

TEST_F(LoggerOverLinesTest, NothingBeforeTheLineIsOpen) {
    EXPECT_EQ(mt_printf("early %d\r\n", 1), 0);
    ASSERT_EQ(LI_OpenPrint(0, 0, 16384, 1), 0);
    // The nine bytes are "later 2" and its CR LF.
    EXPECT_EQ(mt_printf("later %d\r\n", 2), 9);
    // No fillers were written, so each call of text_after_fillers() reads the next queued text
    // directly.
    fillers_ = 0;
    EXPECT_EQ(text_after_fillers(), "later 2\r\n") << "the early text was not kept";
    EXPECT_EQ(text_after_fillers(), "");
}

TEST_F(LoggerOverLinesTest, VariantsWriteTheirOwnLineAndPrefix) {
    for (int l : {0, 1, 2}) ASSERT_EQ(LI_OpenPrint(l, 0, 4096, 1), 0);
    struct Case {
        const char* name;
        int (*fn)(const char*, ...);
        int line;
        std::string want;
    };
    const Case cases[] = {
        {"vm_printf", vm_printf, 1, "t5"},
        {"vm_printf_raw", vm_printf_raw, 1, "RAW-t5"},
        {"dm_printf", dm_printf, 1, "t5"},
        {"ht_printf", ht_printf, 2, "[HTTP] t5"},
        {"vp_printf", vp_printf, 1, "t5"},
        {"lm_printf", lm_printf, 0, "t5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The returned length includes the prefix: "[HTTP] t5" counts as 9.
        EXPECT_EQ(c.fn("t%d", 5), static_cast<int>(c.want.size()));
        char buf[kPrnMaxText];
        const int n = LI_GetStringPrn(c.line, buf);
        EXPECT_EQ(std::string(buf, n > 0 ? n : 0), c.want);
    }

    ConsoleServices console{};
    console.mnt_IsLogState = [] { return 1; };
    install_console_services(console);
    EXPECT_EQ(lm_printf("hidden"), 0) << "silent while the console holds the log state";
    EXPECT_EQ(mt_printf("shown"), 5);
    // The installed services are global, so they are emptied again; otherwise later tests would
    // run in the log state.
    install_console_services(ConsoleServices{});
}

TEST_F(LoggerOverLinesTest, ConsoleInputWrappers) {
    unsigned char c;
    // A closed line gives -2 and an open line with nothing typed gives -1, so a caller can tell
    // them apart.
    EXPECT_EQ(mt_getchar(&c), -2) << "input line 0 closed";
    ASSERT_EQ(LI_OpenPrint(0, 0, 16384, 1), 0);
    ASSERT_EQ(LI_OpenInput(0, 2, 1024, 1), 0);
    EXPECT_EQ(mt_getchar(&c), -1) << "nothing waiting, no wait";
    // 0x141 does not fit in a byte; the low 8 bits, 0x41, are what is queued.
    EXPECT_EQ(mt_putchar(0x141), 1);
    char buf[4];
    ASSERT_EQ(LI_GetStringPrn(0, buf), 1);
    EXPECT_EQ(static_cast<unsigned char>(buf[0]), 0x41) << "the low 8 bits";
    EXPECT_EQ(mt_putstring("ab", 2), 2);
    EXPECT_EQ(RdPsysTrcStackLog(), 1);
}

// Reads the pty's far end on a thread of its own, undoing the terminal's CR LF for LF.
class PtyDrain {
public:
    explicit PtyDrain(int master) : master_(master), thread_([this] { run(); }) {}
    ~PtyDrain() { stop(); }
    void stop() {
        stop_ = true;
        // The joinable check lets the destructor call this again after a test has already stopped
        // the drain.
        if (thread_.joinable()) thread_.join();
    }
    // After stop(): every byte the board wrote, with each CR LF back to LF.
    const std::string& text() const { return text_; }
    // May be read while the thread runs, because the count is atomic; text_ itself is not.
    std::size_t size() const { return size_.load(); }

private:
    void run() {
        char buf[8192];
        bool held_cr = false;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            // The 10 ms limit makes the loop look at stop_ again even when the terminal is silent.
            if (poll(&p, 1, 10) <= 0) continue;
            const ssize_t n = ::read(master_, buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i) {
                // A CR is held until the next byte shows whether it belongs to a CR LF. A logged
                // "x\r\n" arrives as "x\r\r\n": the first CR is kept, the second is dropped before
                // the LF, and "x\r\n" is restored. The flag lives outside the loop because a pair
                // can be split between two reads.
                if (held_cr && buf[i] != '\n') text_ += '\r';
                held_cr = buf[i] == '\r';
                if (!held_cr) text_ += buf[i];
            }
            size_ = text_.size() + (held_cr ? 1 : 0);  // a held CR stands for one byte either way
        }
        // A CR that was the very last byte has no follower to decide on it, so it is added here.
        if (held_cr) text_ += '\r';
    }
    int master_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> size_{0};
    std::string text_;
    // Declared last because members are initialised in this order: the thread starts at once and
    // uses the flag, the size and the text.
    std::thread thread_;
};

// The whole path: eight threads log at once, a pump stands in for the line monitor, the pty's
// far end is drained. Every byte the logger reports queued reaches the terminal, whole or cut.
TEST_F(LoggerOverLinesTest, EightThreadsLogIntoADrainedPtyWithoutLoss) {
    test::PtyHarness pty;
    ASSERT_TRUE(pty.ok());
    line::comm_shutdown();
    line::set_console_device(pty.slave_path());
    ASSERT_EQ(COMM_Initialize(), 0);
    ASSERT_EQ(LI_OpenPrint(0, 0, 16384, 1), 0);
    // The drain starts before any text is written; with nobody reading, the pty would fill up and
    // stall the pump.
    PtyDrain drain(pty.master_fd());

    std::atomic<bool> stop{false};
    std::thread pump([&] {
        while (!stop) {
            if (!LI_PrintAll()) usleep(1000);
        }
        // Prints what is still queued after the stop. It can end at the first empty pass because
        // the writers have finished by then.
        while (LI_PrintAll()) {
        }
    });

    constexpr int kThreads = 8, kLines = 10000;
    std::atomic<long> queued{0}, whole{0}, cut{0}, dropped{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                // 80 bytes with the line end.
                const int n = mt_printf("T%d %05d %069d\r\n", t, i, 0);
                queued += n;
                if (n == 80) ++whole;
                else if (n > 0) ++cut;
                else ++dropped;
            }
        });
    }
    // The order counts: writers first, then the stop flag, then the pump, so that no text is
    // queued after the pump's last pass.
    for (auto& w : writers) w.join();
    stop = true;
    pump.join();
    // Bytes may still be on their way through the pty when the pump ends, so the drain runs until
    // it has them all or 30 seconds pass.
    test::wait_for([&] { return drain.size() >= static_cast<std::size_t>(queued.load()); },
                   std::chrono::seconds(30));
    drain.stop();

    EXPECT_EQ(whole + cut + dropped, kThreads * kLines);
    EXPECT_GT(whole, 0);
    const std::string& got = drain.text();
    EXPECT_EQ(static_cast<long>(got.size()), queued.load());
    long marks = 0;
    // The logged lines contain no "~", so every match is a cut mark, and the search goes on after
    // its three bytes.
    for (size_t at = got.find("~\n\r"); at != std::string::npos; at = got.find("~\n\r", at + 3)) ++marks;
    EXPECT_EQ(marks, cut.load()) << "each cut text ends in its mark";
}

}  // namespace

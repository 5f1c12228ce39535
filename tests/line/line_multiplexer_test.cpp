/*
 * Exercises the numbered print and input lines that sit between the program and its COMM lines.
 * Two scripted terminals stand in for real devices: printed text goes from LI_PutStringPrn through
 * a line's queue and an LI_PrintAll pass into a terminal's record, and typed characters go from
 * the terminal through LI_PutCharInput into a queue that LI_GetCharInput empties. The tests call
 * the pump functions themselves, so they decide when a queue fills or drains. The line tables are
 * global, which is why each test starts from freshly initialised lines and removes them at the
 * end.
 */
#include "sys/line/line_multiplexer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "line/line_tables.h"
#include "line/pty_harness.h"
#include "platform/ipc_keys.h"
#include "sys/line/line_driver.h"

namespace {

// A COMM user line that records every text the pump writes to it and hands out typed input.
struct Terminal {
    // One entry per packet, so the number of entries shows how many texts a pass printed.
    std::vector<std::string> texts;
    std::string typed;
};
Terminal* terminal_of(void* user) {
    Terminal* t = nullptr;
    // The user data holds the bytes of a Terminal pointer, not a Terminal, so the pointer is
    // copied out before use.
    std::memcpy(&t, user, sizeof t);
    return t;
}
int term_recv(unsigned char* c, void* user) {
    Terminal* t = terminal_of(user);
    if (t->typed.empty()) return 0;
    *c = static_cast<unsigned char>(t->typed.front());
    t->typed.erase(0, 1);
    return 1;
}
int term_send_packet(const char* b, int n, void* user) {
    terminal_of(user)->texts.emplace_back(b, static_cast<size_t>(n));
    return n;
}

class MultiplexerTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::fresh_console_lines();
        for (int i = 0; i < 2; ++i) {
            // The address of p is passed, so the line is given the pointer's bytes; p ends with
            // this loop pass, while the Terminal lives as long as the fixture.
            Terminal* p = &term[i];
            ASSERT_NE(COMM_Open_Line_IF(kTerm[i], term_recv, nullptr, nullptr, term_send_packet,
                                        nullptr, nullptr, &p, sizeof p),
                      nullptr);
        }
    }
    void TearDown() override {
        test::remove_console_lines();
    }

    static constexpr int kTerm[2] = {2, 3};
    Terminal term[2];
};

TEST_F(MultiplexerTest, HeldPrintLineIsReleasedInOrderSevenTextsAPass) {
    ASSERT_EQ(LI_OpenPrint(0, kTerm[0], 16384, 1), 0);
    ASSERT_EQ(LI_OpenPrint(1, kTerm[0], 16384, 1), 0);

    // A console session holds every other line on its COMM line.
    LI_DisablePrintLine(kTerm[0], 0);
    for (int i = 0; i < 10; ++i) {
        const std::string s = "held " + std::to_string(i);
        // The full length comes back although the line is held: holding stops the printing, not
        // the queueing.
        ASSERT_EQ(LI_PutStringPrn(1, s.data(), static_cast<int>(s.size())), static_cast<int>(s.size()));
    }
    ASSERT_EQ(LI_PutStringPrn(0, "console", 7), 7);
    EXPECT_EQ(LI_PrintAll(), 1);
    EXPECT_EQ(term[0].texts, std::vector<std::string>{"console"}) << "only the excepted line prints";
    // Nothing printable is left, so the pass reports 0 even though ten held texts are still
    // queued.
    EXPECT_EQ(LI_PrintAll(), 0);

    LI_EnablePrintLine(kTerm[0], 0);
    term[0].texts.clear();
    EXPECT_EQ(LI_PrintAll(), 1);
    // One pass takes at most seven texts from a line, so ten need two passes, 7 and then 3, and a
    // third finds nothing.
    ASSERT_EQ(term[0].texts.size(), 7u);
    EXPECT_EQ(LI_PrintAll(), 1);
    ASSERT_EQ(term[0].texts.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(term[0].texts[i], "held " + std::to_string(i));
    EXPECT_EQ(LI_PrintAll(), 0);
}

TEST_F(MultiplexerTest, TextIsCutToTheRoomLeft) {
    struct Case {
        const char* name;
        int free;
        int text;
        std::string want;  // "" = nothing queued
    };
    const std::string body(300, 'a');
    // The mark "~\n\r" takes three bytes of the room left: with 84 free, 81 characters and the
    // mark fit. With 3 free the mark stands alone, with 2 not even that fits and the text is
    // dropped. A text that fits exactly gets no mark.
    const Case cases[] = {
        {"2 free: dropped", 2, 10, ""},
        {"3 free: only the mark", 3, 10, "~\n\r"},
        {"exactly fitting: whole", 10, 10, std::string(10, 'a')},
        {"84 free of a 200-byte text", 84, 200, std::string(81, 'a') + "~\n\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        line::close_all_lines();
        LI_PrnInitialize();
        const std::uint32_t capacity = 1024;
        ASSERT_EQ(LI_OpenPrint(0, kTerm[0], capacity, 1), 0);
        // The filler leaves exactly the wanted room: for 84 free it is 1024 - 84 = 940 bytes.
        const std::string filler(capacity - c.free, 'f');
        ASSERT_EQ(LI_PutStringPrn(0, filler.data(), static_cast<int>(filler.size())),
                  static_cast<int>(filler.size()));
        EXPECT_EQ(LI_PutStringPrn(0, body.data(), c.text), static_cast<int>(c.want.size()));
        char out[kPrnMaxText];
        // A read returns one queued text, so the filler comes off first and the next read shows
        // what the text under test became.
        ASSERT_EQ(LI_GetStringPrn(0, out), static_cast<int>(filler.size()));
        const int n = LI_GetStringPrn(0, out);
        EXPECT_EQ(std::string(out, n > 0 ? n : 0), c.want);
    }
}

TEST_F(MultiplexerTest, TextLongerThanTheLineIsClampedNotOverrun) {
    ASSERT_EQ(LI_OpenPrint(0, kTerm[0], 64, 0), 0);
    const std::string big(5000, 'b');
    // Two limits apply and the smaller wins: 64 bytes on this small line, and kPrnMaxText on the
    // line of 8192 below.
    EXPECT_EQ(LI_PutStringPrn(0, big.data(), static_cast<int>(big.size())), 64);
    ASSERT_EQ(LI_OpenPrint(1, kTerm[0], 8192, 0), 0);
    EXPECT_EQ(LI_PutStringPrn(1, big.data(), static_cast<int>(big.size())), kPrnMaxText);
}

TEST_F(MultiplexerTest, ClosedOrMutedLinesDropText) {
    EXPECT_EQ(LI_PutStringPrn(0, "x", 1), 0) << "before the line is open";
    EXPECT_EQ(LI_PutCharPrn(0, 'x'), -1);
    EXPECT_EQ(LI_PutStringPrn(10, "x", 1), 0);
    EXPECT_EQ(LI_GetStringPrn(10, nullptr), -1);

    ASSERT_EQ(LI_OpenPrint(0, kTerm[0], 1024, 1), 0);
    EXPECT_EQ(LI_OpenPrint(0, kTerm[1], 1024, 1), -1) << "already open";
    LI_ChangePrintState(0, 1, 0, 1, 1);  // accept off
    EXPECT_EQ(LI_PutStringPrn(0, "x", 1), 0);
    // The results differ: -1 for a character on a closed line, 0 for one dropped by a muted line,
    // 1 for one queued.
    EXPECT_EQ(LI_PutCharPrn(0, 'x'), 0);
    LI_ChangePrintState(0, 0, 1, 0, 0);  // accept on again
    EXPECT_EQ(LI_PutCharPrn(0, 'y'), 1);
    char out[8];
    // A length of 1 shows that the muted texts left nothing behind in the queue.
    EXPECT_EQ(LI_GetStringPrn(0, out), 1);
    EXPECT_EQ(out[0], 'y');
}

TEST_F(MultiplexerTest, RebindAllAndRecover) {
    ASSERT_EQ(LI_OpenPrint(0, 0, 1024, 1), 0);
    ASSERT_EQ(LI_OpenPrint(1, kTerm[0], 1024, 1), 0);
    ASSERT_EQ(LI_OpenPrint(2, 0, 1024, 1), 0);

    LI_ChangeAllPrintLine(10);
    EXPECT_EQ(LI_GetPrintLine(1), kTerm[0]) << "a COMM line above 9 changes nothing";

    // All open lines move, whatever COMM line they were on, and their old bindings are remembered
    // for the recovery below.
    LI_ChangeAllPrintLine(kTerm[1]);
    for (int l : {0, 1, 2}) EXPECT_EQ(LI_GetPrintLine(l), kTerm[1]);
    EXPECT_EQ(LI_GetPrintLine(3), kPrnLineClosed) << "a closed line stays closed";

    ASSERT_EQ(LI_PutStringPrn(1, "moved", 5), 5);
    LI_PrintAll();
    EXPECT_EQ(term[1].texts, std::vector<std::string>{"moved"});

    LI_RecoverBackupPrintLine();
    EXPECT_EQ(LI_GetPrintLine(0), 0);
    EXPECT_EQ(LI_GetPrintLine(1), kTerm[0]);
    EXPECT_EQ(LI_GetPrintLine(2), 0);
    EXPECT_EQ(LI_GetPrintLine(3), kPrnLineClosed);

    // A single change returns the COMM line it replaced, and the recovery below undoes it as well.
    EXPECT_EQ(LI_ChangePrintLine(1, kTerm[1]), kTerm[0]);
    EXPECT_EQ(LI_ChangePrintLine(3, kTerm[1]), -1) << "closed";
    LI_RecoverBackupPrintLine();
    EXPECT_EQ(LI_GetPrintLine(1), kTerm[0]);
}

TEST_F(MultiplexerTest, InputSourcesAreNotShared) {
    ASSERT_EQ(LI_OpenInput(0, 0, 1024, 1), 0);
    EXPECT_EQ(LI_OpenInput(1, 0, 1024, 1), -1) << "COMM line 0 is read by input line 0";
    EXPECT_EQ(LI_OpenInput(0, kTerm[0], 1024, 1), -1) << "already open";
    ASSERT_EQ(LI_OpenInput(1, kTerm[0], 1024, 1), 0);
    // A source in use gives -1, while a closed or out-of-range input line gives kInpLineClosed.
    EXPECT_EQ(LI_ChangeIputLine(1, 0), -1);
    EXPECT_EQ(LI_ChangeIputLine(2, kTerm[1]), kInpLineClosed);
    EXPECT_EQ(LI_ChangeIputLine(11, kTerm[1]), kInpLineClosed);

    // A line that does not accept does not claim its source; two lines on one source then
    // share the session lock.
    LI_ChangeInputState(0, 1, 0, 1, 1);
    EXPECT_EQ(LI_ChangeIputLine(1, 0), kTerm[0]);
    EXPECT_EQ(LI_LockInputLine(0), 0);
    EXPECT_EQ(LI_LockInputLine(1), -1);
    EXPECT_EQ(LI_GetInputMode(0), 1);
    EXPECT_EQ(LI_UnlockInputLine(0), 0);
    EXPECT_EQ(LI_LockInputLine(1), 0);
    EXPECT_EQ(LI_LockInputLine(5), -1) << "closed";
}

TEST_F(MultiplexerTest, ReadingInputNeverWaits) {
    unsigned char c = 0;
    EXPECT_EQ(LI_GetCharInput(0, &c), kInpLineClosed);
    EXPECT_EQ(LI_PutCharInput(0), kInpLineClosed);
    EXPECT_EQ(LI_GetCharInput(12, &c), -1);

    ASSERT_EQ(LI_OpenInput(0, kTerm[0], 1024, 1), 0);
    EXPECT_EQ(LI_GetCharInput(0, &c), -1) << "empty";
    term[0].typed = "hi";
    // One call moves one character: 'h' is queued and 'i' stays at the terminal.
    EXPECT_EQ(LI_PutCharInput(0), 1);
    LI_ChangeInputState(0, 0, 1, 1, 1);  // reading held
    // The queue is not empty; -1 here means reading is held, and 'h' is still there once reading
    // is allowed again.
    EXPECT_EQ(LI_GetCharInput(0, &c), -1);
    LI_ChangeInputState(0, 1, 0, 0, 0);
    EXPECT_EQ(LI_GetCharInput(0, &c), 0);
    EXPECT_EQ(c, 'h');

    LI_ChangeInputState(0, 1, 0, 1, 1);  // accept off: read from the source and dropped
    // The 0 means nothing was queued, though 'i' has been taken from the terminal.
    EXPECT_EQ(LI_PutCharInput(0), 0);
    EXPECT_TRUE(term[0].typed.empty());
    EXPECT_EQ(LI_GetCharInput(0, &c), -1);
}

TEST_F(MultiplexerTest, FullInputQueueKeepsTheCharacterPendingInsteadOfWaiting) {
    ASSERT_EQ(LI_OpenInput(0, kTerm[0], 4, 1), 0);  // room for four one-byte messages
    term[0].typed = "abcdef";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(LI_PutCharInput(0), 1);
    EXPECT_EQ(LI_PutCharInput(0), 0) << "full: 'e' waits, the pump does not";
    EXPECT_EQ(LI_PutCharInput(0), 0);
    // The first refused call took 'e' and kept it aside; the second must not take 'f' as well, or
    // one of the two would have nowhere to go.
    EXPECT_EQ(term[0].typed, "f") << "one character taken from the source";

    unsigned char c;
    std::string got;
    ASSERT_EQ(LI_GetCharInput(0, &c), 0);
    got += static_cast<char>(c);
    EXPECT_EQ(LI_PutCharInput(0), 1) << "the pending 'e'";
    EXPECT_EQ(LI_PutCharInput(0), 0) << "full again: 'f' waits";
    while (LI_GetCharInput(0, &c) == 0) {
        got += static_cast<char>(c);
        // Each character read frees one place, which the pending character fills before another is
        // taken from the source; that keeps the order.
        LI_PutCharInput(0);
    }
    EXPECT_EQ(got, "abcdef") << "nothing lost, nothing reordered";

    // Without the blocking flag a character that finds the queue full is dropped.
    LI_ResetInput(0);
    LI_ChangeInputState(0, 1, 1, 0, 1);
    term[0].typed = "12345";
    // Five characters meet room for four, so the '5' is taken from the source and lost.
    for (int i = 0; i < 5; ++i) LI_PutCharInput(0);
    got.clear();
    while (LI_GetCharInput(0, &c) == 0) got += static_cast<char>(c);
    EXPECT_EQ(got, "1234");
}

TEST_F(MultiplexerTest, WaitingCharacterWriterDoesNotHoldUpTextWriters) {
    ASSERT_EQ(LI_OpenPrint(0, kTerm[0], 64, 1), 0);
    const std::string filler(64, 'f');
    // The text fills all 64 bytes, so not even one character fits until the pump has run.
    ASSERT_EQ(LI_PutStringPrn(0, filler.data(), 64), 64);

    auto echo = std::async(std::launch::async, [] { return LI_PutCharPrn(0, 'e'); });
    EXPECT_EQ(echo.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "a blocking line makes the character wait for room";
    // If the waiting character writer kept a lock, this call would hang too; the five-second wait
    // turns that into a failure.
    auto text = std::async(std::launch::async, [] { return LI_PutStringPrn(0, "log", 3); });
    ASSERT_EQ(text.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(text.get(), 0) << "full: dropped, not waited for";

    // The pass takes the filler off the queue, and the room it frees lets the waiting character
    // in.
    EXPECT_EQ(LI_PrintAll(), 1);
    ASSERT_EQ(echo.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(echo.get(), 1);
}

TEST_F(MultiplexerTest, QueuesAreRemovedWhenLinesClose) {
    ASSERT_EQ(LI_OpenPrint(0, kTerm[0], 1024, 1), 0);
    ASSERT_EQ(LI_OpenInput(0, kTerm[0], 1024, 1), 0);
    // The queue numbers are saved first so that the kernel can still be asked about them after the
    // lines are closed.
    const int pq = g_PrnDrv[0].queue, iq = g_InpDrv[0].queue;
    ASSERT_GE(pq, 0);
    ASSERT_GE(iq, 0);
    msqid_ds ds{};
    ASSERT_EQ(msgctl(pq, IPC_STAT, &ds), 0);
    // The queue is open to its owner alone: read and write for the user, nothing for group or
    // others.
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
    EXPECT_EQ(LI_ClosePrint(0), 0);
    EXPECT_EQ(LI_CloseInput(0), 0);
    // IPC_STAT fails on a queue that no longer exists, so -1 shows it was removed and not merely
    // forgotten.
    EXPECT_EQ(msgctl(pq, IPC_STAT, &ds), -1);
    EXPECT_EQ(msgctl(iq, IPC_STAT, &ds), -1);
    EXPECT_EQ(LI_ClosePrint(0), -1);
}

}  // namespace

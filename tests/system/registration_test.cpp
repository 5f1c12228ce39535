// The whole board against the call-server emulator: vmboard under its supervisor in the board
// namespace, `callserver serve` in the peer namespace. The emulator registers the board as a
// call server does (its slot, its clock and nation) and keeps it alive, then goes silent; the
// board restarts on the lost keep-alive and its next registration reports why.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "system/board_fixture.h"

namespace {

using namespace std::chrono_literals;
using system_test::BoardFixture;

class Registered : public BoardFixture {
protected:
    // Waits until the child's output holds text.
    bool output_has(const system_test::Child& c, const std::string& text, std::chrono::milliseconds deadline) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            if (output_of(c).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return output_of(c).find(text) != std::string::npos;
    }
};

TEST_F(Registered, EmulatorRegistersTheBoardThenSilenceRestartsItWithTheKeepAliveCause) {
    // One tick a millisecond: the keep-alive loss comes after about 10 s instead of 100 s.
    std::ofstream(root() / "sim/board.conf", std::ios::app) << "tick_ms = 1\n";
    auto cs = start_in_peer({std::string(VMBOARD_BINARY_DIR) + "/sim/callserver/callserver", "serve", "--silent-after",
                             "9000"});
    ASSERT_TRUE(output_has(cs, "serving board", 5s)) << output_of(cs);
    auto board = start_supervised_board();

    // Registration (reset cause 0 on a fresh root), the status after the answer, own polls, each
    // led by the slot the answer gave (element 48, slot 1); the board's clock set by command 7.
    ASSERT_TRUE(output_has(cs, "registered the board", 20s)) << output_of(cs) << output_of(board);
    EXPECT_NE(output_of(cs).find("2c04011402143201004301"), std::string::npos) << output_of(cs);
    EXPECT_TRUE(output_has(cs, "event 0 call-id 10000000: 48020001", 5s)) << output_of(cs);
    // The board counts its time-outs in passes of its main loop, which a loaded machine
    // stretches: the deadlines below leave room for several times the quiet pace.
    EXPECT_TRUE(output_has(cs, "event 29 call-id 10000000: 48020001aa0101", 30s)) << output_of(cs);
    EXPECT_TRUE(wait_journal({"\"event\":\"settimeofday\"", "\"boot\":1"}, 5s)) << output_of(board);

    // Silence: the board restarts with the keep-alive cause and registers again, reporting 3.
    ASSERT_TRUE(wait_journal({"\"event\":\"restart\"", "\"boot\":1", "\"cause\":\"keep-alive lost\""}, 90s))
        << output_of(board);
    ASSERT_TRUE(wait_journal({"\"event\":\"boot\"", "\"boot\":2"}, 10s));
    EXPECT_TRUE(output_has(cs, "2c04011402143201034301", 20s)) << output_of(cs);
    EXPECT_EQ(journal_count({"\"event\":\"restart\""}), 1u);
    stop(board);
    stop(cs);
}

}  // namespace

// The running board's console hand-over: remote operators on the LAN logging in over TCP port
// 5003 one after the other, each line sent in one segment with its CR LF, and a remote session
// that ends without "exit" leaving the console logged out for whoever comes next.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "system/board_fixture.h"
#include "system/console_client.h"

namespace {

using namespace std::chrono_literals;
using system_test::BoardFixture;

using BoardConsoleLogin = BoardFixture;

// Every accepted operator gets the console's password prompt on the accepted session; half of
// them leave with "exit", the others just hang up.
const std::string kFiftyLogins = system_test::kConsoleClientPrelude + R"(
for i in range(50):
    login()
    if i % 2 == 0:
        s.sendall(b"exit\r\n")
        until(b"Maintenance Utility")
    s.close()
    print("in", i, flush=True)
)";

TEST_F(BoardConsoleLogin, FiftyRemoteLoginsInARowEachReachTheMainPrompt) {
    attach_console();
    auto board = start_board({"--idle"});
    ASSERT_TRUE(wait_console("Maintenance Utility \r\n\r version ", 20s)) << output_of(board) << console_output();
    auto client = start_in_peer({"/usr/bin/python3", "-c", kFiftyLogins});
    const auto status = wait_exit(client, 240s);
    ASSERT_TRUE(status) << output_of(client);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output_of(client);
    EXPECT_NE(output_of(client).find("in 49\n"), std::string::npos) << output_of(client);
    stop(board);
}

// The first operator logs in fully and hangs up without "exit"; the second knows only the
// remote password.
const std::string kHangUpThenStranger = system_test::kConsoleClientPrelude + R"(
login()
s.sendall(b"ver\r\n")
until(b" Current Application version : ")
until(b"main> ")
s.close()
print("first gone", flush=True)
import os, sys
deadline = time.time() + 60
while not os.path.exists(sys.argv[1]) and time.time() < deadline:  # the test has looked at the serial line
    time.sleep(0.05)
connect()
until(b"TCP_PASS : ")
s.sendall(b"rvomelk\r\n")
until(b"OK! You are accepted!")
until(b"Enter Password: ")
s.sendall(b"ver\r\n")
until(b"maintenance console: wrong password")
print("asked for the console password", flush=True)
print("ran a command" if b"Current Application version" in buf else "ran nothing", flush=True)
)";

TEST_F(BoardConsoleLogin, ARemoteSessionThatDropsLeavesTheConsoleLoggedOut) {
    attach_console();
    auto board = start_board({"--idle"});
    ASSERT_TRUE(wait_console("Maintenance Utility \r\n\r version ", 20s)) << output_of(board) << console_output();
    const auto go = root() / "tmp/second-operator";
    auto client = start_in_peer({"/usr/bin/python3", "-c", kHangUpThenStranger, go.string()});
    ASSERT_TRUE(wait_output(client, "first gone\n", 60s)) << output_of(client);
    // Given back to the serial line, the console greets the operator who left...
    ASSERT_TRUE(wait_console("\t\t\x07\x07- ", 20s)) << console_output();
    // ... and a key there starts a login: no session was left open.
    const std::size_t mark = console_output().size();
    write_console("ver\r");
    ASSERT_TRUE(wait_console("Enter Password: ")) << console_output();
    EXPECT_EQ(console_output().find(" Current Application version", mark), std::string::npos) << console_output();
    { std::ofstream(go) << "go\n"; }
    ASSERT_TRUE(wait_exit(client, 60s)) << output_of(client);
    EXPECT_NE(output_of(client).find("asked for the console password\nran nothing\n"), std::string::npos)
        << output_of(client);
    stop(board);
}

}  // namespace

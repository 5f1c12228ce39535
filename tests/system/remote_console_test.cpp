// The running board's console: its serial line on a pty, an operator on the LAN logging in on
// TCP port 5003 and taking the console over, and the serial line taking it back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "system/board_fixture.h"
#include "system/console_client.h"

namespace {

using namespace std::chrono_literals;
using system_test::BoardFixture;

using BoardConsole = BoardFixture;

// A telnet-like client on the LAN router: CR LF line ends.
const std::string kClient = system_test::kConsoleClientPrelude + R"(
until(b"TCP_PASS : ")
s.sendall(b"RVOMELK\r\n")
until(b"OK! You are accepted!")
print("accepted", flush=True)
until(b"Supervisor console want to connect! Bye...")
print("halted", flush=True)
while s.recv(4096):
    pass
print("closed", flush=True)
)";

TEST_F(BoardConsole, OperatorLogsInOverTcpAndTheSerialLineTakesTheConsoleBack) {
    attach_console();
    auto board = start_board({"--idle"});
    ASSERT_TRUE(wait_journal({"\"event\":\"eth_thread_names\"", "LMON_Task"})) << output_of(board);
    auto client = start_in_peer({"/usr/bin/python3", "-c", kClient});
    ASSERT_TRUE(wait_console("SVC_PASS : ")) << output_of(client) << console_output();
    EXPECT_NE(console_output().find("### The maintenance console was changed to remote tcp mode!"), std::string::npos);
    write_console("rhalt\r");
    ASSERT_TRUE(wait_exit(client, 10s));
    EXPECT_EQ(output_of(client), "accepted\nhalted\nclosed\n");
    EXPECT_TRUE(wait_console("OK! TCP maintenance has been halted!"));
    stop(board);
}

TEST_F(BoardConsole, ProvisioningStoresTheConsoleSecretsHashedForTheOwnerOnly) {
    struct stat st{};
    const auto path = root() / "etc/consoleauth";
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    for (const char* word : {"rvomelk", "ruxilavomelk", "rhalt", "ruxilahalt", "zulmo"}) {
        EXPECT_EQ(text.str().find(word), std::string::npos) << word;
    }
}

}  // namespace

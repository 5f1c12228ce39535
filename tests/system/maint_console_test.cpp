// The running board's maintenance console: an operator logs in on the serial line and changes
// settings, then an operator on the LAN takes the console over on TCP port 5003 and runs
// commands there; an operator runs the system tools (shell lines, threads, memory, ping on the
// LAN, the fault log) and resets the board, which the supervisor starts again.
#include <gtest/gtest.h>

#include "system/board_fixture.h"
#include "system/console_client.h"

namespace {

using namespace std::chrono_literals;
using system_test::BoardFixture;

using BoardMaintenance = BoardFixture;

// A telnet-like client on the LAN router: CR LF line ends. The LF after the remote password is
// the key that starts the console's login.
const std::string kClient = system_test::kConsoleClientPrelude + R"(
until(b"TCP_PASS : ")
s.sendall(b"rvomelk\r\n")
until(b"Enter Password: ")
s.sendall(b"ZULMO\r\n")
until(b"main> ")
s.sendall(b"ver\r\n")
until(b" Current Application version : ")
until(b"main> ")
print("ver", flush=True)
s.sendall(b"nr\r\n")
until(b" mac address")
until(b"main> ")
print("nr", flush=True)
s.sendall(b"exit\r\n")
until(b"Maintenance Utility")
print("logged out", flush=True)
)";

TEST_F(BoardMaintenance, SerialOperatorChangesSettingsThenARemoteOperatorRunsCommands) {
    attach_console();
    auto board = start_board({});
    ASSERT_TRUE(wait_console("Maintenance Utility \r\n\r version ", 20s)) << output_of(board) << console_output();
    write_console("k");
    ASSERT_TRUE(wait_console("Enter Password: ")) << console_output();
    write_console("zulm\r");
    ASSERT_TRUE(wait_console("maintenance console: wrong password")) << console_output();
    ASSERT_TRUE(wait_console("Enter Password: ")) << console_output();
    write_console("zulmo\r");
    ASSERT_TRUE(wait_console("main> ")) << console_output();
    write_console("tr on\r");
    ASSERT_TRUE(wait_console(" cmd/evt trace enabled")) << console_output();
    write_console("iptable b\r");
    ASSERT_TRUE(wait_console("GW IP table changed : A --> B ")) << console_output();
    ASSERT_TRUE(wait_journal({"shell_command_not_applied", "172.31.1.1"})) << output_of(board);
    write_console("exit\r");
    ASSERT_TRUE(wait_console(" Quarn-JW System, ")) << console_output();

    auto client = start_in_peer({"/usr/bin/python3", "-c", kClient});
    ASSERT_TRUE(wait_exit(client, 60s)) << output_of(client);
    EXPECT_EQ(output_of(client), "ver\nnr\nlogged out\n");
    stop(board);
}

TEST_F(BoardMaintenance, SystemToolsThenResetAndTheSupervisorStartsTheBoardAgain) {
    attach_console();
    auto supervisor = start_supervised_board({});
    ASSERT_TRUE(wait_console("Maintenance Utility \r\n\r version ", 20s)) << output_of(supervisor) << console_output();
    write_console("k");
    ASSERT_TRUE(wait_console("Enter Password: ")) << console_output();
    write_console("zulmo\r");
    ASSERT_TRUE(wait_console("main> ")) << console_output();

    write_console("sys echo 2 > /proc/sys/net/ipv4/igmp_version\r");
    ASSERT_TRUE(wait_journal({"\"event\":\"shell_proc_sys_write\"", "igmp_version", "\"value\":\"2\""}))
        << console_output();
    write_console("sys cat /etc/shadow\r");
    ASSERT_TRUE(wait_console(" sys : not a command of this board, not run : cat /etc/shadow")) << console_output();
    ASSERT_TRUE(wait_journal({"\"event\":\"shell_command_refused\"", "cat /etc/shadow"}));
    write_console("ts\r");
    ASSERT_TRUE(wait_console(", entry=Maint_Task")) << console_output();
    write_console("mw.1 0x10000000 0x41 2\r");
    write_console("mr.1 0x10000000 2\r");
    ASSERT_TRUE(wait_console("10000000 41 41 ")) << console_output();
    write_console("ping 192.168.100.1 -c1 -w2\r");
    ASSERT_TRUE(wait_console(" ping, reply from 192.168.100.1")) << console_output();
    write_console("log view\r");
    ASSERT_TRUE(wait_console("Total Fault Count = 0")) << console_output();
    // The views of the voice-mail engine and delivery.
    write_console("ums\r");
    ASSERT_TRUE(wait_console("--- show ums status ---")) << console_output();
    write_console("dispnd\r");
    ASSERT_TRUE(wait_console("dsize21 = ")) << console_output();
    write_console("gain tx ff74\r");
    ASSERT_TRUE(wait_console("tx : ff74, rx : ff74 ")) << console_output();

    write_console("reset\r");
    ASSERT_TRUE(wait_console(" reset ...")) << console_output();
    ASSERT_TRUE(wait_console(" RB_AUTOBOOT")) << console_output();
    ASSERT_TRUE(wait_journal({"\"event\":\"restart\"", "\"cause\":\"console_reset\"", "\"status\":75"}))
        << output_of(supervisor);
    ASSERT_TRUE(wait_journal({"\"event\":\"boot\"", "\"boot\":2"}, 20s)) << output_of(supervisor);
    stop(supervisor);
}

}  // namespace

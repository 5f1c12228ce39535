/*
 * Runs boards in the fixture's namespaces and checks them from outside, through journal records,
 * child output, file modes, message queues and the console pty. The fixture gives each test a
 * fresh root, so boot numbers start at 1. Tests synchronise by waiting for a record, a text or an
 * exit under a deadline, and read the collected results after that.
 */
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/ipc_keys.h"
#include "platform/root.h"
#include "system/board_fixture.h"

namespace {

using namespace std::chrono_literals;
using system_test::BoardFixture;

using BoardBoot = BoardFixture;

TEST_F(BoardBoot, BoardStartsInItsNamespaceAndJournalsItsBoot) {
    auto board = start_board({"--idle"});
    auto boot = wait_journal({"\"event\":\"boot\"", "\"boot\":1"});
    ASSERT_TRUE(boot) << output_of(board);
    // The platform knows it may reach the emulators from here.
    EXPECT_TRUE(wait_journal({"\"event\":\"board_start\"", "\"private_netns\":true"}, 2s));

    // The board is in a namespace of its own, with the board's interfaces and addresses.
    auto ip = start_in_board({"ip", "-4", "-o", "addr", "show"});
    ASSERT_TRUE(wait_exit(ip));
    const std::string addrs = output_of(ip);
    EXPECT_NE(addrs.find("wan0    inet 10.1.1.7/24"), std::string::npos) << addrs;
    EXPECT_NE(addrs.find("eth0    inet 192.168.100.7/24"), std::string::npos) << addrs;

    // stop() returns only after the board was told to end and waited for, so a short wait for the
    // shutdown record is enough.
    stop(board);
    EXPECT_TRUE(wait_journal({"\"event\":\"shutdown\""}, 1s));
}

TEST_F(BoardBoot, ProvisioningWritesTheLinkSecretForTheOwnerOnly) {
    struct stat st{};
    ASSERT_EQ(::stat((root() / "etc/linkauth").c_str(), &st), 0);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BoardBoot, PeerNamespaceHoldsTheCallServerAddressesAndReachesTheBoard) {
    auto probe = start_in_peer({"ip", "-4", "-o", "addr", "show", "dev", "pbx0"});
    ASSERT_TRUE(wait_exit(probe));
    const std::string out = output_of(probe);
    EXPECT_NE(out.find("10.1.1.1/24"), std::string::npos) << out;
    EXPECT_NE(out.find("10.1.1.2/24"), std::string::npos) << out;

    // A datagram from 10.1.1.2 crosses the veth pair to the board's wan0 address.
    auto rx = start_in_board({"python3", "-c",
                              "import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM);"
                              "s.bind(('10.1.1.7', 7176)); s.settimeout(10); d,a=s.recvfrom(100);"
                              "print(d.decode(), a[0])"});
    // A datagram sent before the receiver has bound its port is lost, so the sender repeats: 200
    // sends 0.05 s apart cover about the receiver's 10 s timeout.
    auto tx = start_in_peer({"python3", "-c",
                             "import socket,time; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM);"
                             "s.bind(('10.1.1.2', 0))\n"
                             "for i in range(200):\n"
                             "  s.sendto(b'hello', ('10.1.1.7', 7176)); time.sleep(0.05)"});
    auto status = wait_exit(rx);
    // A receiver that timed out has exited too, so the printed text decides, not the status.
    ASSERT_TRUE(status);
    EXPECT_NE(output_of(rx).find("hello 10.1.1.2"), std::string::npos) << output_of(rx);
    stop(tx);
}

TEST_F(BoardBoot, RestartIsStatus75AndTheSupervisorBootsTheBoardAgain) {
    // A queue the board made before its restart: the power cycle must clear it.
    platform::set_root(root());
    const key_t key = platform::ipc_key(0x1234);
    // The test shares its IPC namespace with its children, so the board's side sees this queue.
    const int queue = msgget(key, IPC_CREAT | 0600);
    ASSERT_GE(queue, 0);

    auto supervisor = start_supervised_board({"--idle", "--restart-after-boot", "system test"});
    ASSERT_TRUE(wait_journal({"\"event\":\"restart\"", "\"boot\":1", "\"cause\":\"system test\"", "\"status\":75"}))
        << output_of(supervisor);
    ASSERT_TRUE(wait_journal({"\"event\":\"boot\"", "\"boot\":2"})) << output_of(supervisor);
    // Without IPC_CREAT msgget only looks the key up, and gives -1 once the queue is gone. Boot 2
    // must be journaled first.
    EXPECT_LT(msgget(key, 0), 0) << "the board's queue survived its restart";
    EXPECT_EQ(journal_count({"\"event\":\"restart\""}), 1u);

    stop(supervisor);
    // Still two after the stop: ending the supervisor must not bring a third boot.
    EXPECT_EQ(journal_count({"\"event\":\"boot\""}), 2u);
}

TEST_F(BoardBoot, ConsolePtyCarriesBothWays) {
    // Must come before the child starts, which otherwise gets no VMBOARD_CONSOLE.
    attach_console();
    auto echo = start_in_board({"sh", "-c",
                                "echo ready > $VMBOARD_CONSOLE; read line < $VMBOARD_CONSOLE;"
                                "echo got:$line > $VMBOARD_CONSOLE"});
    ASSERT_TRUE(wait_console("ready")) << console_output();
    write_console("abc\n");
    // The got: prefix tells the shell's answer from a terminal echo of abc.
    EXPECT_TRUE(wait_console("got:abc")) << console_output();
    EXPECT_TRUE(wait_exit(echo));
}

TEST_F(BoardBoot, BoardRefusesAnUnprovisionedRoot) {
    auto board = start_in_board({vmboard_path(), "--root", (root() / "not-a-board").string()});
    auto status = wait_exit(board);
    ASSERT_TRUE(status);
    // WIFEXITED keeps a death by signal from passing as a refusal.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    EXPECT_NE(output_of(board).find("not a usable directory"), std::string::npos) << output_of(board);
}

}  // namespace

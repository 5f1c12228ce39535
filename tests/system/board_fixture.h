// Whole-board fixture: a board in a network namespace of its own against a fresh root.
//
// SetUp creates two private namespaces joined by veth pairs (scripts/board-netns): the board's
// (wan0 10.1.1.7/24, eth0 192.168.100.7/24) and the peer's (10.1.1.1/24, 10.1.1.2/24 and the
// plan-B 172.31.1.1/24, 172.31.1.2/24 towards wan0, 192.168.100.1/24 towards eth0), and
// provisions a temporary board root. Tests start vmboard (directly or under the supervisor) in
// the board namespace and any other program in the peer namespace, and wait on journal records
// with a hard deadline. TearDown kills every child, deletes the namespaces and removes the root,
// also when the test failed.
//
// The test process first enters a run of its own: a mount namespace whose /run is a private
// tmpfs (the namespaces' names and the board roots live there), an IPC namespace (the board's
// queues) and a pid namespace for every child. Run by an ordinary user it adds a user namespace
// in which it is root, where the kernel allows that. The kernel takes all of it down with the
// test process, so a test that crashes leaves nothing behind. Where the kernel refuses an
// ordinary user the namespaces, every test is skipped with the reason.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace system_test {

using namespace std::chrono_literals;

struct Child {
    // The child's process group. The program itself runs in the run's pid namespace below a
    // waiter with this pid, which ends as the program ends and ignores SIGTERM, SIGINT and
    // SIGHUP: signal the group (kill(-pid, sig)).
    pid_t pid = -1;
    std::filesystem::path output;  // stdout and stderr of the child
};

class BoardFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::filesystem::path& root() const { return root_; }
    const std::string& board_netns() const { return board_ns_; }
    const std::string& peer_netns() const { return peer_ns_; }
    static std::string vmboard_path();

    // vmboard --root ROOT ARGS..., in the board namespace.
    Child start_board(std::vector<std::string> args = {});
    // scripts/supervise vmboard ROOT ARGS..., in the board namespace.
    Child start_supervised_board(std::vector<std::string> args = {});
    // Any program, in the peer namespace (emulators, real peers).
    Child start_in_peer(std::vector<std::string> argv);
    // Any program, in the board namespace.
    Child start_in_board(std::vector<std::string> argv);
    // The DSP emulator of the root (dspsim --root ROOT ARGS...), once it listens; pid -1 if it
    // never did.
    Child start_dsp_emulator(std::chrono::milliseconds deadline = 10s, std::vector<std::string> args = {});
    // Any program, in the test's own network namespace (the host's): the port forwarder.
    Child start_on_host(std::vector<std::string> argv);

    // The child's exit status (as waitpid gives it) once it ended, nullopt at the deadline.
    std::optional<int> wait_exit(Child& c, std::chrono::milliseconds deadline = 10s);
    std::string output_of(const Child& c) const;
    // Waits until the child's output holds text.
    bool wait_output(const Child& c, const std::string& text, std::chrono::milliseconds deadline = 10s) const;
    // Sends SIGTERM to the child's process group and waits (SIGKILL after a grace time).
    void stop(Child& c);

    // Environment for the children started from now on (added to the test's own).
    void set_child_env(const std::string& key, const std::string& value);

    // The board's serial console as a pty: children started from now on get its slave in
    // VMBOARD_CONSOLE (the console line opens that device). Returns the slave's path.
    std::string attach_console();
    void write_console(const std::string& text);
    // Waits until the console output (everything since attach_console) holds text.
    bool wait_console(const std::string& text, std::chrono::milliseconds deadline = 10s);
    const std::string& console_output() const { return console_buffer_; }

    std::vector<std::string> journal_lines() const;
    // The first journal line holding every fragment, waiting for it until the deadline.
    std::optional<std::string> wait_journal(std::initializer_list<std::string> fragments,
                                            std::chrono::milliseconds deadline = 10s) const;
    // How many lines hold every fragment, now.
    std::size_t journal_count(std::initializer_list<std::string> fragments) const;

    // The namespaces the test's run holds ("pid:[N]", "net:[N]" of the board and the peer), as
    // /proc/PID/ns links show them: no process may be left in them once the test process is gone.
    std::vector<std::string> held_namespaces() const;

private:
    Child spawn(const std::string& netns, std::vector<std::string> argv);

    bool active_ = false;
    std::string net_name_;
    std::string board_ns_, peer_ns_;
    std::filesystem::path tmp_, root_;
    std::vector<Child> children_;
    std::vector<std::string> child_env_;
    int console_master_ = -1, console_slave_ = -1;
    std::string console_buffer_;
};

}  // namespace system_test

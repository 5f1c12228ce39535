// The whole-board fixture itself: a board, the call-server emulator and the port forwarder in
// the fixture's namespaces, for root and for an ordinary user, and nothing left behind by a
// test process that crashes.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "callserver/call_server.h"
#include "system/board_fixture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using system_test::BoardFixture;

// Set in the environment of a child test process that is to crash once its board runs.
constexpr const char* kCrashVariable = "VMBOARD_FIXTURE_CRASH";
constexpr const char* kHeldPrefix = "held namespaces:";
constexpr uid_t kNobody = 65534;

std::string self_exe() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string build_path(const std::string& rel) { return std::string(VMBOARD_BINARY_DIR) + "/" + rel; }

struct Finished {
    pid_t pid = -1;
    std::optional<int> status;  // as waitpid gives it; nullopt when killed at the deadline
    std::string output;         // standard output and standard error
};

// Runs argv with extra environment entries, collecting its output until it ends or the deadline
// passes (then it is killed).
Finished run_until(std::vector<std::string> argv, std::vector<std::string> env, std::chrono::milliseconds deadline) {
    Finished f;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return f;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    f.pid = pid;
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        f.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    for (int status = 0;;) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            f.status = status;
            break;
        }
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    return f;
}

std::vector<std::string> as_nobody(std::vector<std::string> argv) {
    std::vector<std::string> all = {"setpriv", "--reuid", std::to_string(kNobody), "--regid", std::to_string(kNobody),
                                    "--clear-groups", "--"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

std::string ns_id(const char* kind, const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {};
    return std::string(kind) + ":[" + std::to_string(st.st_ino) + "]";
}

// True for a process that has ended or is ending: a zombie waits for its parent to collect
// it, which after a crash is the host's reaper, and the first process of a pid namespace
// stays in its exit until those are collected.
bool ended(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return true;
    std::istringstream fields(stat.substr(close_paren + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
    unsigned long flags = 0;
    fields >> state >> ppid >> pgrp >> session >> tty >> tpgid >> flags;
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING
    return state == "Z" || state == "X" || (flags & kExiting) != 0;
}

// Live processes (as "pid in ns") in any of the namespaces, as far as /proc lets us see.
std::vector<std::string> processes_in(const std::vector<std::string>& namespaces) {
    std::vector<std::string> found;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return found;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        for (const char* kind : {"pid", "net"}) {
            const std::string id = ns_id(kind, std::string("/proc/") + e->d_name + "/ns/" + kind);
            if (!id.empty() && std::find(namespaces.begin(), namespaces.end(), id) != namespaces.end() &&
                !ended(e->d_name))
                found.push_back(std::string(e->d_name) + " in " + id);
        }
    }
    ::closedir(dir);
    return found;
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// What comes back until the text is there or the peer closes.
std::string read_until(int fd, const std::string& text) {
    std::string got;
    char buf[256];
    while (got.find(text) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

using BoardFixtureSelf = BoardFixture;

TEST_F(BoardFixtureSelf, BootsABoardAndExchangesACommandWithTheCallServerEmulator) {
    auto board = start_supervised_board({"--idle"});
    ASSERT_TRUE(wait_journal({"\"event\":\"boot\"", "\"boot\":1"})) << output_of(board);
    EXPECT_TRUE(wait_journal({"\"event\":\"board_start\"", "\"private_netns\":true"}, 2s));

    // The link stack runs in the board's namespace, the emulator in the peer's.
    auto driver = start_in_board({build_path("sim/callserver/link_board_driver"), "--root", root().string(), "--print"});
    ASSERT_TRUE(wait_output(driver, "ready")) << output_of(driver);
    auto call_server = start_in_peer({build_path("sim/callserver/callserver"), "send", "10", "010105"});
    const auto status = wait_exit(call_server, 20s);
    ASSERT_TRUE(status) << output_of(call_server);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output_of(call_server);
    EXPECT_NE(output_of(call_server).find("\nACK\n"), std::string::npos) << output_of(call_server);
    // The driver prints the message APP_MAIN gave it: the command as the emulator built it.
    std::string sent;
    const sim::Bytes elements = {0x01, 0x01, 0x05};
    for (std::uint8_t b : sim::zolan_msg(0xAABBCCDD, 10, elements)) sent += " " + sim::hex(std::span(&b, 1));
    EXPECT_TRUE(wait_output(driver, sent + "\n")) << "want" << sent << "\n" << output_of(driver);

    if (std::getenv(kCrashVariable) != nullptr) {
        std::string held = kHeldPrefix;
        for (const auto& ns : held_namespaces()) held += " " + ns;
        std::printf("%s\nroot: %s\n", held.c_str(), root().c_str());
        std::fflush(stdout);
        std::abort();  // as a test that crashes: no TearDown, no destructors
    }
    stop(board);
    EXPECT_TRUE(wait_journal({"\"event\":\"shutdown\""}, 1s));
}

TEST_F(BoardFixtureSelf, ForwarderReachesTheBoardsPortsFromTheHostsLoopback) {
    // Stands for the board's web server and remote console: each answers with its own port.
    auto ports = start_in_board({"python3", "-c",
                                 "import socket, threading\n"
                                 "def serve(port):\n"
                                 "  s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                 "  s.bind(('127.0.0.1', port)); s.listen(4); ready.release()\n"
                                 "  while True:\n"
                                 "    c, _ = s.accept()\n"
                                 "    threading.Thread(target=echo, args=(c, port), daemon=True).start()\n"
                                 "def echo(c, port):\n"
                                 "  while True:\n"
                                 "    d = c.recv(100)\n"
                                 "    if not d: return\n"
                                 "    c.sendall(str(port).encode() + b':' + d)\n"
                                 "ready = threading.Semaphore(0)\n"
                                 "for p in (80, 5003): threading.Thread(target=serve, args=(p,), daemon=True).start()\n"
                                 "ready.acquire(); ready.acquire(); print('listening', flush=True)\n"
                                 "threading.Event().wait()\n"});
    ASSERT_TRUE(wait_output(ports, "listening")) << output_of(ports);

    auto forward = start_on_host({build_path("src/vmboard/vmboard-forward"), board_netns(), "0:80", "0:5003"});
    ASSERT_TRUE(wait_output(forward, "-> 5003\n")) << output_of(forward);
    std::map<int, int> host_port;  // board port -> host port
    std::istringstream lines(output_of(forward));
    for (std::string line; std::getline(lines, line);) {
        int host = 0, board = 0;
        if (std::sscanf(line.c_str(), "forward 127.0.0.1:%d -> %d", &host, &board) == 2) host_port[board] = host;
    }
    ASSERT_EQ(host_port.size(), 2u) << output_of(forward);

    int open_connection = -1;
    for (const int board_port : {80, 5003}) {
        SCOPED_TRACE(board_port);
        const int fd = connect_loopback(host_port[board_port]);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::send(fd, "hello", 5, MSG_NOSIGNAL), 5);
        const std::string want = std::to_string(board_port) + ":hello";
        EXPECT_EQ(read_until(fd, want), want) << output_of(forward);
        if (open_connection < 0) open_connection = fd;
        else ::close(fd);
    }

    // A stop closes the connections it still relays and ends the forwarder on its own.
    ASSERT_EQ(::kill(-forward.pid, SIGTERM), 0);
    const auto status = wait_exit(forward, 5s);
    ASSERT_TRUE(status) << "the forwarder did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << output_of(forward);
    char c = 0;
    EXPECT_EQ(::recv(open_connection, &c, 1, 0), 0) << "the open connection was not closed";
    ::close(open_connection);
}

// The test above, crashing once its board runs: the kernel must take down everything the test
// process made (processes, namespaces, the board root) without a TearDown.
TEST(BoardFixtureCrash, ACrashedTestLeavesNothingBehind) {
    const Finished crashed = run_until(
        {self_exe(), "--gtest_filter=BoardFixtureSelf.BootsABoardAndExchangesACommandWithTheCallServerEmulator"},
        {std::string(kCrashVariable) + "=1"}, 60s);
    if (crashed.output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << crashed.output;
    ASSERT_TRUE(crashed.status) << "the crashing test did not end:\n" << crashed.output;
    ASSERT_TRUE(WIFSIGNALED(*crashed.status) && WTERMSIG(*crashed.status) == SIGABRT) << crashed.output;

    std::vector<std::string> held;
    std::string root;
    std::istringstream lines(crashed.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(kHeldPrefix, 0) == 0) {
            std::istringstream ids(line.substr(std::strlen(kHeldPrefix)));
            for (std::string id; ids >> id;) held.push_back(id);
        }
        if (line.rfind("root: ", 0) == 0) root = line.substr(6);
    }
    ASSERT_EQ(held.size(), 3u) << crashed.output;
    for (const auto& id : held) ASSERT_FALSE(id.empty()) << crashed.output;

    // The kernel kills what is left of a pid namespace as its first process ends, a moment
    // after the crash.
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> left = processes_in(held);
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        left = processes_in(held);
    }
    EXPECT_TRUE(left.empty()) << "left behind: " << left.front();
    // The namespaces' names and the board root lived in the run's own /run, gone with it.
    std::error_code ec;
    ASSERT_FALSE(root.empty()) << crashed.output;
    EXPECT_FALSE(std::filesystem::exists(root, ec)) << root;
    const std::string names = "vmbt" + std::to_string(crashed.pid) + "-";
    for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec))
        EXPECT_NE(e.path().filename().string().rfind(names, 0), 0u) << e.path();
}

// From a root CI: the fixture's own tests again as uid 65534, who must get private namespaces
// wherever the kernel gives them to an ordinary user.
TEST(BoardFixtureUnprivileged, FixtureTestsPassAsAnOrdinaryUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "an ordinary user already: the fixture's tests run as this user";
    const std::vector<std::string> needed = {self_exe(),
                                             build_path("src/vmboard/vmboard"),
                                             build_path("src/vmboard/vmboard-forward"),
                                             build_path("sim/callserver/callserver"),
                                             build_path("sim/callserver/link_board_driver"),
                                             std::string(VMBOARD_SOURCE_DIR) + "/scripts/board-netns",
                                             std::string(VMBOARD_SOURCE_DIR) + "/scripts/supervise"};
    std::vector<std::string> check = {"/bin/sh", "-c", "for f; do [ -r \"$f\" ] && [ -x \"$f\" ] || { echo \"$f\"; exit 1; }; done", "sh"};
    check.insert(check.end(), needed.begin(), needed.end());
    const Finished open = run_until(as_nobody(check), {}, 10s);
    ASSERT_TRUE(open.status) << open.output;
    if (*open.status != 0) GTEST_SKIP() << "the build tree is not open to uid " << kNobody << ": " << open.output;

    const Finished mode = run_until(as_nobody({std::string(VMBOARD_SOURCE_DIR) + "/scripts/board-netns", "mode"}), {}, 10s);
    ASSERT_TRUE(mode.status) << mode.output;
    if (*mode.status != 0) GTEST_SKIP() << mode.output;

    const Finished run =
        run_until(as_nobody({self_exe(), "--gtest_filter=BoardFixtureSelf.*:BoardFixtureCrash.*"}), {}, 120s);
    ASSERT_TRUE(run.status) << run.output;
    EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << run.output;
    EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
    for (const char* name : {"BoardFixtureSelf.BootsABoardAndExchangesACommandWithTheCallServerEmulator",
                             "BoardFixtureSelf.ForwarderReachesTheBoardsPortsFromTheHostsLoopback",
                             "BoardFixtureCrash.ACrashedTestLeavesNothingBehind"})
        EXPECT_NE(run.output.find(std::string("[       OK ] ") + name), std::string::npos) << name << "\n" << run.output;
}

}  // namespace

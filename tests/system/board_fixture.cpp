#include "system/board_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace system_test {
namespace fs = std::filesystem;
namespace {

std::atomic<int> g_sequence{0};

int run_command(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDOUT_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string scripts_dir() { return std::string(VMBOARD_SOURCE_DIR) + "/scripts"; }

bool contains_all(const std::string& line, std::initializer_list<std::string> parts) {
    for (const auto& p : parts) {
        if (line.find(p) == std::string::npos) return false;
    }
    return true;
}

// The standard output of a command (no shell).
std::string output_of_command(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::dup2(fds[1], STDOUT_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return out;
}

// Namespaces of fixtures whose test process died before its TearDown (a crash, a ctest
// time-out): "vmbt<pid>-<n>-board/-peer" with that pid gone. What still runs in them (a
// board under its supervisor outlives the test) is killed first: a deleted namespace lives
// on as long as a process holds it.
void remove_stale_namespaces() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("vmbt", 0) != 0) continue;
        const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + 4));
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
            std::istringstream pids(output_of_command({"ip", "netns", "pids", name}));
            for (pid_t p; pids >> p;) {
                if (p > 1) ::kill(p, SIGKILL);
            }
            run_command({"ip", "netns", "del", name});
        }
    }
}

}  // namespace

std::string BoardFixture::vmboard_path() { return std::string(VMBOARD_BINARY_DIR) + "/src/vmboard/vmboard"; }

void BoardFixture::SetUp() {
    if (::geteuid() != 0) GTEST_SKIP() << "whole-board tests need root to create network namespaces";
    remove_stale_namespaces();
    net_name_ = "vmbt" + std::to_string(::getpid()) + "-" + std::to_string(g_sequence++);
    board_ns_ = net_name_ + "-board";
    peer_ns_ = net_name_ + "-peer";
    active_ = true;  // from here on TearDown cleans up whatever exists

    std::string tmpl = (fs::temp_directory_path() / "vmboard-system-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    root_ = tmp_ / "root";
    ASSERT_EQ(run_command({vmboard_path(), "--root", root_.string(), "--provision"}), 0) << "provisioning failed";
    ASSERT_EQ(run_command({scripts_dir() + "/board-netns", "up", net_name_}), 0) << "namespaces not created";
}

void BoardFixture::TearDown() {
    if (!active_) return;
    for (auto& c : children_) stop(c);
    if (console_master_ >= 0) ::close(console_master_);
    if (console_slave_ >= 0) ::close(console_slave_);
    console_master_ = console_slave_ = -1;
    run_command({scripts_dir() + "/board-netns", "down", net_name_});
    std::error_code ec;
    // System V queues outlive the root and its namespaces: the board's (and the test's own,
    // made through ipc_key) go with the root, also after a test that failed half-way.
    if (fs::exists(root_ / "sim" / "board.conf", ec)) {
        run_command({vmboard_path(), "--root", root_.string(), "--purge-ipc"});
    }
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
    active_ = false;
}

Child BoardFixture::spawn(const std::string& netns, std::vector<std::string> argv) {
    Child c;
    c.output = tmp_ / ("child-" + std::to_string(children_.size()) + ".out");
    const std::string ns_path = "/run/netns/" + netns;
    // Built before the fork: the child only execs.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), child_env_.begin(), child_env_.end());
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);  // one group per child: stop() reaches whatever it starts
        // A test process that dies before its TearDown takes its children with it (the
        // fixture starts them from the test's own thread, which lives as long as the process).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(125);
        int ns = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
        int out = ::open(c.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        if (in >= 0) ::dup2(in, STDIN_FILENO);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    c.pid = pid;
    if (pid > 0) {
        ::setpgid(pid, pid);
        children_.push_back(c);
    }
    return c;
}

Child BoardFixture::start_board(std::vector<std::string> args) {
    std::vector<std::string> argv = {vmboard_path(), "--root", root_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(board_ns_, argv);
}

Child BoardFixture::start_supervised_board(std::vector<std::string> args) {
    std::vector<std::string> argv = {scripts_dir() + "/supervise", vmboard_path(), root_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(board_ns_, argv);
}

Child BoardFixture::start_in_peer(std::vector<std::string> argv) { return spawn(peer_ns_, std::move(argv)); }
Child BoardFixture::start_in_board(std::vector<std::string> argv) { return spawn(board_ns_, std::move(argv)); }

Child BoardFixture::start_dsp_emulator(std::chrono::milliseconds deadline) {
    Child c = spawn(board_ns_, {std::string(VMBOARD_BINARY_DIR) + "/sim/dsp/dspsim", "--root", root_.string()});
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (output_of(c).find("dspsim: listening") == std::string::npos) {
        if (std::chrono::steady_clock::now() >= until) {
            stop(c);
            c.pid = -1;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    return c;
}

std::optional<int> BoardFixture::wait_exit(Child& c, std::chrono::milliseconds deadline) {
    if (c.pid <= 0) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid) {
            for (auto& k : children_) {
                if (k.pid == c.pid) k.pid = -1;
            }
            c.pid = -1;
            return status;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

void BoardFixture::stop(Child& c) {
    if (c.pid <= 0) return;
    const pid_t pid = c.pid;
    ::kill(-pid, SIGTERM);
    if (!wait_exit(c, 5s)) {
        ::kill(-pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        for (auto& k : children_) {
            if (k.pid == pid) k.pid = -1;
        }
        c.pid = -1;
    }
    ::kill(-pid, SIGKILL);  // anything of the group left behind
}

void BoardFixture::set_child_env(const std::string& key, const std::string& value) {
    const std::string prefix = key + "=";
    std::erase_if(child_env_, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    child_env_.push_back(prefix + value);
}

std::string BoardFixture::attach_console() {
    if (console_master_ < 0) {
        console_master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (console_master_ < 0 || ::grantpt(console_master_) != 0 || ::unlockpt(console_master_) != 0) {
            ADD_FAILURE() << "no pty for the console";
            return {};
        }
        // Held open here so the master never sees a hang-up between two board runs.
        console_slave_ = ::open(::ptsname(console_master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    const std::string path = ::ptsname(console_master_);
    set_child_env("VMBOARD_CONSOLE", path);
    return path;
}

void BoardFixture::write_console(const std::string& text) {
    std::size_t done = 0;
    while (console_master_ >= 0 && done < text.size()) {
        ssize_t n = ::write(console_master_, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

bool BoardFixture::wait_console(const std::string& text, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (console_buffer_.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || console_master_ < 0) return false;
        pollfd p{console_master_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100))) > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            ssize_t n = ::read(console_master_, buf, sizeof buf);
            if (n > 0) console_buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    return true;
}

std::string BoardFixture::output_of(const Child& c) const {
    std::ifstream in(c.output);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> BoardFixture::journal_lines() const {
    std::vector<std::string> out;
    std::ifstream in(root_ / "sim" / "journal.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::size_t BoardFixture::journal_count(std::initializer_list<std::string> fragments) const {
    std::size_t n = 0;
    for (const auto& line : journal_lines()) n += contains_all(line, fragments) ? 1 : 0;
    return n;
}

std::optional<std::string> BoardFixture::wait_journal(std::initializer_list<std::string> fragments,
                                                      std::chrono::milliseconds deadline) const {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        for (const auto& line : journal_lines()) {
            if (contains_all(line, fragments)) return line;
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace system_test

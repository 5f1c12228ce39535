#include "system/board_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/journal.h"

extern char** environ;

namespace system_test {
namespace fs = std::filesystem;
namespace {

std::atomic<int> g_sequence{0};

// The run of this test process (see the header): entered once, by the first SetUp.
struct TestRun {
    bool entered = false;
    bool as_user = false;  // an ordinary user: the run has a user namespace of its own
    std::string refused;   // why there is no run; empty when there is one
    pid_t init = -1;       // first process of the run's pid namespace
    int pid_ns = -1;       // that namespace, for the children to join
};
TestRun g_run;

// Where a run keeps what it makes: its private /run.
constexpr const char* kRunScratch = "/run/vmboard";

struct CommandResult {
    int status = -1;     // exit status, -1 when it did not exit
    std::string output;  // standard output and standard error
};

CommandResult run_command(const std::vector<std::string>& argv) {
    CommandResult r;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return r;
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.output.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string scripts_dir() { return std::string(VMBOARD_SOURCE_DIR) + "/scripts"; }

bool contains_all(const std::string& line, std::initializer_list<std::string> parts) {
    for (const auto& p : parts) {
        if (line.find(p) == std::string::npos) return false;
    }
    return true;
}

bool write_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Makes the run; empty on success, else what the kernel refused.
std::string make_run() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    g_run.as_user = uid != 0;
    // A user namespace takes a process with one thread: this runs before any test starts one.
    const int flags = CLONE_NEWNS | CLONE_NEWIPC | (g_run.as_user ? CLONE_NEWUSER : 0);
    if (::unshare(flags) != 0) return failed("unshare");
    if (g_run.as_user) {
        if (!write_file("/proc/self/setgroups", "deny")) return failed("setgroups");
        if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) return failed("uid_map");
        if (!write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) return failed("gid_map");
    }
    // Private first: nothing mounted below may reach the host's mount namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private mounts");
    if (::mount("vmboard-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return failed("tmpfs on /run");
    if (::mkdir("/run/netns", 0755) != 0 || ::mkdir(kRunScratch, 0700) != 0) return failed("mkdir in /run");

    // The pid namespace's first process only holds it: when it ends, the kernel kills every
    // process left in the namespace. It ends with this process (also when this one crashes),
    // and when this one was already gone before it could tell (the pipe's end).
    int life[2];
    if (::pipe2(life, O_CLOEXEC) != 0) return failed("pipe");
    const pid_t init = static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (init == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(life[1]);
        ::signal(SIGCHLD, SIG_IGN);  // orphans of the run are reaped by the kernel
        char c;
        while (::read(life[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(life[0]);  // life[1] stays open for as long as this process lives
    if (init < 0) return failed("pid namespace");
    g_run.init = init;
    g_run.pid_ns = ::open(("/proc/" + std::to_string(init) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
    if (g_run.pid_ns < 0) return failed("pid namespace");
    return {};
}

const TestRun& enter_run() {
    if (!g_run.entered) {
        g_run.entered = true;
        g_run.refused = make_run();
    }
    return g_run;
}

// A namespace as /proc/PID/ns links name it ("net:[4026532301]"), from any path to it.
std::string ns_id(const char* kind, const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {};
    return std::string(kind) + ":[" + std::to_string(st.st_ino) + "]";
}

}  // namespace

std::string BoardFixture::vmboard_path() { return std::string(VMBOARD_BINARY_DIR) + "/src/vmboard/vmboard"; }

void BoardFixture::SetUp() {
    const TestRun& run = enter_run();
    if (!run.refused.empty()) {
        if (!run.as_user) FAIL() << "no private namespaces for the run: " << run.refused;
        GTEST_SKIP() << "host namespace only, whole-board tests skipped: the kernel refuses unprivileged user "
                        "namespaces ("
                     << run.refused << ")";
    }
    net_name_ = "vmbt" + std::to_string(::getpid()) + "-" + std::to_string(g_sequence++);
    board_ns_ = net_name_ + "-board";
    peer_ns_ = net_name_ + "-peer";
    active_ = true;  // from here on TearDown cleans up whatever exists

    std::string tmpl = std::string(kRunScratch) + "/system-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    root_ = tmp_ / "root";
    const CommandResult provision = run_command({vmboard_path(), "--root", root_.string(), "--provision"});
    ASSERT_EQ(provision.status, 0) << "provisioning failed: " << provision.output;
    // The board lowers its own priority to the lowest, as on the board where nothing else runs.
    // Beside the other tests and a loaded machine it would then get almost no time at all and
    // miss its own time-outs (the watchdog, the DSP steps): here it keeps the host's priority.
    std::ofstream(root_ / "sim/board.conf", std::ios::app) << "keep_nice_0 = 1\n";
    const CommandResult up = run_command({scripts_dir() + "/board-netns", "up", net_name_});
    // A kernel may give an ordinary user namespaces but no veth pairs in them (no module).
    if (up.status != 0 && run.as_user)
        GTEST_SKIP() << "whole-board tests skipped: the kernel refuses this user the namespaces' network ("
                     << first_line(up.output) << ")";
    ASSERT_EQ(up.status, 0) << "namespaces not created: " << up.output;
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
    const std::string ns_path = netns.empty() ? std::string() : "/run/netns/" + netns;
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
    const int pid_ns = g_run.pid_ns;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);  // one group per child: stop() reaches whatever it starts
        // A test process that dies before its TearDown takes its children with it (the
        // fixture starts them from the test's own thread, which lives as long as the process).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(125);
        if (!ns_path.empty()) {
            int ns = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
        }
        int out = ::open(c.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        if (in >= 0) ::dup2(in, STDIN_FILENO);
        if (pid_ns >= 0) {
            // The program runs in the run's pid namespace, which only a child enters; this
            // process stays as its waiter and ends as it ends. Stop signals reach the program
            // through the process group, so the waiter ignores them (and SIGUSR1, which a test
            // may send a program to ask for something).
            if (::setns(pid_ns, CLONE_NEWPID) != 0) ::_exit(124);
            for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) ::signal(sig, SIG_IGN);
            const pid_t program = ::fork();
            if (program == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != 0) ::_exit(125);  // the waiter is gone (its parent is outside: 0)
                // A /proc of the pid namespace: a program that finds itself there by its pid
                // (LeakSanitizer does) must see this namespace's numbering. Where the kernel
                // refuses the mount, the host's /proc stays.
                if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
                    ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
                for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) ::signal(sig, SIG_DFL);
                ::execvpe(args[0], args.data(), envp.data());
                ::_exit(127);
            }
            if (program < 0) ::_exit(124);
            ::close_range(3, ~0U, 0);
            int status = 0;
            while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
            }
            if (WIFSIGNALED(status)) {
                ::signal(WTERMSIG(status), SIG_DFL);
                ::kill(::getpid(), WTERMSIG(status));
            }
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
        }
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
Child BoardFixture::start_on_host(std::vector<std::string> argv) { return spawn("", std::move(argv)); }

std::vector<std::string> BoardFixture::held_namespaces() const {
    return {ns_id("pid", "/proc/" + std::to_string(g_run.init) + "/ns/pid"), ns_id("net", "/run/netns/" + board_ns_),
            ns_id("net", "/run/netns/" + peer_ns_)};
}

Child BoardFixture::start_dsp_emulator(std::chrono::milliseconds deadline, std::vector<std::string> args) {
    std::vector<std::string> argv = {std::string(VMBOARD_BINARY_DIR) + "/sim/dsp/dspsim", "--root", root_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c = spawn(board_ns_, std::move(argv));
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

bool BoardFixture::wait_output(const Child& c, const std::string& text, std::chrono::milliseconds deadline) const {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (output_of(c).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::vector<std::string> BoardFixture::journal_lines() const { return platform::read_journal(root_); }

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

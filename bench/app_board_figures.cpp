// The whole board against its emulators, in the namespace harness of the whole-board tests:
// vmboard in the board namespace with dspsim beside it, the call-server emulator in the peer
// namespace (run in this process and answering as `callserver serve` does, so that it can time
// what it sends). Each figure is printed beside a plain reference taken in the same run:
//
//   start-up to first registration      a bare start of /bin/true in the same harness
//   call-server command to its answer   a UDP echo round trip over the same veth pair
//   board RSS, idle                     the RSS of an idle sleep
//
// Run as root (or as a user the kernel gives namespaces):
//   bench_app_board_figures [--starts N] [--commands N]
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "callserver/call_server.h"
#include "link/link_integrity.h"
#include "platform/root.h"
#include "system/board_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using system_test::Child;

constexpr std::uint32_t kFirstCallId = 0x10000000;  // call id of channel 0 in the emulator's answer
constexpr std::uint32_t kServerCallId = 0xAABBCCDD;
constexpr std::uint8_t kCodeStatus = 0;
constexpr std::uint8_t kCodePolling = 29;
constexpr std::uint8_t kCodeRegistration = 31;
constexpr std::uint8_t kCodeEndOfConfiguration = 33;
constexpr std::uint16_t kEchoPort = 7007;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Spread {
    std::size_t n = 0;
    double p50 = 0, p99 = 0, max = 0;
};

// Nearest-rank percentiles.
Spread spread(std::vector<double> v) {
    Spread s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const auto rank = [&](double q) {
        const auto r = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
        return v[std::clamp<std::size_t>(r, 1, v.size()) - 1];
    };
    s.p50 = rank(0.50);
    s.p99 = rank(0.99);
    s.max = v.back();
    return s;
}

double median(std::vector<double> v) { return spread(std::move(v)).p50; }

void print_spread(const char* what, const Spread& s) {
    std::printf("%-46s p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms  (%zu)\n", what, s.p50, s.p99, s.max, s.n);
}

// The whole-board fixture, driven by hand instead of by the test runner.
class Harness : public system_test::BoardFixture {
public:
    bool open() {
        SetUp();
        return !HasFatalFailure() && !IsSkipped();
    }
    void close() { TearDown(); }
    void TestBody() override {}

    using BoardFixture::board_netns;
    using BoardFixture::output_of;
    using BoardFixture::peer_netns;
    using BoardFixture::root;
    using BoardFixture::start_board;
    using BoardFixture::start_in_board;
    using BoardFixture::stop;
    using BoardFixture::vmboard_path;
    using BoardFixture::wait_exit;
    using BoardFixture::wait_output;

    // dspsim --root ROOT ARGS..., once it listens.
    std::optional<Child> start_dsp(std::vector<std::string> args = {}) {
        std::vector<std::string> argv = {std::string(VMBOARD_BINARY_DIR) + "/sim/dsp/dspsim", "--root", root().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        Child c = start_in_board(argv);
        if (!wait_output(c, "dspsim: listening", 10s)) return std::nullopt;
        return c;
    }

    // Removes the board's queues between two runs, as the supervisor does.
    void purge_ipc() {
        Child c = start_in_board({vmboard_path(), "--root", root().string(), "--purge-ipc"});
        wait_exit(c, 10s);
    }

    // The time from the start of a child to its end, taken without the harness's polling.
    std::optional<double> timed_run(std::vector<std::string> argv) {
        const auto t0 = Clock::now();
        Child c = start_in_board(std::move(argv));
        siginfo_t info{};
        if (c.pid <= 0 || ::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOWAIT) != 0) return std::nullopt;
        const auto t1 = Clock::now();
        wait_exit(c, 1s);
        return ms_between(t0, t1);
    }
};

// The program a child runs: the child's pid is its waiter in the run's pid namespace, the
// program is the waiter's only child. -1 until it has been forked.
pid_t program_of(const Child& c, std::chrono::milliseconds deadline = 5s) {
    const auto until = Clock::now() + deadline;
    const std::string children = "/proc/" + std::to_string(c.pid) + "/task/" + std::to_string(c.pid) + "/children";
    do {
        std::ifstream in(children);
        pid_t p = -1;
        if (in >> p && p > 0) return p;
        std::this_thread::sleep_for(1ms);
    } while (Clock::now() < until);
    return -1;
}

// A field of /proc/PID/status in kB ("VmRSS"), -1 when absent.
long status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

// Waits until the program runs `name` and sleeps (its start-up done).
bool wait_asleep(pid_t pid, const std::string& name, std::chrono::milliseconds deadline = 5s) {
    const auto until = Clock::now() + deadline;
    do {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S' &&
            stat.find("(" + name + ")") != std::string::npos)
            return true;
        std::this_thread::sleep_for(1ms);
    } while (Clock::now() < until);
    return false;
}

struct Event {
    std::uint8_t code = 0;
    std::uint32_t call_id = 0;
    sim::Bytes payload;
    Clock::time_point at;
};

// The call server of the board: registers it and answers its polls as `callserver serve` does,
// and keeps the board's events, stamped with their arrival, for the figures to wait on.
class CallServerPeer {
public:
    explicit CallServerPeer(const std::string& netns) : cs_(config(netns)) {}
    ~CallServerPeer() { stop(); }

    bool start() {
        if (!cs_.start()) return false;
        serving_ = true;
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    void stop() {
        if (serving_.exchange(false) && thread_.joinable()) thread_.join();
        cs_.stop();
    }

    // Sends one command; the time it left.
    Clock::time_point command(std::uint32_t call_id, std::uint8_t code, const sim::Bytes& elements = {}) {
        const sim::Bytes m = sim::zolan_msg(call_id, code, elements);
        const auto at = Clock::now();
        cs_.send_command(m);
        return at;
    }

    // The first event that pred accepts and that arrived at or after `after`.
    std::optional<Event> wait_event(const std::function<bool(const Event&)>& pred, Clock::time_point after,
                                    std::chrono::milliseconds deadline) {
        const auto until = Clock::now() + deadline;
        std::unique_lock l(mu_);
        for (;;) {
            for (const auto& e : events_) {
                if (e.at >= after && pred(e)) return e;
            }
            if (cv_.wait_until(l, until) == std::cv_status::timeout) return std::nullopt;
        }
    }

private:
    static constexpr std::size_t kKeptEvents = 4096;

    static sim::CallServerConfig config(const std::string& netns) {
        sim::CallServerConfig cfg;
        cfg.netns = netns;
        cfg.mgmt_addr = 0;
        cfg.keys = cslink::link_integrity();
        return cfg;
    }

    void serve() {
        Clock::time_point seen_until{};
        while (serving_) {
            // Only what arrived since the last look (the emulator's record only grows). Every
            // packet is acknowledged at once, so the board sends each event once; the figures
            // take the first event after their command in any case.
            const auto fresh = cs_.wait_for([&](const sim::Datagram& d) { return d.at > seen_until; }, 1, 20ms);
            if (fresh.empty()) continue;
            seen_until = fresh.back().at;
            for (const auto& d : fresh) {
                auto ev = sim::board_event(d);
                if (!ev) continue;
                if (ev->code == kCodeRegistration) {
                    cs_.send_command(sim::registration_answer(ev->payload, kFirstCallId, cs_.config().own_addr));
                    cs_.send_command(sim::zolan_msg(kServerCallId, kCodeEndOfConfiguration, {}));
                } else if (ev->code == kCodePolling && !ev->payload.empty() && ev->payload[0] == 0xAA) {
                    const std::uint8_t aa = 0xAA;
                    cs_.send_command(sim::zolan_msg(ev->call_id, kCodePolling, std::span<const std::uint8_t>(&aa, 1)));
                }
                std::lock_guard l(mu_);
                events_.push_back(Event{ev->code, ev->call_id, std::move(ev->payload), d.at});
                if (events_.size() > kKeptEvents) events_.pop_front();
            }
            cv_.notify_all();
        }
    }

    sim::CallServer cs_;
    std::atomic<bool> serving_{false};
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Event> events_;  // guarded by mu_
};

bool is_code(const Event& e, std::uint8_t code) { return e.code == code; }

// A UDP echo in the board namespace and its client in the peer namespace, over the veth pair
// the link uses: the floor under any command's round trip.
class VethEcho {
public:
    VethEcho(const std::string& board_ns, const std::string& peer_ns) {
        server_ = sim::socket_in_netns(board_ns, AF_INET, SOCK_DGRAM);
        client_ = sim::socket_in_netns(peer_ns, AF_INET, SOCK_DGRAM);
        if (server_ < 0 || client_ < 0) return;
        sockaddr_in s = address(0x0A010107, kEchoPort), c = address(0x0A010101, 0);
        if (::bind(server_, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0 ||
            ::bind(client_, reinterpret_cast<sockaddr*>(&c), sizeof c) != 0 ||
            ::connect(client_, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0)
            return;
        timeval tv{1, 0};
        ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(server_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        running_ = true;
        thread_ = std::thread([this] { echo(); });
    }
    ~VethEcho() {
        if (running_.exchange(false) && thread_.joinable()) thread_.join();
        for (int fd : {server_, client_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    bool ok() const { return running_; }

    // One round trip of a datagram the size of a small command; nullopt when none came back.
    std::optional<double> round_trip() {
        std::uint8_t out[32] = {}, in[64];
        const auto t0 = Clock::now();
        if (::send(client_, out, sizeof out, 0) != static_cast<ssize_t>(sizeof out)) return std::nullopt;
        if (::recv(client_, in, sizeof in, 0) <= 0) return std::nullopt;
        return ms_between(t0, Clock::now());
    }

private:
    static sockaddr_in address(std::uint32_t host_addr, std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(host_addr);
        a.sin_port = htons(port);
        return a;
    }
    void echo() {
        std::uint8_t buf[2048];
        while (running_) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(server_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) ::sendto(server_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int server_ = -1, client_ = -1;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

struct Options {
    int starts = 5;
    int commands = 500;
};

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--starts" && has_value) o->starts = std::atoi(argv[++i]);
        else if (a == "--commands" && has_value) o->commands = std::atoi(argv[++i]);
        else return false;
    }
    return o->starts > 0 && o->commands > 0;
}

// Sleeps a varying time between probes, so that they meet the board's tick at every phase.
class Spacing {
public:
    void pause() { std::this_thread::sleep_for(std::chrono::microseconds(dist_(rng_))); }

private:
    std::mt19937 rng_{20261227};
    std::uniform_int_distribution<int> dist_{5000, 25000};
};

// Times `count` commands, each to the first event that answers it.
Spread command_round_trips(CallServerPeer& cs, int count, std::uint8_t code, const std::function<bool(const Event&)>& answer) {
    std::vector<double> ms;
    Spacing spacing;
    for (int i = 0; i < count; ++i) {
        const auto sent = cs.command(kFirstCallId, code);
        if (const auto ev = cs.wait_event(answer, sent, 2s)) ms.push_back(ms_between(sent, ev->at));
        spacing.pause();
    }
    return spread(ms);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse(argc, argv, &opt)) {
        std::fprintf(stderr, "usage: bench_app_board_figures [--starts N] [--commands N]\n");
        return 2;
    }
    Harness h;
    if (!h.open()) {
        std::fprintf(stderr, "board figures: no namespace harness (see above)\n");
        return 1;
    }
    int status = 0;
    {
        platform::set_root(h.root());
        cslink::reload_link_integrity();
        CallServerPeer cs(h.peer_netns());
        auto dsp = h.start_dsp();
        if (!dsp || !cs.start()) {
            std::fprintf(stderr, "board figures: emulators did not start\n");
            h.close();
            return 1;
        }
        std::printf("board figures: vmboard with dspsim and the call-server emulator, in the namespace harness\n\n");

        // 1. Start-up to first registration.
        std::vector<double> startup;
        Child board;
        for (int run = 0; run < opt.starts; ++run) {
            if (run > 0) {
                h.stop(board);
                h.purge_ipc();
            }
            const auto t0 = Clock::now();
            board = h.start_board();
            const auto reg = cs.wait_event([](const Event& e) { return is_code(e, kCodeRegistration); }, t0, 60s);
            if (!reg) {
                std::fprintf(stderr, "board figures: no registration\n%s", h.output_of(board).c_str());
                status = 1;
                break;
            }
            startup.push_back(ms_between(t0, reg->at));
            // Registered once the status follows the answer.
            if (!cs.wait_event([](const Event& e) { return is_code(e, kCodeStatus); }, reg->at, 10s)) {
                std::fprintf(stderr, "board figures: no status after the registration answer\n");
                status = 1;
                break;
            }
        }
        std::vector<double> bare;
        for (int i = 0; i < 20; ++i) {
            if (const auto t = h.timed_run({"/bin/true"})) bare.push_back(*t);
        }
        if (status == 0) {
            const Spread s = spread(startup);
            std::printf("%-46s %8.1f ms  median of %zu (%.1f to %.1f)\n", "start-up to first registration", s.p50, s.n,
                        *std::min_element(startup.begin(), startup.end()), s.max);
            std::printf("%-46s %8.1f ms  median of %zu\n", "  reference: bare start of /bin/true", median(bare), bare.size());
        }

        // 2. Command to its handler's answer, idle: the call server's poll (answered with an empty
        // poll by the dispatcher's handler) and the status request (answered with event 0).
        if (status == 0) {
            std::this_thread::sleep_for(1s);  // past the bring-up's tail
            const Spread poll = command_round_trips(cs, opt.commands, kCodePolling, [](const Event& e) {
                return e.code == kCodePolling && e.payload.empty() && e.call_id == kFirstCallId;
            });
            const Spread stat = command_round_trips(cs, std::max(1, opt.commands / 5), kCodeStatus,
                                                    [](const Event& e) { return is_code(e, kCodeStatus); });
            VethEcho echo(h.board_netns(), h.peer_netns());
            std::vector<double> rt;
            Spacing spacing;
            for (int i = 0; echo.ok() && i < opt.commands; ++i) {
                if (const auto t = echo.round_trip()) rt.push_back(*t);
                spacing.pause();
            }
            std::printf("\n");
            print_spread("command 29 (poll) to its answer, idle", poll);
            print_spread("command 0 (status) to event 0, idle", stat);
            print_spread("  reference: UDP echo over the veth pair", spread(rt));
        }

        // 3. RSS, idle.
        if (status == 0) {
            const pid_t board_pid = program_of(board);
            Child sleeper = h.start_in_board({"sleep", "600"});
            const pid_t sleep_pid = program_of(sleeper);
            wait_asleep(sleep_pid, "sleep");
            std::printf("\n%-46s %8ld kB\n", "board RSS, idle", status_kb(board_pid, "VmRSS"));
            std::printf("%-46s %8ld kB\n", "  reference: an idle sleep", status_kb(sleep_pid, "VmRSS"));
            h.stop(sleeper);
        }
        h.stop(board);
        cs.stop();
        h.stop(*dsp);
    }
    h.close();
    std::fflush(stdout);
    return status;
}

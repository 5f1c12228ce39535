// The whole board against its emulators, in the namespace harness of the whole-board tests:
// vmboard in the board namespace with dspsim beside it (SCHED_FIFO 10 where the host allows,
// as the DSP's hardware is not delayed by the host), the call-server emulator in the peer
// namespace (system/call_server_peer.h: in this process and answering as `callserver serve`
// does, so that it can time what it sends). Each figure is printed beside a plain reference taken in the same run:
//
//   start-up to first registration      a bare start of /bin/true in the same harness
//   call-server command to its answer   a UDP echo round trip over the same veth pair
//   board RSS, idle                     the RSS of an idle sleep
//
// Then eight channels connected: music on hold on all eight for the voice phase (20 s, or
// --minutes M), with the DSP emulator's playout gaps and frame intervals (beside a thread at
// 20 ms deadlines), the board's CPU per channel (beside the idle board's), commands while they
// play and the RSS; then eight recordings as long, with the frames the DSP sent against those
// in the message files. Last, the board and emulator start again and an administrator logged in
// to the web pages uploads a 1 MiB greeting with curl (--uploads N times), alone and then while
// eight channels play, with the emulator's playout gaps and frame intervals over those plays.
//
// Run as root (or as a user the kernel gives namespaces):
//   bench_app_board_figures [--starts N] [--commands N] [--minutes M | --seconds S] [--uploads N]
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/channels.h"
#include "callserver/call_server.h"
#include "link/link_integrity.h"
#include "platform/root.h"
#include "sys/config_store.h"
#include "sys/g711.h"
#include "sys/wav_header.h"
#include "system/board_fixture.h"
#include "system/call_server_peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using system_test::Child;

using system_test::CallServerPeer;
using system_test::Event;
using system_test::kCodePolling;
using system_test::kCodeRegistration;
using system_test::kFirstCallId;
constexpr std::uint8_t kCodeStatus = 0;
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
    using BoardFixture::start_dsp_emulator;
    using BoardFixture::start_in_board;
    using BoardFixture::start_in_peer;
    using BoardFixture::stop;
    using BoardFixture::vmboard_path;
    using BoardFixture::wait_exit;
    using BoardFixture::wait_output;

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

constexpr int kMaxUploads = 25;  // each phase's greetings are type 2 numbers 10 to 59

struct Options {
    int starts = 5;
    int commands = 500;
    double voice_seconds = 20;  // each of the two voice phases
    int uploads = 1;            // alone, and as many while eight channels play
};

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--starts" && has_value) o->starts = std::atoi(argv[++i]);
        else if (a == "--commands" && has_value) o->commands = std::atoi(argv[++i]);
        else if (a == "--minutes" && has_value) o->voice_seconds = std::atof(argv[++i]) * 60;
        else if (a == "--seconds" && has_value) o->voice_seconds = std::atof(argv[++i]);
        else if (a == "--uploads" && has_value) o->uploads = std::atoi(argv[++i]);
        else return false;
    }
    return o->starts > 0 && o->commands > 0 && o->voice_seconds >= 2 && o->uploads > 0 && o->uploads <= kMaxUploads;
}

// Sleeps a varying time between probes, so that they meet the board's tick at every phase.
class Spacing {
public:
    void pause() { std::this_thread::sleep_for(std::chrono::microseconds(dist_(rng_))); }

private:
    std::mt19937 rng_{20261227};
    std::uniform_int_distribution<int> dist_{5000, 25000};
};

bool is_poll_answer(const Event& e) {
    return e.code == kCodePolling && e.payload.empty() && e.call_id == kFirstCallId;
}

// One command to the first event that answers it, in ms.
std::optional<double> round_trip(CallServerPeer& cs, std::uint8_t code, const std::function<bool(const Event&)>& answer) {
    const auto sent = cs.command(kFirstCallId, code);
    if (const auto ev = cs.wait_event(answer, sent, 2s)) return ms_between(sent, ev->at);
    return std::nullopt;
}

// Times `count` commands.
Spread command_round_trips(CallServerPeer& cs, int count, std::uint8_t code, const std::function<bool(const Event&)>& answer) {
    std::vector<double> ms;
    Spacing spacing;
    for (int i = 0; i < count; ++i) {
        if (const auto t = round_trip(cs, code, answer)) ms.push_back(*t);
        spacing.pause();
    }
    return spread(ms);
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {  // field 3 is the state
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A plain thread sleeping to 20 ms absolute deadlines: what the host gives a cadence.
class Cadence {
public:
    Cadence() : thread_([this] { run(); }) {}
    ~Cadence() { stop(); }
    std::vector<double> stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        return intervals_;
    }

private:
    void run() {
        auto next = Clock::now();
        auto last = next;
        while (running_) {
            next += 20ms;
            std::this_thread::sleep_until(next);
            const auto now = Clock::now();
            intervals_.push_back(ms_between(last, now));
            last = now;
        }
    }
    std::atomic<bool> running_{true};
    std::vector<double> intervals_;  // the thread's own until stop() joins it
    std::thread thread_;
};

using app::kChannels;
constexpr std::size_t kFrameBytes = 160;  // 20 ms of G.711
constexpr std::size_t kHeaderBytes = 132;  // a message file's header
constexpr std::uint8_t kCodeConnect = 66, kCodeDisconnect = 67, kCodeRecordStart = 161, kCodeRecordStop = 162,
                       kCodePlayStop = 164, kCodeMusicOnHold = 167;
constexpr std::uint8_t kTypeGreeting = 0, kTypeMessage = 1;
constexpr int kFirstMessage = 201;
constexpr std::chrono::duration<double> kSettle = 1s;  // after the starts, before the figures
constexpr std::size_t kUploadBytes = 1024 * 1024;
constexpr std::size_t kWavHeaderBytes = kVoiceWavHeaderSize;
constexpr char kBoardAddress[] = "10.1.1.7", kPeerAddress[] = "10.1.1.1", kStrangerAddress[] = "10.1.1.2";
constexpr char kWebPassword[] = "figures";
// The emulator stands for the DSP's hardware: above the board's feeders, so that a busy host
// delays the board, which is measured, and not the emulator, which measures.
constexpr char kDspPriority[] = "10";

std::uint32_t call_id(int channel) { return kFirstCallId + static_cast<std::uint32_t>(channel); }

sim::Bytes pattern(std::size_t n, std::uint8_t seed) {
    sim::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
    return b;
}

void write_file(const std::filesystem::path& p, const sim::Bytes& b) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The DSP channels the emulator's log shows a voice enable (fcode 8000) for, in order.
std::vector<unsigned> enabled_dsp_channels(const std::string& log) {
    std::vector<unsigned> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(" channel ");
        if (at == std::string::npos || line.find("fcode 8000") == std::string::npos) continue;
        out.push_back(static_cast<unsigned>(std::strtoul(line.c_str() + at + 9, nullptr, 10)));
    }
    return out;
}

// The emulator's figures, printed as it stopped.
struct PlayoutFigures {
    int channels = 0;
    unsigned long long frames = 0, gaps = 0, record_sent = 0;
    double p50 = 0, p99 = 0, max = 0;  // worst channel
};

PlayoutFigures playout_figures(const std::string& log) {
    PlayoutFigures f;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        unsigned ch = 0;
        unsigned long long frames = 0, bytes = 0, gaps = 0;
        double p50 = 0, p99 = 0, max = 0;
        if (std::sscanf(line.c_str(),
                        "dspsim: channel %u played frames %llu bytes %llu gaps %llu interval p50 %lf ms p99 %lf ms max %lf ms",
                        &ch, &frames, &bytes, &gaps, &p50, &p99, &max) == 7) {
            ++f.channels;
            f.frames += frames;
            f.gaps += gaps;
            f.p50 = std::max(f.p50, p50);
            f.p99 = std::max(f.p99, p99);
            f.max = std::max(f.max, max);
        } else if (std::sscanf(line.c_str(), "dspsim: channel %u recorded frames sent %llu", &ch, &frames) == 2) {
            f.record_sent += frames;
        }
    }
    return f;
}

// The whole run: one board, its emulators, and the figures in order.
class Figures {
public:
    explicit Figures(Options opt) : opt_(opt) {}

    int run() {
        if (!h_.open()) {
            std::fprintf(stderr, "board figures: no namespace harness (see above)\n");
            return 1;
        }
        const int status = run_in_harness();
        h_.close();
        std::fflush(stdout);
        return status;
    }

private:
    int run_in_harness() {
        platform::set_root(h_.root());
        cslink::reload_link_integrity();
        prepare_voice_files();
        std::vector<std::string> dsp_args = {"--no-speech-log", "--playout-stats", "--realtime", kDspPriority};
        for (int ch = 0; ch < kChannels; ++ch) {
            dsp_args.push_back("--record-source");
            dsp_args.push_back(std::to_string(ch) + "=" + record_source_.string());
        }
        CallServerPeer cs(h_.peer_netns());
        dsp_ = h_.start_dsp_emulator(10s, dsp_args);
        if (dsp_.pid <= 0 || !cs.start()) {
            std::fprintf(stderr, "board figures: emulators did not start\n");
            return 1;
        }
        cs_ = &cs;
        echo_ = std::make_unique<VethEcho>(h_.board_netns(), h_.peer_netns());
        std::printf("board figures: vmboard with dspsim and the call-server emulator, in the namespace harness\n\n");
        bool ok = startup() && idle() && voice();
        h_.stop(board_);
        // The emulator prints its playout figures as it stops.
        h_.stop(dsp_);
        if (ok) print_voice(playout_figures(h_.output_of(dsp_)));
        // Its second run plays only while the browser uploads.
        if (ok) ok = uploads();
        h_.stop(board_);
        h_.stop(dsp_);
        if (ok) print_uploads(playout_figures(h_.output_of(dsp_)));
        cs.stop();
        cs_ = nullptr;
        echo_.reset();
        return ok ? 0 : 1;
    }

    bool fail(const char* what) {
        std::fprintf(stderr, "board figures: %s\n%s", what, h_.output_of(board_).c_str());
        return false;
    }

    // Starts the board; the time of its first registration once the status has followed it.
    std::optional<Clock::time_point> boot() {
        const auto t0 = Clock::now();
        board_ = h_.start_board();
        const auto reg = cs_->wait_event([](const Event& e) { return is_code(e, kCodeRegistration); }, t0, 60s);
        const char* missing = !reg ? "no registration"
                              : !cs_->wait_event([](const Event& e) { return is_code(e, kCodeStatus); }, reg->at, 10s)
                                  ? "no status after the registration answer"
                                  : nullptr;
        if (missing) {
            fail(missing);
            return std::nullopt;
        }
        return reg->at;
    }

    // 1. Board process start to the first registration the emulator sees, against a bare start.
    bool startup() {
        std::vector<double> ms;
        for (int run = 0; run < opt_.starts; ++run) {
            if (run > 0) {
                h_.stop(board_);
                h_.purge_ipc();
            }
            const auto t0 = Clock::now();
            const auto reg = boot();
            if (!reg) return false;
            ms.push_back(ms_between(t0, *reg));
        }
        std::vector<double> bare;
        for (int i = 0; i < 20; ++i) {
            if (const auto t = h_.timed_run({"/bin/true"})) bare.push_back(*t);
        }
        const Spread s = spread(ms);
        std::printf("%-46s %8.1f ms  median of %zu (%.1f to %.1f)\n", "start-up to first registration", s.p50, s.n,
                    *std::min_element(ms.begin(), ms.end()), s.max);
        std::printf("%-46s %8.1f ms  median of %zu\n", "  reference: bare start of /bin/true", median(bare), bare.size());
        board_pid_ = program_of(board_);
        return board_pid_ > 0 || fail("no board process");
    }

    // 2 and 3. Idle: RSS and CPU, then commands to their handlers' answers.
    bool idle() {
        std::this_thread::sleep_for(1s);  // past the bring-up's tail
        const double cpu0 = cpu_seconds(board_pid_);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(5s);
        idle_cpu_ = (cpu_seconds(board_pid_) - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
        idle_rss_ = status_kb(board_pid_, "VmRSS");

        const Spread poll = command_round_trips(*cs_, opt_.commands, kCodePolling, is_poll_answer);
        const Spread stat = command_round_trips(*cs_, std::max(1, opt_.commands / 5), kCodeStatus,
                                                [](const Event& e) { return is_code(e, kCodeStatus); });
        std::vector<double> rt;
        Spacing spacing;
        for (int i = 0; echo_->ok() && i < opt_.commands; ++i) {
            if (const auto t = echo_->round_trip()) rt.push_back(*t);
            spacing.pause();
        }
        std::printf("\n");
        print_spread("command 29 (poll) to its answer, idle", poll);
        print_spread("command 0 (status) to event 0, idle", stat);
        print_spread("  reference: UDP echo over the veth pair", spread(rt));

        Child sleeper = h_.start_in_board({"sleep", "600"});
        const pid_t sleep_pid = program_of(sleeper);
        wait_asleep(sleep_pid, "sleep");
        std::printf("\n%-46s %8ld kB\n", "board RSS, idle", idle_rss_);
        std::printf("%-46s %8ld kB\n", "  reference: an idle sleep", status_kb(sleep_pid, "VmRSS"));
        h_.stop(sleeper);
        return true;
    }

    // A greeting for each channel's music on hold, and the caller's speech for each recording:
    // as many frames as a recording phase lasts, so that the DSP has sent them all at its stop.
    void prepare_voice_files() {
        for (int ch = 0; ch < kChannels; ++ch)
            write_file(h_.root() / ("mnt/nand1/stg/1_" + std::to_string(ch + 1) + ".sys"),
                       pattern(8000 * 5, static_cast<std::uint8_t>(ch)));
        record_frames_ = static_cast<std::size_t>(opt_.voice_seconds * 50);
        record_source_ = h_.root() / "sim/record-source.raw";
        write_file(record_source_, pattern(record_frames_ * kFrameBytes, 0x55));
    }

    // Commands and echoes, alternately, for a span; each second samples the board's RSS.
    struct Load {
        std::vector<double> command, echo;
        long max_rss = 0;
    };
    Load probe_for(std::chrono::duration<double> span) {
        Load l;
        Spacing spacing;
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(span);
        auto next_sample = Clock::now();
        while (Clock::now() < until) {
            if (const auto t = round_trip(*cs_, kCodePolling, is_poll_answer)) l.command.push_back(*t);
            spacing.pause();
            if (const auto t = echo_->round_trip()) l.echo.push_back(*t);
            spacing.pause();
            if (Clock::now() >= next_sample) {
                l.max_rss = std::max(l.max_rss, status_kb(board_pid_, "VmRSS"));
                next_sample += 1s;
            }
        }
        return l;
    }

    // On how many channels pred has accepted an event that arrived after `after`: once on n,
    // or at the deadline.
    std::size_t wait_channels(const std::function<bool(const Event&)>& pred, Clock::time_point after, std::size_t n,
                              std::chrono::milliseconds deadline) {
        const auto until = Clock::now() + deadline;
        std::set<std::uint32_t> seen;
        for (;;) {
            while (const auto e = cs_->wait_event([&](const Event& ev) { return pred(ev) && !seen.count(ev.call_id); },
                                                  after, 0ms))
                seen.insert(e->call_id);
            if (seen.size() >= n || Clock::now() >= until) return seen.size();
            std::this_thread::sleep_for(10ms);
        }
    }

    static bool on_a_channel(const Event& e) { return e.call_id >= kFirstCallId && e.call_id < call_id(kChannels); }

    // Connects the eight channels, once the DSP has opened each one's voice and gone quiet.
    bool connect_channels() {
        // A connect opens its DSP channel's voice (function 8000) on the way.
        const std::size_t enables_before = enabled_dsp_channels(h_.output_of(dsp_)).size();
        for (int ch = 0; ch < kChannels; ++ch) cs_->command(call_id(ch), kCodeConnect);
        const auto until = Clock::now() + 20s;
        std::set<unsigned> dsp;
        while (dsp.size() < kChannels && Clock::now() < until) {
            std::this_thread::sleep_for(10ms);
            const auto enabled = enabled_dsp_channels(h_.output_of(dsp_));
            dsp.insert(enabled.begin() + static_cast<std::ptrdiff_t>(std::min(enables_before, enabled.size())), enabled.end());
        }
        if (dsp.size() < kChannels) return fail("channels not connected");
        if (dsp != std::set<unsigned>{0, 1, 2, 3, 4, 5, 6, 7})
            std::fprintf(stderr, "board figures: DSP channels other than 0-7 connected: recordings have no source\n");
        // Done once the emulator has taken nothing for a while.
        for (std::size_t size = 0, now = h_.output_of(dsp_).size(); now != size && Clock::now() < until;
             now = h_.output_of(dsp_).size()) {
            size = now;
            std::this_thread::sleep_for(300ms);
        }
        return true;
    }

    // Music on hold on the eight channels, each from its own greeting.
    void start_plays() {
        for (int ch = 0; ch < kChannels; ++ch)
            cs_->command(call_id(ch), kCodeMusicOnHold, {kTypeGreeting, 0, static_cast<std::uint8_t>(ch + 1), 1});
    }

    // Stops the plays started at play_from; the plays that had ended before go to *ended_early.
    bool stop_plays(Clock::time_point play_from, std::size_t* ended_early) {
        const auto stopped_at = Clock::now();
        *ended_early = wait_channels(
            [](const Event& e) { return on_a_channel(e) && (e.code == kCodePlayStop || e.code == 166); }, play_from,
            kChannels, 0ms);
        for (int ch = 0; ch < kChannels; ++ch)
            cs_->command(call_id(ch), kCodePlayStop, {kTypeGreeting, 0, static_cast<std::uint8_t>(ch + 1)});
        return wait_channels([](const Event& e) { return on_a_channel(e) && e.code == kCodePlayStop; }, stopped_at,
                             kChannels, 10s) == kChannels ||
               fail("plays not stopped");
    }

    // 4. Eight channels playing music on hold, then eight recording a caller.
    bool voice() {
        if (!connect_channels()) return false;

        // Playing.
        const auto play_from = Clock::now();
        const double cpu0 = cpu_seconds(board_pid_);
        start_plays();
        Cadence cadence;
        probe_for(kSettle);  // the eight play starts queue ahead of the first commands
        play_ = probe_for(std::chrono::duration<double>(opt_.voice_seconds) - kSettle);
        play_cpu_ = (cpu_seconds(board_pid_) - cpu0) / std::chrono::duration<double>(Clock::now() - play_from).count();
        cadence_ = spread(cadence.stop());
        if (!stop_plays(play_from, &ended_early_)) return false;

        // Recording.
        for (int ch = 0; ch < kChannels; ++ch)
            cs_->command(call_id(ch), kCodeRecordStart, {kTypeMessage, 0, static_cast<std::uint8_t>(kFirstMessage + ch)});
        probe_for(kSettle);
        // Past the source's end: the DSP has sent every frame before the stops.
        record_ = probe_for(std::chrono::duration<double>(opt_.voice_seconds + 0.5));
        const auto record_stopped_at = Clock::now();
        for (int ch = 0; ch < kChannels; ++ch)
            cs_->command(call_id(ch), kCodeRecordStop, {kTypeMessage, 0, static_cast<std::uint8_t>(kFirstMessage + ch)});
        const bool records_ended =
            wait_channels([](const Event& e) { return on_a_channel(e) && e.code == kCodeRecordStop; }, record_stopped_at,
                        kChannels, 10s) == kChannels;
        for (int ch = 0; ch < kChannels; ++ch) cs_->command(call_id(ch), kCodeDisconnect);
        if (!records_ended) return fail("recordings not stopped");

        for (int ch = 0; ch < kChannels; ++ch) stored_ += stored_frames(kFirstMessage + ch);
        return true;
    }

    // curl in the peer namespace, from the address the log-in binds the session to, with the
    // cookie jar a browser keeps. Its output: the body, then a line "CURL code seconds bytes/s".
    std::string curl(std::vector<std::string> args, const std::string& path, const char* from = kPeerAddress) {
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "120", "--interface", from,
                                         "-b", jar_.string(), "-c", jar_.string(), "-H", "Expect:",
                                         "-w", "\nCURL %{http_code} %{time_total} %{speed_upload}\n"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(std::string("http://") + kBoardAddress + path);
        Child c = h_.start_in_peer(std::move(argv));
        h_.wait_exit(c, 130s);
        return h_.output_of(c);
    }

    // Logs in with the password page's post once the web server answers it; true once a page
    // behind the log-in comes back instead of the password page.
    bool log_in() {
        const auto until = Clock::now() + 30s;
        for (;;) {
            const std::string out = curl({"-d", std::string(".PASSWORD=") + kWebPassword}, "/");
            if (out.find("\nCURL 200 ") != std::string::npos) break;
            if (Clock::now() >= until) return fail(("no answer to the log-in:\n" + out).c_str());
            std::this_thread::sleep_for(100ms);
        }
        const std::string page = curl({}, "/greeting.htm");
        if (page.find("VSFPT_UPLOAD") == std::string::npos) return fail(("log-in refused:\n" + page).c_str());
        // The session belongs to the address that logged in: another one gets the password page.
        const std::string stranger = curl({}, "/greeting.htm", kStrangerAddress);
        return stranger.find("VSFPT_UPLOAD") == std::string::npos || fail("the web pages need no log-in");
    }

    struct Upload {
        bool stored = false;
        int code = 0;
        double seconds = 0, bytes_per_s = 0;  // curl's, from the connect to the answer's end
        double stored_ms = 0;                 // from the answer to the greeting in the store
        std::string answer, error;
    };

    // Posts the 1 MiB greeting as greeting.htm's type 2 form does, then waits until the board
    // has imported it.
    Upload upload(int number) {
        Upload u;
        const std::string out = curl({"-F", "VSFPT_UPLOAD=42", "-F", "uploadfile=@" + upload_file_.string() + ";filename=" +
                                                                    std::to_string(number) + ".wav;type=audio/wav"},
                                     "/");
        const auto answered = Clock::now();
        const auto mark = out.rfind("\nCURL ");
        if (mark == std::string::npos ||
            std::sscanf(out.c_str() + mark, "\nCURL %d %lf %lf", &u.code, &u.seconds, &u.bytes_per_s) != 3) {
            u.error = out;
            return u;
        }
        u.answer = out.substr(0, mark);
        const auto stored = h_.root() / ("mnt/nand1/stg/2_" + std::to_string(number) + ".sys");
        const auto staging = h_.root() / "home/.download";
        const auto until = answered + 30s;
        for (;;) {
            std::error_code ec, ec2;
            if (std::filesystem::file_size(stored, ec) == kUploadBytes - kWavHeaderBytes && !ec &&
                !std::filesystem::exists(staging, ec2)) {
                u.stored_ms = ms_between(answered, Clock::now());
                std::ifstream in(stored, std::ios::binary);
                const sim::Bytes got(std::istreambuf_iterator<char>(in), {});
                u.stored = got == upload_audio_ || got == upload_audio_mu_;
                return u;
            }
            if (Clock::now() >= until) return u;
            std::this_thread::sleep_for(5ms);
        }
    }

    // The web password, in the store before the board reads it: the check value of a
    // password set on an older board, which the first log-in replaces with its hash.
    void set_web_password() {
        const std::uint16_t crc =
            EccCrc16(0, reinterpret_cast<const std::uint8_t*>(kWebPassword), std::strlen(kWebPassword));
        ConfigSetParam("$PWVAL", std::to_string(crc).c_str());
        ConfigCommit();
        sys::config_store_forget();
    }

    // 5. A 1 MiB greeting uploaded from a browser's address by the administrator logged in,
    // first with no channel playing, then while eight play. The board and emulator run again
    // for it, so that the emulator's playout figures cover only the plays around the uploads.
    bool uploads() {
        h_.purge_ipc();
        set_web_password();
        sim::Bytes file(kUploadBytes);
        make_voice_wav_header(std::span(file.data(), kWavHeaderBytes),
                              static_cast<std::uint32_t>(kUploadBytes - kWavHeaderBytes), 0);
        upload_audio_ = pattern(kUploadBytes - kWavHeaderBytes, 0x2A);
        std::copy(upload_audio_.begin(), upload_audio_.end(), file.begin() + kWavHeaderBytes);
        // A board of a mu-law nation stores the A-law upload converted.
        upload_audio_mu_.resize(upload_audio_.size());
        sys::convert_alaw_to_ulaw(upload_audio_.data(), upload_audio_mu_.data(), upload_audio_.size());
        upload_file_ = h_.root() / "sim/upload.wav";
        write_file(upload_file_, file);
        jar_ = h_.root() / "sim/curl.jar";

        dsp_ = h_.start_dsp_emulator(10s, {"--no-speech-log", "--playout-stats", "--realtime", kDspPriority});
        if (dsp_.pid <= 0) return fail("the DSP emulator did not start again");
        if (!boot() || !log_in()) return false;
        for (int i = 0; i < opt_.uploads; ++i) alone_.push_back(upload(10 + i));

        if (!connect_channels()) return false;
        const auto play_from = Clock::now();
        start_plays();
        Cadence cadence;
        std::this_thread::sleep_for(kSettle);  // past the eight play starts
        const auto upload_from = Clock::now();
        for (int i = 0; i < opt_.uploads; ++i) playing_.push_back(upload(10 + kMaxUploads + i));
        upload_seconds_ = std::chrono::duration<double>(Clock::now() - upload_from).count();
        play_seconds_ = std::chrono::duration<double>(Clock::now() - play_from).count();
        upload_cadence_ = spread(cadence.stop());
        std::size_t ended_early = 0;
        if (!stop_plays(play_from, &ended_early)) return false;
        for (int ch = 0; ch < kChannels; ++ch) cs_->command(call_id(ch), kCodeDisconnect);
        return true;
    }

    void print_upload_runs(const char* what, const std::vector<Upload>& runs) {
        std::vector<double> seconds, rate, stored;
        for (const Upload& u : runs) {
            if (!u.error.empty()) {
                std::printf("%-46s curl failed: %s\n", what, u.error.c_str());
                continue;
            }
            if (!u.stored || u.code != 200) {
                std::printf("%-46s HTTP %d, %s; answer:\n%s\n", what, u.code, u.stored ? "stored" : "not stored as sent",
                            u.answer.c_str());
                continue;
            }
            seconds.push_back(u.seconds * 1000);
            rate.push_back(u.bytes_per_s / 1024);
            stored.push_back(u.stored_ms);
        }
        if (seconds.empty()) return;
        std::printf("%-46s %8.1f ms  %7.1f KiB/s  (median of %zu; in the store %.1f ms after the answer)\n", what,
                    median(seconds), median(rate), seconds.size(), median(stored));
    }

    void print_uploads(const PlayoutFigures& f) {
        std::printf("\na 1 MiB greeting uploaded with curl from the browser's address, logged in\n");
        print_upload_runs("upload, 8 channels playing", playing_);
        print_upload_runs("  reference: the same upload, none playing", alone_);
        for (const Upload& u : playing_) {
            if (!u.answer.empty()) {
                std::string text = u.answer;
                std::replace(text.begin(), text.end(), '\n', ' ');
                std::printf("%-46s %s\n", "answer page", text.c_str());
                break;
            }
        }
        std::printf("%-46s %8llu  (%llu frames on %d channels in %.1f s, %.2f s of it uploading)\n",
                    "playout gaps while uploading (goal 0)", f.gaps, f.frames, f.channels, play_seconds_,
                    upload_seconds_);
        std::printf("%-46s p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms  (worst channel)\n", "frame interval at the DSP",
                    f.p50, f.p99, f.max);
        print_spread("  reference: a thread at 20 ms deadlines", upload_cadence_);
    }

    // Whole speech frames after the header of a message, on whichever drive it went to.
    std::uint64_t stored_frames(int message) {
        for (const char* drive : {"nand21", "nand22", "nand31", "nand32"}) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(h_.root() / "mnt" / drive / (std::to_string(message) + ".usr"), ec);
            if (!ec) return size > kHeaderBytes ? (size - kHeaderBytes) / kFrameBytes : 0;
        }
        return 0;
    }

    void print_voice(const PlayoutFigures& f) {
        std::printf("\neight channels playing music on hold for %.0f s\n", opt_.voice_seconds);
        std::printf("%-46s %8llu  (%llu frames on %d channels)\n", "playout gaps in the DSP emulator (goal 0)", f.gaps,
                    f.frames, f.channels);
        std::printf("%-46s p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms  (worst channel)\n", "frame interval at the DSP",
                    f.p50, f.p99, f.max);
        print_spread("  reference: a thread at 20 ms deadlines", cadence_);
        std::printf("%-46s %8zu\n", "plays ended before their stop (goal 0)", ended_early_);
        std::printf("%-46s %8.2f %% of a core (utime+stime over the run / 8)\n", "board CPU per channel",
                    play_cpu_ * 100 / kChannels);
        std::printf("%-46s %8.2f %% of a core\n", "  reference: the idle board / 8", idle_cpu_ * 100 / kChannels);
        print_spread("command 29 (poll) to its answer, 8 playing", spread(play_.command));
        print_spread("  reference: UDP echo over the veth pair", spread(play_.echo));
        std::printf("%-46s %8ld kB  (highest of one sample a second)\n", "board RSS, 8 playing", play_.max_rss);
        std::printf("%-46s %8ld kB\n", "  reference: the idle board", idle_rss_);

        std::printf("\neight channels recording for %.0f s\n", opt_.voice_seconds);
        const long long lost = static_cast<long long>(f.record_sent) - static_cast<long long>(stored_);
        std::printf("%-46s %8lld  (DSP sent %llu, in the message files %llu)\n", "recorded frames lost (goal 0)", lost,
                    f.record_sent, static_cast<unsigned long long>(stored_));
        print_spread("command 29 (poll) to its answer, 8 recording", spread(record_.command));
        print_spread("  reference: UDP echo over the veth pair", spread(record_.echo));
        std::printf("%-46s %8ld kB  (highest of one sample a second)\n", "board RSS, 8 recording", record_.max_rss);
    }

    Options opt_;
    Harness h_;
    CallServerPeer* cs_ = nullptr;
    std::unique_ptr<VethEcho> echo_;
    Child board_, dsp_;
    pid_t board_pid_ = -1;
    double idle_cpu_ = 0;
    long idle_rss_ = 0;
    std::filesystem::path record_source_;
    std::size_t record_frames_ = 0;
    // The voice figures, printed once the emulator has given its own.
    Load play_, record_;
    Spread cadence_;
    double play_cpu_ = 0;
    std::size_t ended_early_ = 0;
    std::uint64_t stored_ = 0;
    // The upload figures.
    std::filesystem::path upload_file_, jar_;
    sim::Bytes upload_audio_, upload_audio_mu_;  // as sent, and converted to mu-law
    std::vector<Upload> alone_, playing_;
    double upload_seconds_ = 0, play_seconds_ = 0;
    Spread upload_cadence_;
};

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse(argc, argv, &opt)) {
        std::fprintf(stderr, "usage: bench_app_board_figures [--starts N] [--commands N] [--minutes M | --seconds S]\n"
                             "                               [--uploads N]\n");
        return 2;
    }
    return Figures(opt).run();
}

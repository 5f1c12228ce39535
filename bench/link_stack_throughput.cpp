// Whole link stack, as root: the board-side driver in a board namespace of its own, the
// call-server emulator in the peer namespace. Commands per second into APP_MAIN (drained by the
// driver), events per second out of PROT_TX with immediate ACKs, and the retransmission
// instants of an unacknowledged event against nominal 0, 300, 470, 660, 870 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "callserver/call_server.h"
#include "link/link_integrity.h"
#include "platform/root.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Joins two network namespaces by a veth pair, runs link_board_driver as a child process in one
// and points a sim::CallServer at the other. One static Rig serves all three benchmarks; its
// constructor returns early with ok still false when a step fails, and its destructor clears up
// whatever was made. Commands are sent through the CallServer, while events are requested with an
// 'S' message on the driver's control socket and then looked for among the datagrams the
// CallServer received. The two event benchmarks set the answer mode they need before asking for
// events.
struct Rig {
    // The process id keeps the namespaces and scratch folder of concurrent runs apart.
    std::string name = "lsb" + std::to_string(::getpid());
    fs::path tmp;
    pid_t driver = -1;
    int ctl = -1;
    std::unique_ptr<sim::CallServer> cs;
    bool ok = false;

    static int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

    Rig() {
        if (::geteuid() != 0) return;
        const std::string b = name + "-board", p = name + "-peer";
        // The && chain stops at the first failing command. Namespaces made by then are deleted in
        // the destructor, which still runs because the constructor returns normally.
        if (sh("ip netns add " + b + " && ip netns add " + p +
               " && ip link add name wan0 netns " + b + " type veth peer name pbx0 netns " + p +
               " && ip -n " + b + " addr add 10.1.1.7/24 dev wan0 && ip -n " + p + " addr add 10.1.1.1/24 dev pbx0" +
               " && ip -n " + p + " addr add 10.1.1.2/24 dev pbx0 && ip -n " + b + " link set lo up && ip -n " + p +
               " link set lo up && ip -n " + b + " link set wan0 up && ip -n " + p + " link set pbx0 up") != 0)
            return;
        tmp = fs::temp_directory_path() / name;
        fs::create_directories(tmp / "root");
        // Goes up two levels from the executable: /b/bench/x leads to
        // /b/sim/callserver/link_board_driver.
        const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "sim/callserver/link_board_driver";
        const std::string ctl_path = (tmp / "ctl").string();
        driver = ::fork();
        if (driver == 0) {
            const int ns = ::open(("/run/netns/" + b).c_str(), O_RDONLY);
            // Only the child changes namespace, before the exec, so the driver starts inside the
            // board's namespace while this process stays where it was.
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execl(exe.c_str(), exe.c_str(), "--root", (tmp / "root").c_str(), "--control", ctl_path.c_str(),
                    "--open-app-main", "--drain", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Up to 500 tries 10 ms apart give the driver about 5 s to open its socket. A child that
        // exited with 126 or 127 is noticed only by this running out.
        for (int i = 0; i < 500 && ctl < 0; ++i) {
            std::this_thread::sleep_for(10ms);
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            sockaddr_un u{};
            u.sun_family = AF_UNIX;
            std::strncpy(u.sun_path, ctl_path.c_str(), sizeof u.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&u), sizeof u) == 0) ctl = fd;
            else ::close(fd);
        }
        if (ctl < 0) return;
        // The same root the driver got with --root, set before the integrity data is reloaded and
        // handed to the emulator as its keys.
        platform::set_root(tmp / "root");
        cslink::reload_link_integrity();
        sim::CallServerConfig cfg;
        cfg.netns = p;
        cfg.keys = cslink::link_integrity();
        cs = std::make_unique<sim::CallServer>(cfg);
        ok = cs->start();
    }
    ~Rig() {
        // The emulator stops before the driver ends and before the namespaces are deleted.
        if (cs) cs->stop();
        if (ctl >= 0) {
            const char x = 'X';
            ::send(ctl, &x, 1, MSG_NOSIGNAL);
            ::close(ctl);
        }
        if (driver > 0) {
            // The driver stops the stack and removes its queues on 'X'; killed only when it
            // has not ended after a grace time (its System V queues would outlive it).
            bool ended = false;
            for (int i = 0; i < 300 && !ended; ++i) {
                // With WNOHANG waitpid returns 0 while the child runs and its pid once it is
                // reaped. The 300 tries allow about 3 s.
                ended = ::waitpid(driver, nullptr, WNOHANG) == driver;
                if (!ended) std::this_thread::sleep_for(10ms);
            }
            if (!ended) {
                ::kill(driver, SIGKILL);
                ::waitpid(driver, nullptr, 0);
            }
        }
        // Runs even if setup never got this far, so errors about absent namespaces are discarded.
        sh("ip netns del " + name + "-board 2>/dev/null; ip netns del " + name + "-peer 2>/dev/null");
        if (!tmp.empty()) fs::remove_all(tmp);
    }
    // One request, one reply: the socket keeps message boundaries, so a single recv takes a whole
    // reply of up to 2048 bytes. It blocks until the reply comes, and gives an empty result on
    // error or a closed peer.
    sim::Bytes control(sim::Bytes req) {
        ::send(ctl, req.data(), req.size(), MSG_NOSIGNAL);
        std::uint8_t buf[2048];
        const ssize_t n = ::recv(ctl, buf, sizeof buf, 0);
        return n > 0 ? sim::Bytes(buf, buf + n) : sim::Bytes{};
    }
};

Rig& rig() {
    // Built on the first call, by whichever benchmark runs first, and destroyed at program exit.
    static Rig r;
    return r;
}

void BM_CommandsIntoAppMain(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ok) {
        state.SkipWithError("needs root and network namespaces");
        return;
    }
    const sim::Bytes cmd = sim::zolan_msg(0xAABBCCDD, 10, sim::Bytes(40, 0x11));
    std::int64_t acked = 0;
    for (auto _ : state) {
        // Each command waits for its answer before the next is sent; one unanswered after 2 s is
        // left out of the rate.
        if (r.cs->wait_answer(r.cs->send_command(cmd), 2s)) ++acked;
    }
    // Repeats 'R' until the reply holds one byte or none, which also ends the loop if the socket
    // fails.
    while (r.control({'R'}).size() > 1) {
    }
    state.SetItemsProcessed(acked);
}
BENCHMARK(BM_CommandsIntoAppMain)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EventsOutOfProtTx(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ok) {
        state.SkipWithError("needs root and network namespaces");
        return;
    }
    r.cs->set_default_answer({sim::Answer::kAck, 0});
    r.cs->clear_received();
    // Received events pile up over the rounds, so the wait is for a running total: the third round
    // waits for three.
    std::size_t want = 0;
    const auto is_event = [](const sim::Datagram& d) { return d.header().msg_type == 0x22; };
    for (auto _ : state) {
        sim::Bytes req = {'S'};
        const sim::Bytes ev = sim::zolan_msg(0xAABBCCDD, 164, sim::Bytes{0x01, 0x01, 0x01});
        req.insert(req.end(), ev.begin(), ev.end());
        r.control(req);
        r.cs->wait_for(is_event, ++want, 2s);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(want));
}
BENCHMARK(BM_EventsOutOfProtTx)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RetransmissionInstants(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ok) {
        state.SkipWithError("needs root and network namespaces");
        return;
    }
    // Instants from the first copy, not gaps; the gaps are 300, 170, 190 and 210 ms.
    const double nominal[] = {0, 300, 470, 660, 870};
    double at[5] = {}, latest[5] = {};
    int runs = 0;
    for (auto _ : state) {
        r.cs->set_default_answer({sim::Answer::kDrop, 0});
        r.cs->clear_received();
        sim::Bytes req = {'S'};
        const sim::Bytes ev = sim::zolan_msg(0xAABBCCDD, 164, sim::Bytes{0x01, 0x01, 0x02});
        req.insert(req.end(), ev.begin(), ev.end());
        r.control(req);
        const auto copies = r.cs->wait_for([](const sim::Datagram& d) { return d.header().msg_type == 0x22; }, 5, 3s);
        // A run with fewer than five copies within 3 s adds nothing to the sums or to runs.
        if (copies.size() < 5) continue;
        ++runs;
        for (int i = 1; i < 5; ++i) {
            const double ms = std::chrono::duration<double, std::milli>(copies[i].at - copies[0].at).count();
            at[i] += ms;
            latest[i] = std::max(latest[i], ms);
        }
        std::this_thread::sleep_for(400ms);  // let it be given up before the next run
    }
    // The emulator is shared, so acknowledging is switched back on after the dropped answers.
    r.cs->set_default_answer({sim::Answer::kAck, 0});
    std::printf("\nretransmission instants of an unacknowledged event, %d runs (ms after the first copy)\n", runs);
    std::printf("%6s %10s %10s %10s\n", "copy", "nominal", "mean", "latest");
    for (int i = 0; i < 5; ++i) {
        // -1 marks that no run was complete, and avoids dividing by zero.
        const double mean = runs ? at[i] / runs : -1;
        std::printf("%6d %10.0f %10.1f %10.1f\n", i, nominal[i], mean, latest[i]);
        if (i == 0) continue;
        // A mean of 304.2 ms for the second copy gives late_ms_300 = 4.2.
        state.counters["late_ms_" + std::to_string(static_cast<int>(nominal[i]))] = runs ? mean - nominal[i] : -1;
    }
    std::fflush(stdout);
}
BENCHMARK(BM_RetransmissionInstants)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

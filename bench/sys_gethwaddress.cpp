// CPU cost of waiting for an ARP reply that never comes: gethwaddress to a silent address
// (100 ms time-out) beside a reference that polls the same kind of socket without pausing.
// Compare the CPU column with the Time (wall) column. Needs root: it makes a network
// namespace of its own with a veth eth0 whose far end holds no address, so nobody answers.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "sys/raw_udp.h"

namespace {

constexpr int kTimeoutMs = 100;
bool g_ready = false;

sockaddr_in silent_address() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.77.9", &a.sin_addr);
    return a;
}

void setup_namespace() {
    if (::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        return;
    }
    g_ready = std::system("ip link add eth0 type veth peer name sink0 && ip addr add 192.168.77.7/24 dev eth0 && "
                          "ip link set sink0 up && "
                          "ip link set eth0 up") == 0;
}

void gethwaddress_silent(benchmark::State& state) {
    if (!g_ready) {
        state.SkipWithError("no private network namespace (needs root)");
        return;
    }
    const sockaddr_in target = silent_address();
    std::uint8_t mac[6];
    for (auto _ : state) {
        int rc = gethwaddress(0, reinterpret_cast<const sockaddr*>(&target), mac, kArpWait, kTimeoutMs);
        if (rc != kArpNoReply) state.SkipWithError("the silent address answered");
    }
}

// The same wait done by polling a non-blocking packet socket without pausing.
void busy_poll_reference(benchmark::State& state) {
    if (!g_ready) {
        state.SkipWithError("no private network namespace (needs root)");
        return;
    }
    sys::InterfaceInfo info;
    sys::query_interface("eth0", &info);
    const int fd = sys::open_bound_packet_socket(sys::kEtherTypeArp, info.index);
    std::uint8_t buf[256];
    for (auto _ : state) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            benchmark::DoNotOptimize(::recv(fd, buf, sizeof buf, MSG_DONTWAIT));
        }
    }
    ::close(fd);
}

BENCHMARK(gethwaddress_silent)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(busy_poll_reference)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setup_namespace();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

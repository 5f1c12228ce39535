// A 1 MiB download with curl over loopback: the board's web server at its own pacing (one
// 2,048-byte chunk per pass of at least 20 ms), the same server without the pause, and
// Debian's lighttpd serving the same file as the plain reference.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/provision.h"
#include "platform/root.h"
#include "web/http_server.h"

namespace {

namespace fs = std::filesystem;
// Serves both to write blob.gif and to judge curl's byte count, so the two cannot drift apart.
constexpr std::size_t kFileSize = 1 << 20;

// Filled by set_up() and read by the benchmarks. A pid of -1 means no child: tear_down() signals
// only a positive pid, since kill() with -1 would reach every process it may signal.
struct Env {
    fs::path root;
    std::uint16_t board_port = 0;
    std::uint16_t lighttpd_port = 0;
    pid_t lighttpd = -1;
};
Env g_env;

// The port stays 0 in the zeroed address, so bind() lets the kernel pick one and getsockname()
// reads it back. The socket is closed again so that lighttpd can bind the number itself.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool answers(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

bool set_up() {
    char tmpl[] = "/tmp/vmboard-bench-web-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    g_env.root = tmpl;
    std::string error;
    if (!platform::set_root(g_env.root) || !platform::provision_root(&error)) return false;
    const std::string blob(kFileSize, 'g');
    std::ofstream(g_env.root / "home/http/blob.gif", std::ios::binary) << blob;
    // Port 0 leaves the choice to the system, so the port in use is read back after the start.
    web::set_listen({"127.0.0.1", 0});
    if (HttpWebserverStart() != 1) return false;
    g_env.board_port = web::listening_port();

    g_env.lighttpd_port = free_port();
    const fs::path conf = g_env.root / "tmp/lighttpd.conf";
    std::ofstream(conf) << "server.document-root = \"" << (g_env.root / "home/http").string() << "\"\n"
                        << "server.bind = \"127.0.0.1\"\nserver.port = " << g_env.lighttpd_port << "\n"
                        << "server.errorlog = \"" << (g_env.root / "tmp/lighttpd.log").string() << "\"\n"
                        << "mimetype.assign = (\".gif\" => \"image/gif\")\n";
    // -D keeps lighttpd in the foreground, so the forked pid stays the one to signal and reap. If
    // exec fails, _exit() ends the child without flushing stdio buffers copied from the parent.
    g_env.lighttpd = ::fork();
    if (g_env.lighttpd == 0) {
        ::execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Running out of these 10 s is no set-up failure: the board benchmarks still run and the
    // reference skips itself.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answers(g_env.lighttpd_port) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

// Runs after a failed set_up() too, hence the pid check; the error_code overload keeps a failed
// removal from throwing.
void tear_down() {
    HttpWebserverShutdown();
    if (g_env.lighttpd > 0) {
        ::kill(g_env.lighttpd, SIGTERM);
        ::waitpid(g_env.lighttpd, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(g_env.root, ec);
}

// One curl download; false unless the whole file came.
bool download(std::uint16_t port) {
    // curl discards the body and prints the byte count, which is what the pipe carries. At the
    // board's pacing, 1,048,576 / 2,048 = 512 chunks of 20 ms take at least 10.24 s, well inside
    // the 60 s limit.
    const std::string cmd = "curl -s -o /dev/null -w '%{size_download}' --max-time 60 http://127.0.0.1:" +
                            std::to_string(port) + "/blob.gif";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = "";
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    buf[n] = '\0';
    ::pclose(p);
    return std::strtoul(buf, nullptr, 10) == kFileSize;
}

void run(benchmark::State& state, std::uint16_t port, unsigned pause_ms) {
    web::set_pass_pause_ms(pause_ms);
    for (auto _ : state) {
        // The measured span includes starting the shell and curl, for the board and for lighttpd
        // alike.
        const auto t0 = std::chrono::steady_clock::now();
        if (!download(port)) state.SkipWithError("download incomplete");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void board_paced(benchmark::State& s) { run(s, g_env.board_port, 20); }
void board_unpaced(benchmark::State& s) { run(s, g_env.board_port, 0); }
void lighttpd_reference(benchmark::State& s) {
    if (g_env.lighttpd <= 0 || !answers(g_env.lighttpd_port)) {
        s.SkipWithError("lighttpd not running (scripts/setup installs it)");
        for (auto _ : s) {
        }
        return;
    }
    run(s, g_env.lighttpd_port, 20);
}

// Manual time makes the library report the span set in run(). Two iterations are enough here, as
// each takes over 10 s.
BENCHMARK(board_paced)->Name("download_1MiB/board_20ms_pass")->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(board_unpaced)->Name("download_1MiB/board_no_pause")->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(lighttpd_reference)->Name("download_1MiB/lighttpd")->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (!set_up()) {
        std::fprintf(stderr, "bench_web_download: cannot set up the board root or the server\n");
        tear_down();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tear_down();
    return 0;
}

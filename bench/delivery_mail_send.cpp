// Mails a 480 KB message (60 s of audio) to the stock SMTP server (aiosmtpd) on loopback: the
// board's mail thread with its pacing as the board runs it (a 200 ms cycle, 50 ms after each
// 1,024-character piece) and without pacing, beside a plain reference: a blocking client that
// sends the very mail the board produced (saved by the server) in one SMTP dialogue.
// Wall time per mail; CPU is the process's (all threads) per mail.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "bench/delivery_bench_peers.h"
#include "delivery/mail_body.h"
#include "delivery/mail_slots.h"
#include "delivery/smtp_sender.h"
#include "platform/root.h"
#include "sys/app_services.h"

namespace {

namespace fs = std::filesystem;
// Bytes of audio in the test message, without its 132-byte header; at 8,000 bytes a second they
// last 60 s. The reported throughput counts these bytes, not the size of the mail made from them.
constexpr std::size_t kAudio = 480000;

using delivery_bench::cpu_seconds;
using delivery_bench::reply;

// What both clients run against: a scratch root holding one stored message, the SMTP server that
// saves into mails, and the board globals and hooks the mail thread needs. A port of 0 means the
// server never printed its port, and the benchmarks then skip.
struct Setup {
    fs::path root, mails;
    std::unique_ptr<delivery_bench::Peer> peer;
    std::uint16_t port = 0;

    Setup() {
        std::string tmpl = "/tmp/vmboard-bench-mail-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        root = tmpl;
        mails = root / "mails";
        fs::create_directories(root / "mnt/nand21");
        fs::create_directories(mails);
        platform::set_root(root);
        std::vector<char> usr(132, 0);
        std::memcpy(usr.data() + 44, "empty", 6);
        // The filler depends on i alone, so every run mails the same bytes; i / 97 keeps the
        // pattern from simply repeating every 256 bytes.
        for (std::size_t i = 0; i < kAudio; ++i) usr.push_back(static_cast<char>(i * 37 + i / 97));
        std::ofstream(root / "mnt/nand21/60.usr", std::ios::binary).write(usr.data(), static_cast<std::streamsize>(usr.size()));

        // Peer's constructor blocks until the script has printed its first line, so the port can
        // be read right after it.
        peer = std::make_unique<delivery_bench::Peer>("smtp_peer.py", std::vector<std::string>{mails.string()});
        port = peer->port();
        g_oboard_type = 1;
        g_nation = 0x1FFF;
        g_local_ip = htonl(0x7F000001);
        g_netmask = htonl(0xFF000000);
        delivery::MailHooks h;
        h.send_event = [](int, std::uint8_t, std::span<const std::uint8_t>) {};
        h.voice_channel_mode = [](int) { return 0; };
        delivery::install_mail_hooks(h);
    }
    ~Setup() {
        // The mail thread stops before the server goes, and the server is reaped before the
        // directory it writes into is removed.
        SUmsThreadStop();
        peer.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Built on first use and kept until the process exits, so the mail saved during board_mail is
// still there for plain_client.
Setup& setup() {
    static Setup s;
    return s;
}

void order_mail(std::uint16_t port) {
    std::vector<std::uint8_t> p = {0, 0, 60, 8, 4, 127, 0, 0, 1, 24, 2, static_cast<std::uint8_t>(port >> 8),
                                   static_cast<std::uint8_t>(port), 9};
    const char to[] = "owner@corp.test";
    // sizeof counts the closing zero, so the length byte is 16 for the 15 characters of the
    // address, and the zero is sent along.
    p.push_back(sizeof to);
    p.insert(p.end(), to, to + sizeof to);
    app::Command c;
    c.payload = p;
    c.length = static_cast<std::uint16_t>(p.size());
    kolb_ums_send_msg(c);
}

void board_mail(benchmark::State& state) {
    Setup& s = setup();
    if (s.port == 0) {
        state.SkipWithError("aiosmtpd did not start");
        return;
    }
    const bool paced = state.range(0) != 0;
    // Gap and cycle are set while the mail thread is not running, so it starts with the pacing
    // this run measures.
    g_siGap = paced ? 1 : 0;
    delivery::set_mail_cycle_ms(paced ? delivery::kMailCycleMs : 1);
    SUmsThreadStart();
    double cpu = 0;
    for (auto _ : state) {
        const double c0 = cpu_seconds();
        // The wait below ends as soon as slot 0 reads idle, so it relies on the order having taken
        // that slot by the time this call returns.
        order_mail(s.port);
        // The wait's own wake-ups stay small beside the mail: 1 ms unpaced, 20 ms paced.
        while (ums_slot_state(0) != delivery::SUMS_IDLE) std::this_thread::sleep_for(std::chrono::milliseconds(paced ? 20 : 1));
        // Covers this process only; the Python server is a child and its CPU time is not in the
        // figure.
        cpu += cpu_seconds() - c0;
    }
    SUmsThreadStop();
    if (!fs::exists(s.mails / "1.wav")) state.SkipWithError("no mail arrived");
    state.counters["cpu_ms_per_mail"] = cpu * 1000 / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAudio));
    state.SetLabel(paced ? "board, paced as on the board" : "board, no pacing");
}

void plain_client(benchmark::State& state) {
    Setup& s = setup();
    // A missing 1.eml leaves the string empty, which the check below turns into a skip.
    std::ifstream in(s.mails / "1.eml", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string mail = ss.str();
    if (s.port == 0 || mail.empty()) {
        state.SkipWithError("run board_mail first: its mail is the reference's data");
        return;
    }
    // The server keeps the data without the end-of-data line; lines starting with "." do not occur.
    mail += "\r\n.\r\n";
    double cpu = 0;
    for (auto _ : state) {
        const double c0 = cpu_seconds();
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(s.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        bool ok = reply(fd) == 220;
        for (const char* cmd : {"EHLO ref.test\r\n", "MAIL FROM: <ref@ref.test>\r\n", "RCPT TO: <owner@corp.test>\r\n", "DATA\r\n"}) {
            ::send(fd, cmd, std::strlen(cmd), MSG_NOSIGNAL);
            // Takes 250 (2) as well as the 354 that answers DATA (3); a refusal such as 550 gives
            // 5 and fails the run.
            ok = ok && reply(fd) / 100 <= 3;
        }
        ::send(fd, mail.data(), mail.size(), MSG_NOSIGNAL);
        ok = ok && reply(fd) == 250;
        ::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
        reply(fd);
        ::close(fd);
        cpu += cpu_seconds() - c0;
        if (!ok) state.SkipWithError("reference dialogue failed");
    }
    state.counters["cpu_ms_per_mail"] = cpu * 1000 / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAudio));
    state.SetLabel("reference: blocking client, same mail");
}

BENCHMARK(board_mail)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
// One iteration, because pacing dominates: 480,000 characters alone would make 469 pieces, some 23
// s of 50 ms pauses.
BENCHMARK(board_mail)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
// Must stay registered after board_mail, whose first mail it sends.
BENCHMARK(plain_client)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

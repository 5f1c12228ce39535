// Upload of a 1 MB message to the stock FTP server (pyftpdlib) on loopback by the board's
// upload thread (10 ms cycle, 16 KB pieces, a 1 KB send buffer) beside a blocking reference
// client that stores the same bytes; and the USB backup of 2,000 messages of 16 KB beside a
// plain copy of the same files (one read and one write each). Wall time; CPU of the process.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "bench/delivery_bench_peers.h"
#include "delivery/ftp_upload.h"
#include "delivery/mail_slots.h"
#include "delivery/upload_slots.h"
#include "delivery/usb_backup.h"
#include "platform/root.h"
#include "sys/app_services.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kUploadAudio = 1 << 20;
constexpr int kBackupMessages = 2000;
constexpr std::size_t kBackupAudio = 16 * 1024;
// The same address as the six bytes put into g_macaddr in Setup, as lower-case hex. The FTP server
// script is given it and the reference client logs in with it, so the two spellings must change
// together.
constexpr char kMac[] = "0011aabbcc0d";

using delivery_bench::cpu_seconds;
using delivery_bench::reply;

// Builds a stored message: a 132-byte header, zero but for the text at 0 and 44, then audio
// filler. The same size and seed give the same bytes, which lets plain_upload rebuild the board's
// file in memory instead of reading it.
std::vector<char> message(std::size_t audio, unsigned seed) {
    std::vector<char> m(132, 0);
    std::memcpy(m.data(), "201", 4);
    std::memcpy(m.data() + 44, "empty", 6);
    for (std::size_t i = 0; i < audio; ++i) m.push_back(static_cast<char>(i * 31 + seed));
    return m;
}

// The stream is a temporary, so the file is flushed and closed before the function returns.
void put(const fs::path& p, const std::vector<char>& b) {
    std::ofstream(p, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
}

// Counts finished-backup events. It is atomic because the hook that raises it need not run on the
// benchmark's thread, which polls it.
std::atomic<int> g_usb_events{0};

// One scratch root for all four benchmarks: the message to upload in nand22, the backup store in
// nand21, the simulated USB stick, and the FTP server's upload directory.
struct Setup {
    fs::path root, uploads;
    std::unique_ptr<delivery_bench::Peer> peer;
    std::uint16_t port = 0;

    Setup() {
        std::string tmpl = "/tmp/vmboard-bench-upload-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        root = tmpl;
        uploads = root / "uploads";
        for (const char* d : {"mnt/nand21", "mnt/nand22", "mnt/usb", "sim/usb", "uploads"}) fs::create_directories(root / d);
        platform::set_root(root);
        put(root / "mnt/nand22/1.usr", message(kUploadAudio, 1));
        peer = std::make_unique<delivery_bench::Peer>(
            "ftp_peer.py", std::vector<std::string>{uploads.string(), kMac, delivery::kUploadPasswordDefault});
        port = peer->port();
        g_oboard_type = 1;
        g_nation = 0x1FFF;
        g_local_ip = htonl(0x7F000001);
        const std::uint8_t mac[6] = {0x00, 0x11, 0xAA, 0xBB, 0xCC, 0x0D};
        std::memcpy(g_macaddr, mac, 6);
        delivery::MailHooks h;
        // Only the backup event matters here; board_backup waits for it, while uploads are
        // followed through their slot state.
        h.send_event = [](int, std::uint8_t code, std::span<const std::uint8_t>) {
            if (code == delivery::kEvtUsbBackup) ++g_usb_events;
        };
        delivery::install_mail_hooks(h);
    }
    ~Setup() {
        // The upload thread ends first, then the server, and only then do the directories both use
        // disappear.
        SpBackupFtpClientStop();
        peer.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void board_upload(benchmark::State& state) {
    Setup& s = setup();
    if (s.port == 0) {
        state.SkipWithError("pyftpdlib did not start");
        return;
    }
    SpBackupFtpClientStart();
    double cpu = 0;
    for (auto _ : state) {
        // Drops the previous round's marker, so that a quit file found later belongs to this
        // upload.
        fs::remove(s.uploads / "quit");
        const double c0 = cpu_seconds();
        const std::vector<std::uint8_t> order = {6, 2, 1, 0, 1, 2, 0, 201, 4, 4, 127, 0, 0, 1, 5, 2,
                                                 static_cast<std::uint8_t>(s.port >> 8), static_cast<std::uint8_t>(s.port)};
        app::Command c;
        c.payload = order;
        c.length = static_cast<std::uint16_t>(order.size());
        kolb_send_msg_to_vp(c);
        while (upload_slot_state(0) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Added before the wait for the quit file, so that polling stays out of cpu_ms, though it
        // is part of the round's wall time. That wait gives up after 500 looks of 10 ms, about 5
        // s.
        cpu += cpu_seconds() - c0;
        // The server notes the QUIT word after the client has gone.
        for (int i = 0; i < 500 && !fs::exists(s.uploads / "quit"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!fs::exists(s.uploads / "quit")) state.SkipWithError("upload did not end with QUIT");
    }
    SpBackupFtpClientStop();
    state.counters["cpu_ms"] = cpu * 1000 / static_cast<double>(state.iterations());
    // The header is uploaded too: 1,048,576 + 132 bytes, the same total the reference counts
    // through data.size().
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kUploadAudio + 132)));
    state.SetLabel("board upload thread");
}

void plain_upload(benchmark::State& state) {
    Setup& s = setup();
    const std::vector<char> data = message(kUploadAudio, 1);
    double cpu = 0;
    for (auto _ : state) {
        const double c0 = cpu_seconds();
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(s.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Each reply is read before the next command goes out; a skipped one would shift all later
        // replies, and the PASV text would be taken from the wrong line.
        reply(fd);
        const std::string user = std::string("USER user ") + kMac + "\r\n";
        const std::string pass = std::string("PASS ") + delivery::kUploadPasswordDefault + "\r\n";
        for (const std::string& cmd : {user, pass, std::string("TYPE I\r\n")}) {
            ::send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL);
            reply(fd);
        }
        ::send(fd, "PASV\r\n", 6, MSG_NOSIGNAL);
        std::string pasv;
        reply(fd, &pasv);
        // The board's own parser reads the reply. The last two numbers give the port as high * 256
        // + low, so 200,10 means 51210.
        const int port = SpBackup_GetPasvDataPort(pasv.c_str());
        const int d = ::socket(AF_INET, SOCK_STREAM, 0);
        // Only the port changes; the loopback address from the control connection is used again.
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::connect(d, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::send(fd, "STOR ref.pcm\r\n", 14, MSG_NOSIGNAL);
        reply(fd);
        ::send(d, data.data(), data.size(), MSG_NOSIGNAL);
        ::close(d);
        // Closing the data connection is what marks the end of the file, so the 226 can only come
        // after it.
        const bool ok = reply(fd) == 226;
        ::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
        reply(fd);
        ::close(fd);
        cpu += cpu_seconds() - c0;
        if (!ok) state.SkipWithError("reference upload failed");
    }
    state.counters["cpu_ms"] = cpu * 1000 / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    state.SetLabel("reference: blocking client, same bytes");
}

void fill_store() {
    Setup& s = setup();
    // Both backup benchmarks call this; the first call fills the store and later ones find 0.usr
    // and return, so both copy the same files.
    if (fs::exists(s.root / "mnt/nand21/0.usr")) return;
    for (int n = 0; n < kBackupMessages; ++n) {
        std::vector<char> m = message(kBackupAudio, static_cast<unsigned>(n));
        // Owners 201..220, dates apart so that every file has a name of its own.
        m[6] = 0, m[7] = 0, m[8] = static_cast<char>(0x10), m[9] = static_cast<char>(0x2A);
        // The first two values and n / 336 below identify n, since 28 * 12 = 336: n = 1000 gives
        // 21, 12 and 2, and 2 * 336 + 11 * 28 + 20 is 1000 again. With n below 2,000 the last one
        // stays within 0 to 5.
        m[124] = static_cast<char>(1 + n % 28), m[125] = static_cast<char>(1 + n / 28 % 12), m[126] = 11;
        m[128] = static_cast<char>(n / 336), m[129] = static_cast<char>(n % 60), m[130] = static_cast<char>(n / 60 % 60);
        put(s.root / "mnt/nand21" / (std::to_string(n) + ".usr"), m);
    }
}

void board_backup(benchmark::State& state) {
    // Done before the timed loop, so writing the 2,000 files does not count.
    fill_store();
    double cpu = 0;
    for (auto _ : state) {
        // Read before the backup is ordered; read afterwards, it could already include the event,
        // and the wait would not end.
        const int before = g_usb_events;
        const double c0 = cpu_seconds();
        kolb_usb_backup();
        while (g_usb_events == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cpu += cpu_seconds() - c0;
    }
    delivery::usb_backup_stop();
    state.counters["cpu_ms"] = cpu * 1000 / static_cast<double>(state.iterations());
    state.SetLabel("board backup (includes its 1 s pause after umount)");
}

void plain_backup(benchmark::State& state) {
    fill_store();
    Setup& s = setup();
    // Holds a whole file, header and audio, 16,516 bytes, so a single read is enough.
    std::vector<char> buf(kBackupAudio + 132);
    double cpu = 0;
    for (auto _ : state) {
        const double c0 = cpu_seconds();
        // Does nothing when the directory is already there, and O_TRUNC below lets a further round
        // overwrite the copies.
        fs::create_directories(s.root / "sim/usb/ref");
        for (int n = 0; n < kBackupMessages; ++n) {
            const int in = ::open((s.root / "mnt/nand21" / (std::to_string(n) + ".usr")).c_str(), O_RDONLY);
            const ssize_t got = ::read(in, buf.data(), buf.size());
            ::close(in);
            const int out = ::open((s.root / "sim/usb/ref" / (std::to_string(n) + ".wav")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (::write(out, buf.data(), static_cast<std::size_t>(got)) != got) state.SkipWithError("write");
            ::fsync(out);
            ::close(out);
        }
        cpu += cpu_seconds() - c0;
    }
    state.counters["cpu_ms"] = cpu * 1000 / static_cast<double>(state.iterations());
    state.SetLabel("reference: one read and one write (with fsync) per file");
}

// Wall time is the measure for these: the board's work runs on its own threads while the
// benchmark's thread mostly sleeps, so that thread's CPU time would say little and inflate the
// byte rate.
BENCHMARK(board_upload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(plain_upload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(board_backup)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(plain_backup)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// A 4 MiB TFTP transfer on loopback from the scripted server: the board's reader (CRC variant
// and standard), beside a plain reference reader that blocks in recv for each block.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "tftpd/tftp_server.h"
#include "web/tftp_client.h"

namespace {

// An exact multiple of 512, so the transfer has 8,192 full blocks and needs an empty one to mark
// its end.
constexpr std::size_t kFile = 4 << 20;

sim::TftpScript script(bool crc) {
    sim::TftpScript s;
    s.crc = crc;
    s.files["image.rom"] = std::string(kFile, 'i');
    return s;
}

void board_reader(benchmark::State& state) {
    const bool crc = state.range(0) != 0;
    sim::TftpServer server(script(crc));
    std::vector<std::uint8_t> buf(2048);
    for (auto _ : state) {
        TftpXfer* x = web::tftp_open_at(htonl(INADDR_LOOPBACK), server.port(), "image.rom");
        std::size_t total = 0;
        // A result of 0 (the closing empty block) or a negative one ends the loop; the total check
        // below then tells success from failure.
        for (int n; (n = crc ? TftpReadWithCRC(x, buf.data(), 2048) : TftpRead(x, buf.data(), 2048)) > 0;) {
            total += static_cast<std::size_t>(n);
            if (n < web::kTftpBlock) break;
        }
        TftpClose(x);
        if (total != kFile) state.SkipWithError("short transfer");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFile));
    state.SetLabel(crc ? "CRC variant" : "standard");
}

// Reference: request, then recv (blocking) and ACK each block, nothing else.
void plain_reader(benchmark::State& state) {
    sim::TftpServer server(script(false));
    std::vector<std::uint8_t> buf(2048);
    for (auto _ : state) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server.port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Opcode 1, the file name and the mode, each string ending in a zero byte. The literal's
        // own terminator closes "octet", which is why sizeof (18 bytes) is sent and not a string
        // length.
        const char rrq[] = "\0\1image.rom\0octet";
        ::sendto(fd, rrq, sizeof rrq, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::size_t total = 0;
        for (;;) {
            // A TFTP server may answer from a new port for each transfer, so the ACK goes to the
            // sender of the block and not to the port first asked.
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
            // Less than the 4-byte header, or a receive error, gives up; the total then falls
            // short.
            if (n < 4) break;
            // Opcode 4 with the block number copied unchanged from the data packet.
            std::uint8_t ack[4] = {0, 4, buf[2], buf[3]};
            ::sendto(fd, ack, 4, 0, reinterpret_cast<sockaddr*>(&from), fl);
            total += static_cast<std::size_t>(n - 4);
            if (n - 4 < 512) break;
        }
        ::close(fd);
        if (total != kFile) state.SkipWithError("short transfer");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFile));
    state.SetLabel("reference: blocking lock-step reader");
}

BENCHMARK(board_reader)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(plain_reader)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

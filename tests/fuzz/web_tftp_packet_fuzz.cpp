// Fuzzes the TFTP reader's packet handling; the fuzzer plays the server. The input is a
// series of datagrams (a length byte, a flag byte choosing the server's listening or transfer
// socket, then the bytes), all sent on loopback to the client before it reads; the client
// then reads (CRC variant or standard, by the first byte) until it stops. Its clock is
// stepped by each wait, so time-outs pass at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/mono_clock.h"
#include "web/tftp_client.h"

namespace {

void step(int, int ms) { platform::advance_mono_clock_ms(ms); }

int bound_loopback() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    return fd;
}

std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

void drain(int fd) {
    std::uint8_t b[2048];
    while (::recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
    }
}

int g_listen = -1;
int g_transfer = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (g_listen < 0) {
        g_listen = bound_loopback();
        g_transfer = bound_loopback();
        platform::use_manual_mono_clock(0);
        web::install_tftp_wait(step);
    }
    if (size == 0) return 0;
    TftpXfer* x = web::tftp_open_at(htonl(INADDR_LOOPBACK), port_of(g_listen), "fuzz.rom");
    if (x == nullptr) return 0;
    sockaddr_in client{};
    socklen_t cl = sizeof client;
    ::getsockname(x->socket, reinterpret_cast<sockaddr*>(&client), &cl);
    client.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool crc = (data[0] & 1) != 0;
    std::size_t at = 1;
    while (at + 2 <= size) {
        const std::size_t n = data[at];
        const int from = (data[at + 1] & 1) != 0 ? g_transfer : g_listen;
        at += 2;
        const std::size_t take = std::min(n, size - at);
        ::sendto(from, data + at, take, 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
        at += take;
    }
    std::vector<std::uint8_t> buf(2048);
    for (int reads = 0; reads < 8; ++reads) {
        const int got = crc ? TftpReadWithCRC(x, buf.data(), 2048) : TftpRead(x, buf.data(), 2048);
        if (got < web::kTftpBlock) break;
    }
    TftpUpgradeOK(x);
    TftpAbort(x, 3);
    (void)TftpStatus(x);
    TftpClose(x);
    drain(g_listen);
    drain(g_transfer);
    return 0;
}

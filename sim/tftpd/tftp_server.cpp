/*
 * Serves one TFTP download at a time over UDP and misbehaves where its script says so. One thread
 * polls two sockets: a read request on the listening port loads the file and sends block 1 from
 * the transfer port, and after that the client's ACKs draw out the further blocks. Outside the
 * flood there is no resend timer, so a client that loses a block has to repeat its ACK. Each
 * packet is recorded under packets_mutex_ before it is answered; the transfer state belongs to the
 * server thread and has no lock.
 */
#include "tftpd/tftp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/bytes.h"

namespace sim {
namespace {

constexpr std::size_t kBlock = 512;

std::int64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

int bound_socket(const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("tftpd: socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("tftpd: bind");
    }
    return fd;
}

std::uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// The UPGRADE-DONE test must come before the general ACK test: both have opcode 4, and the packet
// would otherwise print as "ACK 0". The strnlen() bound keeps a name without a terminating zero
// inside the packet.
std::string describe(const std::uint8_t* p, std::size_t n) {
    if (n < 2) return "short packet";
    const std::span<const std::uint8_t> b(p, n);
    const unsigned op = bytes::get_be16(b, 0);
    char line[160];
    if (op == 1 && n > 2) {
        std::snprintf(line, sizeof line, "RRQ %.*s", static_cast<int>(strnlen(reinterpret_cast<const char*>(p) + 2, n - 2)),
                      reinterpret_cast<const char*>(p) + 2);
    } else if (op == 4 && n == 6 && bytes::get_be16(b, 2) == 0 && bytes::get_be16(b, 4) == 0xFFFF) {
        std::snprintf(line, sizeof line, "UPGRADE-DONE");
    } else if ((op == 4 || op == 5) && n >= 4) {
        std::snprintf(line, sizeof line, "%s %u", op == 4 ? "ACK" : "ERROR", bytes::get_be16(b, 2));
    } else {
        std::snprintf(line, sizeof line, "opcode %u, %zu bytes", op, n);
    }
    return line;
}

}  // namespace

// Bitwise CRC-32, highest bit first, polynomial 0x04C11DB7, start value 0 and no final inversion,
// so empty data gives 0. The common zlib CRC-32 gives other results and cannot replace it.
std::uint32_t tftp_crc32(const std::uint8_t* data, std::size_t n) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= static_cast<std::uint32_t>(data[i]) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000U) ? (crc << 1) ^ 0x04C11DB7U : crc << 1;
    }
    return crc;
}

TftpServer::TftpServer(TftpScript script, std::uint16_t port, const char* address, std::int64_t (*clock)())
    : script_(std::move(script)), clock_(clock ? clock : monotonic_us) {
    listen_fd_ = bound_socket(address, port);
    port_ = local_port(listen_fd_);
    transfer_fd_ = bound_socket(address, 0);
    transfer_port_ = local_port(transfer_fd_);
    // Started last, because run() uses both sockets and the script at once.
    thread_ = std::thread([this] { run(); });
}

TftpServer::~TftpServer() {
    stop_ = true;
    // run() sees stop_ after one poll timeout at the latest when idle, about 20 ms; the sockets
    // may close only once it has ended.
    thread_.join();
    ::close(listen_fd_);
    ::close(transfer_fd_);
}

// record() calls the printer with packets_mutex_ held, so the callback must not call received(),
// wait_for() or set_printer() on this server.
void TftpServer::set_printer(std::function<void(const std::string&)> print) {
    std::lock_guard g(packets_mutex_);
    print_ = std::move(print);
}

std::vector<TftpPacket> TftpServer::received() const {
    std::lock_guard g(packets_mutex_);
    return packets_;
}

bool TftpServer::wait_for(const std::function<bool(const std::vector<TftpPacket>&)>& pred, int timeout_ms) const {
    std::unique_lock g(packets_mutex_);
    return packets_cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return pred(packets_); });
}

// run() holds taking_mutex_ from before recvfrom() until the packet is recorded. With the mutex
// held here, empty sockets therefore mean that no packet is in between; a poll() error counts as
// not caught up.
bool TftpServer::caught_up() const {
    std::lock_guard g(taking_mutex_);
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {transfer_fd_, POLLIN, 0}};
    return ::poll(fds, 2, 0) == 0;
}

void TftpServer::record(bool to_listener, const std::uint8_t* p, std::size_t n) {
    std::lock_guard g(packets_mutex_);
    packets_.push_back({clock_(), to_listener, std::vector<std::uint8_t>(p, p + n)});
    if (print_) print_(std::string(to_listener ? "listener: " : "transfer: ") + describe(p, n));
    packets_cv_.notify_all();
}

void TftpServer::run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {transfer_fd_, POLLIN, 0}};
        // The timeout paces the flood: each quiet millisecond repeats the current block. Without a
        // flood it bounds how late stop_ is noticed.
        if (::poll(fds, 2, flooding_ ? 1 : 20) <= 0) {
            if (flooding_) send_block(current_, false, transfer_fd_);
            continue;
        }
        // Taken after poll(), so caught_up() need not wait while this thread idles. Until
        // recvfrom() the packet is still in the socket, where caught_up() sees it.
        std::lock_guard taking(taking_mutex_);
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n < 0) continue;
            std::vector<std::uint8_t> p(buf.begin(), buf.begin() + n);
            record(i == 0, p.data(), p.size());
            if (i == 0) {
                on_request(p, from);
            } else {
                on_transfer_packet(p);
            }
        }
    }
}

void TftpServer::on_request(const std::vector<std::uint8_t>& p, const sockaddr_in& from) {
    if (p.size() < 4 || bytes::get_be16(p, 0) != 1 || !script_.answer_requests) return;
    peer_.assign(reinterpret_cast<const std::uint8_t*>(&from), reinterpret_cast<const std::uint8_t*>(&from) + sizeof from);
    const std::string name(reinterpret_cast<const char*>(p.data()) + 2, strnlen(reinterpret_cast<const char*>(p.data()) + 2, p.size() - 2));
    bool found = false;
    if (auto it = script_.files.find(name); it != script_.files.end()) {
        file_ = it->second;
        found = true;
    } else if (!script_.dir.empty() && name.find('/') == std::string::npos) {
        std::ifstream in(script_.dir + "/" + name, std::ios::binary);
        if (in) {
            file_.assign(std::istreambuf_iterator<char>(in), {});
            found = true;
        }
    }
    // The script's error wins even when the file exists. Otherwise a missing file gives 1, and -1
    // means serve it.
    const int code = script_.error_code >= 0 ? script_.error_code : (found ? -1 : 1);
    if (code >= 0) {
        std::vector<std::uint8_t> e = {0, 5, 0, static_cast<std::uint8_t>(code)};
        const char* text = code == 1 ? "File not found" : "Refused";
        e.insert(e.end(), text, text + std::strlen(text) + 1);
        ::sendto(transfer_fd_, e.data(), e.size(), 0, reinterpret_cast<const sockaddr*>(peer_.data()), sizeof(sockaddr_in));
        return;
    }
    // A new transfer corrupts its listed blocks again, while used entries of duplicate_before and
    // stray_from_listener are gone for good. current_ must drop to 0 because send_block() can only
    // raise it.
    corrupted_.clear();
    current_ = 0;
    flooding_ = false;
    send_block(1, script_.bad_crc_once.count(1) != 0, transfer_fd_);
}

void TftpServer::on_transfer_packet(const std::vector<std::uint8_t>& p) {
    if (p.size() >= 2 && bytes::get_be16(p, 0) == 5) flooding_ = false;
    // The exact length keeps the six-byte upgrade-done packet, also opcode 4, from counting as an
    // ACK.
    if (p.size() != 4 || bytes::get_be16(p, 0) != 4 || peer_.empty()) return;
    const std::uint16_t acked = bytes::get_be16(p, 2);
    if (script_.flood_instead_of != 0 && static_cast<std::uint16_t>(acked + 1) == script_.flood_instead_of) {
        flooding_ = true;
        return;
    }
    // A block shorter than 512 bytes ends the transfer, so there must be one: 1000 bytes make 2
    // blocks, 1024 make 3 with the last one empty, and an empty file makes 1.
    const std::size_t blocks = file_.size() / kBlock + 1;
    // erase() uses the entry up: with 5 listed, the first ACK of 4 gets block 4 again and the next
    // one gets block 5.
    if (acked == current_ && script_.duplicate_before.erase(static_cast<std::uint16_t>(acked + 1)) != 0) {
        send_block(acked, false, transfer_fd_);
    } else if (acked == current_ && acked < blocks) {
        send_block(static_cast<std::uint16_t>(acked + 1), false, transfer_fd_);
    } else if (script_.resend_on_duplicate_ack && static_cast<std::uint16_t>(acked + 1) == current_) {
        // With block 3 sent last, another ACK of 2 brings block 3 again.
        send_block(current_, false, transfer_fd_);
    }
}

void TftpServer::send_block(std::uint16_t block, bool corrupt_request, int from_fd) {
    if (script_.stray_from_listener.count(block) != 0) {
        script_.stray_from_listener.erase(block);
        std::vector<std::uint8_t> stray(script_.crc ? 8 : 4, 0);
        bytes::put_be16(stray, 0, 3);
        bytes::put_be16(stray, 2, block);
        stray.push_back('X');
        // The stray's CRC is valid for its data, so the CRC check alone will not make a client
        // drop it; the source port gives it away.
        if (script_.crc) bytes::put_be32(stray, 4, tftp_crc32(stray.data() + 8, 1));
        ::sendto(listen_fd_, stray.data(), stray.size(), 0, reinterpret_cast<const sockaddr*>(peer_.data()), sizeof(sockaddr_in));
    }
    // insert() succeeds only the first time, so a resend within the same transfer carries the
    // right CRC.
    const bool corrupt = (corrupt_request || script_.bad_crc_once.count(block) != 0) && corrupted_.insert(block).second;
    const std::size_t at = static_cast<std::size_t>(block - 1) * kBlock;
    const std::size_t n = at >= file_.size() ? 0 : std::min(kBlock, file_.size() - at);
    const std::size_t header = script_.crc ? 8 : 4;
    std::vector<std::uint8_t> pkt(header + n);
    bytes::put_be16(pkt, 0, 3);
    bytes::put_be16(pkt, 2, block);
    std::memcpy(pkt.data() + header, file_.data() + std::min(at, file_.size()), n);
    if (script_.crc) bytes::put_be32(pkt, 4, tftp_crc32(pkt.data() + header, n) ^ (corrupt ? 1U : 0U));
    ::sendto(from_fd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(peer_.data()), sizeof(sockaddr_in));
    current_ = std::max(current_, block);
}

}  // namespace sim

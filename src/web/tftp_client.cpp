/*
 * Fetches a file from a TFTP server one block per call over a non-blocking UDP socket.
 * tftp_open_at creates the handle and sends the read request; each read then goes through
 * get_block, which receives, checks and acknowledges the next block and repeats the last packet
 * when the server is silent. The handle carries the state, the expected block number and the
 * server's address between calls. A read returns 0 after the end, on failure and for an empty last
 * block, so TftpStatus is needed to tell these apart. TftpClose releases the handle, also after a
 * failure or TftpAbort.
 */
#include "web/tftp_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>

#include "platform/bytes.h"
#include "platform/mono_clock.h"
#include "sys/data_socket.h"
#include "sys/logger.h"

namespace web {
namespace {

// Waits until a packet can be read or ms has passed. A negative fd makes it a plain sleep: 1500 ms
// becomes 1 s and 500,000,000 ns.
void poll_wait(int fd, int ms) {
    if (fd < 0) {
        timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000};
        nanosleep(&ts, nullptr);
        return;
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, ms);
}

// Shared by all transfers and replaceable through install_tftp_wait, hence atomic.
std::atomic<TftpWait> g_wait{poll_wait};

// Entry i is the remainder of byte i shifted out from the top bit. For i = 1, seven shifts bring
// 0x01000000 to 0x80000000, and the eighth drops that bit and leaves 0x04C11DB7.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int k = 0; k < 8; ++k) r = (r & 0x80000000U) ? (r << 1) ^ 0x04C11DB7U : r << 1;
        t[i] = r;
    }
    return t;
}

bool valid(const TftpXfer* x) { return x != nullptr && x->tag == kTftpTag; }

// The destination is x->server, whose port get_block changes when the first good block arrives. A
// partly sent packet counts as a failure.
bool send_packet(TftpXfer* x, const std::uint8_t* p, int n) {
    return vm_DataSendTo(x->socket, p, n, 0, reinterpret_cast<const sockaddr*>(&x->server)) == n;
}

void send_request(TftpXfer* x) {
    mt_printf("Tftp sending REQ : %x\r\n", x->server_address);
    const int rc = vm_DataSendTo(x->socket, x->request, static_cast<int>(x->request_length), 0,
                                 reinterpret_cast<const sockaddr*>(&x->server));
    // Set before the result is checked, so that a failed send can overwrite it with kTftpFailed. A
    // repeated request passes through here too and raises request_count again.
    x->state = kTftpRequestSent;
    ++x->request_count;
    if (rc != static_cast<int>(x->request_length)) {
        x->state = kTftpFailed;
        x->error = kTftpSendFailed;
        mt_printf("Tftp failed to send request (ret=%d,errno=%d)\r\n", rc, errno);
    }
}

void send_error(TftpXfer* x, std::uint16_t code) {
    mt_printf("Sending ERROR %d\r\n", code);
    // The two bytes behind the code stay zero and give an empty message text.
    std::array<std::uint8_t, 6> p{};
    bytes::put_be16(p, 0, kTftpError);
    bytes::put_be16(p, 2, code);
    if (!send_packet(x, p.data(), static_cast<int>(p.size()))) {
        x->state = kTftpFailed;
        // Replaces an earlier reason: after a time-out, an error packet that cannot be sent
        // changes the status from kTftpTimedOut to kTftpSendFailed.
        x->error = kTftpSendFailed;
        mt_printf("Tftp failed to send %s (ret=%d,errno=%d)\r\n", "error", -1, errno);
    }
}

void send_ack(TftpXfer* x, std::uint16_t block) {
    std::array<std::uint8_t, 4> p{};
    bytes::put_be16(p, 0, kTftpAck);
    bytes::put_be16(p, 2, block);
    if (!send_packet(x, p.data(), static_cast<int>(p.size()))) {
        x->state = kTftpFailed;
        x->error = kTftpSendFailed;
        mt_printf("Tftp failed to send %s (ret=%d,errno=%d)\r\n", "ack", -1, errno);
        send_error(x, 0);
    }
}

// One block of either variant. The deadline runs from the start of the read, so a stream of
// bad or duplicate packets cannot put the failure off.
int get_block(TftpXfer* x, std::uint8_t* buf, int size, bool with_crc) {
    // Both size limits are exclusive. The buffer receives the whole packet, header included, so it
    // must be larger than the data it finally holds.
    if (!valid(x) || buf == nullptr || size <= kTftpBufferMin || size >= kTftpBufferMax) return 0;
    if (x->state == kTftpLastReceived || x->state == kTftpFailed) return 0;
    const std::size_t header = with_crc ? kTftpCrcHeader : kTftpHeader;
    const std::int64_t start = platform::mono_now_us();
    int resends = 0;
    bool duplicate = false;
    std::uint16_t duplicate_block = 0;
    for (;;) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        const ssize_t n = ::recvfrom(x->socket, buf, static_cast<std::size_t>(size), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &flen);
        // A TFTP server answers from a port of its own choosing, so the port is compared only from
        // kTftpReceiving on; until then the address alone decides.
        const bool ours = n >= 0 && from.sin_addr.s_addr == htonl(x->server_address) &&
                          (x->state < kTftpReceiving || from.sin_port == x->server.sin_port);
        if (ours && static_cast<std::size_t>(n) >= header) {
            const std::span<const std::uint8_t> p(buf, static_cast<std::size_t>(n));
            if (x->state != kTftpRequestSent && x->state != kTftpReceiving) {
                x->state = kTftpFailed;
                x->error = kTftpBadState;
                mt_printf("Tftp - bad state in TftpGetBlock recv\r\n");
                return 0;
            }
            const std::uint16_t op = bytes::get_be16(p, 0);
            const std::uint16_t block = bytes::get_be16(p, 2);
            if (op == kTftpData && block < x->expected_block) {
                // The duplicate is only noted here and acknowledged in a later pass that finds no
                // usable packet. If block 4 is queued twice while 5 is expected, one
                // acknowledgement goes out instead of two, which keeps the server from doubling
                // its traffic.
                duplicate = true;
                duplicate_block = block;
                mt_printf("Tftp - duplicate block %d rcvd\r\n", block);
            } else if (op == kTftpData && block == x->expected_block) {
                const std::size_t data = static_cast<std::size_t>(n) - header;
                // The checksum sits at offset 4 and covers the data alone. A damaged block is
                // dropped without an acknowledgement, so expected_block stays and the block can be
                // sent again.
                if (with_crc && EccCrc32(0, buf + header, data) != bytes::get_be32(p, 4)) {
                    mt_printf("Tftp - bad CRC data received #%d \r\n", block);
                } else {
                    // From the first accepted block on, acknowledgements go to the port it came
                    // from, and packets from other ports are ignored.
                    if (x->state == kTftpRequestSent) x->server = from;
                    x->state = kTftpReceiving;
                    // A short block marks the end of the file. A file whose length is an exact
                    // multiple of kTftpBlock ends with an empty block, for which this call returns
                    // 0 with the state kTftpLastReceived.
                    if (data < static_cast<std::size_t>(kTftpBlock)) {
                        mt_printf("Tftp - received last block\r\n");
                        x->state = kTftpLastReceived;
                    } else {
                        mt_printf("Tftp - received block %d\r\n", block);
                    }
                    send_ack(x, block);
                    ++x->expected_block;
                    // Moves the data to the start of the caller's buffer over the header; the
                    // ranges overlap, so memcpy would not do.
                    std::memmove(buf, buf + header, data);
                    // send_ack may have set kTftpFailed, in which case the block is not handed
                    // out.
                    return x->state == kTftpFailed ? 0 : static_cast<int>(data);
                }
            } else if (op == kTftpData) {
                mt_printf("Tftp - bad data received #%d expected %d\r\n", block, x->expected_block);
            } else if (op == kTftpError) {
                if (block == 1) mt_printf("Tftp - file not found\r\n");
                x->state = kTftpFailed;
                // In an error packet the second field is the error code, not a block number; its
                // low byte is kept for TftpStatus.
                x->error = block & 0xFFU;
                return 0;
            }
        } else if (duplicate) {
            mt_printf("Tftp - re-acking block %d\r\n", duplicate_block);
            duplicate = false;
            send_ack(x, duplicate_block);
        }
        if (x->state == kTftpFailed) return 0;
        const std::int64_t waited = platform::mono_now_us() - start;
        // Resends fall due at one, two, three times kTftpResendUs after the start of this call, up
        // to kTftpResends of them.
        if (resends < kTftpResends && waited >= (resends + 1) * kTftpResendUs) {
            ++resends;
            // With block 1 still expected nothing has been accepted, so the request is repeated.
            // Otherwise the last acknowledgement is: while 5 is expected, that of block 4.
            if (x->expected_block == 1) {
                send_request(x);
            } else {
                send_ack(x, static_cast<std::uint16_t>(x->expected_block - 1));
            }
            if (x->state == kTftpFailed) return 0;
        }
        if (waited >= kTftpGiveUpUs) {
            x->state = kTftpFailed;
            x->error = kTftpTimedOut;
            mt_printf("TftpRead failed\r\n");
            send_error(x, 0);
            return 0;
        }
        g_wait.load()(x->socket, kTftpPollMs);
    }
}

}  // namespace

void install_tftp_wait(TftpWait wait) { g_wait = wait ? wait : poll_wait; }

// server_address is in network byte order, port in host order. Null means bad arguments or no
// memory or socket. A request that could not be sent still returns a handle, in state kTftpFailed,
// which the caller has to close.
TftpXfer* tftp_open_at(std::uint32_t server_address, std::uint16_t port, const char* file_name) {
    if (file_name == nullptr || std::strlen(file_name) > kTftpNameMax) return nullptr;
    if (server_address == 0 || server_address == 0xFFFFFFFFU) return nullptr;
    auto* x = new (std::nothrow) TftpXfer{};
    if (x == nullptr) return nullptr;
    x->socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (x->socket < 0 || ::bind(x->socket, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        if (x->socket >= 0) ::close(x->socket);
        delete x;
        return nullptr;
    }
    x->tag = kTftpTag;
    x->state = kTftpOpened;
    // Kept in host order for the traces; get_block converts it back to compare senders.
    x->server_address = ntohl(server_address);
    x->expected_block = 1;
    x->server.sin_family = AF_INET;
    x->server.sin_addr.s_addr = server_address;
    x->server.sin_port = htons(port);
    const std::size_t name = std::strlen(file_name);
    std::span<std::uint8_t> req(x->request, sizeof x->request);
    bytes::put_be16(req, 0, kTftpRrq);
    std::memcpy(x->request + 2, file_name, name + 1);
    std::memcpy(x->request + 3 + name, "octet", 6);
    // Two bytes of opcode, the name and its terminator, then "octet" and its terminator. For
    // "a.bin" the mode starts at 3 + 5 = 8 and the request is 14 bytes long.
    x->request_length = static_cast<std::uint32_t>(name + 9);
    send_request(x);
    return x;
}

}  // namespace web

using namespace web;

TftpXfer* TftpOpen(std::uint32_t serverAddress, const char* fileName) {
    return tftp_open_at(serverAddress, kTftpPort, fileName);
}

int TftpReadWithCRC(TftpXfer* handle, std::uint8_t* buffer, int bufferSize) {
    return get_block(handle, buffer, bufferSize, true);
}

int TftpRead(TftpXfer* handle, std::uint8_t* buffer, int bufferSize) {
    return get_block(handle, buffer, bufferSize, false);
}

// Sends the same packet kTftpUpgradeOkRepeats times and reads no answer; send failures are
// ignored. The wait gets -1 instead of the socket, so that an incoming packet does not shorten the
// default pause.
void TftpUpgradeOK(TftpXfer* handle) {
    if (!valid(handle)) return;
    const std::array<std::uint8_t, 6> done{0x00, 0x04, 0x00, 0x00, 0xFF, 0xFF};
    for (int i = 0; i < kTftpUpgradeOkRepeats; ++i) {
        send_packet(handle, done.data(), static_cast<int>(done.size()));
        g_wait.load()(-1, kTftpPollMs);
    }
}

// Sends nothing to the server; to break off a running transfer, call TftpAbort first.
void TftpClose(TftpXfer* handle) {
    if (!valid(handle)) return;
    ::close(handle->socket);
    handle->tag = 0;
    delete handle;
}

// The code goes to the server and not into the handle's error field. The handle stays allocated
// until TftpClose.
void TftpAbort(TftpXfer* handle, int code) {
    if (!valid(handle)) return;
    handle->state = kTftpFailed;
    send_error(handle, static_cast<std::uint16_t>(code));
}

std::uint32_t TftpStatus(TftpXfer* handle) {
    if (!valid(handle)) return 0;
    // State 2 with error 5 gives 2 * 65536 + 5 = 131077. An invalid handle gives 0.
    return handle->state * 65536U + handle->error;
}

// Neither the start value nor the result is inverted, so a long text can be done in pieces by
// passing the previous result as crc. Starting from 0, the single byte 0x01 gives 0x04C11DB7, and
// no data gives 0.
std::uint32_t EccCrc32(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
    static constexpr std::array<std::uint32_t, 256> gadw_EccCrc32Table = make_crc_table();
    for (std::size_t i = 0; i < length; ++i) crc = (crc << 8) ^ gadw_EccCrc32Table[((crc >> 24) ^ data[i]) & 0xFFU];
    return crc;
}

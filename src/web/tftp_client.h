// A polled TFTP reader: read requests only, octet mode, 512-byte blocks, either standard data
// packets or the variant whose data packets carry a CRC-32 of their data. Each read waits for
// the next block on a non-blocking socket, repeats its last acknowledgement (or the request)
// after 7.5, 15 and 22.5 s without the block and gives up 30 s after the read began.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace web {

inline constexpr std::uint32_t kTftpTag = 0x67899876;
inline constexpr std::uint16_t kTftpPort = 69;
inline constexpr int kTftpBlock = 512;
inline constexpr std::size_t kTftpRequestMax = 100;
inline constexpr std::size_t kTftpNameMax = 63;
inline constexpr std::size_t kTftpHeader = 4;
inline constexpr std::size_t kTftpCrcHeader = 8;
// Bounds on the caller's buffer, exclusive.
inline constexpr int kTftpBufferMin = 1500;
inline constexpr int kTftpBufferMax = 65535;
// Times of one read, from its start.
inline constexpr std::int64_t kTftpResendUs = 7'500'000;
inline constexpr int kTftpResends = 3;
inline constexpr std::int64_t kTftpGiveUpUs = 30'000'000;
inline constexpr int kTftpPollMs = 10;
inline constexpr int kTftpUpgradeOkRepeats = 5;

enum TftpOpcode : std::uint16_t { kTftpRrq = 1, kTftpData = 3, kTftpAck = 4, kTftpError = 5 };
enum TftpState : std::uint32_t {
    kTftpOpened = 1,
    kTftpRequestSent = 2,
    kTftpReceiving = 3,
    kTftpLastReceived = 4,
    kTftpFailed = 5,
};
enum TftpErrorCode : std::uint32_t { kTftpBadState = 100, kTftpSendFailed = 101, kTftpTimedOut = 103 };

// The reader's wait: returns when fd (or -1: no socket) is readable or ms have passed. Its
// time-outs count on the board's monotonic clock (platform/mono_clock.h); tests that step
// that clock install a wait that steps it; null restores the default (poll).
using TftpWait = void (*)(int fd, int ms);
void install_tftp_wait(TftpWait wait);

}  // namespace web

struct TftpXfer {
    std::uint32_t tag;
    std::uint32_t state;
    std::uint32_t error;
    int socket;
    std::uint32_t server_address;  // host order
    std::uint32_t request_length;
    std::uint8_t request[web::kTftpRequestMax];
    std::uint32_t request_count;
    std::uint16_t expected_block;
    sockaddr_in server;  // port 69 (or the one given) until the first block, then its source
};

// serverAddress in network order; fileName at most 63 characters. The handle in state 2, or
// 5 when the request could not be sent; null on a bad argument or no socket.
TftpXfer* TftpOpen(std::uint32_t serverAddress, const char* fileName);
// The next block's data bytes (0 to 512), moved to the start of buffer; 0 also after the
// last block, on failure and for a bufferSize not between 1500 and 65535.
int TftpReadWithCRC(TftpXfer* handle, std::uint8_t* buffer, int bufferSize);
int TftpRead(TftpXfer* handle, std::uint8_t* buffer, int bufferSize);
// Sends the upgrade-done packet 00 04 00 00 FF FF five times, 10 ms apart.
void TftpUpgradeOK(TftpXfer* handle);
void TftpClose(TftpXfer* handle);
void TftpAbort(TftpXfer* handle, int code);
// state * 65536 + error; 0 for a refused handle.
std::uint32_t TftpStatus(TftpXfer* handle);
// MSB-first CRC-32, polynomial 0x04C11DB7, no reflection and no final XOR, from crc.
std::uint32_t EccCrc32(std::uint32_t crc, const std::uint8_t* data, std::size_t length);

namespace web {

// TftpOpen towards another server port than 69 (tests on loopback).
TftpXfer* tftp_open_at(std::uint32_t server_address, std::uint16_t port, const char* file_name);

}  // namespace web

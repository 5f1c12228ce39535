// The far end of the encapsulation socket at byte level, for tests that check exactly what
// the adapter sends and feed it exactly the frames they want: listens where the emulator
// would, takes the board's connection and moves whole records. Waits carry deadlines.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/dsp_socket.h"

namespace test {

// Owns its bytes: receive() decodes from a local buffer that is gone when it returns, so the
// address and buffers are copied out.
struct DspRecord {
    std::array<std::uint8_t, 24> address{};
    std::vector<std::vector<std::uint8_t>> buffers;
};

class RawDspPeer {
public:
    // Listens from construction on, so the adapter's connect can complete against the backlog
    // before accept() is called. A failure leaves ok_ false instead of throwing. The unlink comes
    // before bind because bind refuses a path that already exists.
    RawDspPeer() {
        platform::UnixSocketPath addr;
        std::string error;
        if (!addr.open(platform::dsp_socket_path(), &error)) return;
        ::unlink(platform::dsp_socket_path().c_str());
        // A sequenced-packet socket keeps record boundaries: one send arrives as one recv.
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ok_ = listen_ >= 0 && ::bind(listen_, addr.addr(), addr.length()) == 0 && ::listen(listen_, 4) == 0;
    }
    ~RawDspPeer() {
        if (conn_ >= 0) ::close(conn_);
        if (listen_ >= 0) ::close(listen_);
        ::unlink(platform::dsp_socket_path().c_str());
    }
    RawDspPeer(const RawDspPeer&) = delete;
    RawDspPeer& operator=(const RawDspPeer&) = delete;
    bool ok() const { return ok_; }

    // The poll bounds the wait, since accept4 on this blocking socket could otherwise wait without
    // end. A timeout leaves the current connection in place; a new arrival replaces it.
    bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
        if (conn_ >= 0) ::close(conn_);
        conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_ >= 0;
    }

    // Without a connection it first waits for one, so the timeout can be spent twice. A timeout, a
    // closed connection and an undecodable record give the same empty result.
    std::optional<DspRecord> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        if (conn_ < 0 && !accept(timeout)) return std::nullopt;
        pollfd p{conn_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        // recv cuts an oversize record to the buffer; the extra byte makes such a record show as
        // longer than kDspMaxRecord instead of exactly at it.
        std::vector<std::uint8_t> raw(platform::kDspMaxRecord + 1);
        const ssize_t n = ::recv(conn_, raw.data(), raw.size(), 0);
        if (n <= 0) return std::nullopt;
        const auto view = platform::decode_dsp_record(std::span<const std::uint8_t>(raw.data(), static_cast<size_t>(n)));
        if (!view) return std::nullopt;
        DspRecord r;
        std::copy(view->address.begin(), view->address.end(), r.address.begin());
        for (unsigned i = 0; i < view->count; ++i) {
            const auto b = view->buffer(i);
            r.buffers.emplace_back(b.begin(), b.end());
        }
        return r;
    }

    // Sends raw bytes as one record (for malformed records too).
    bool send_raw(const std::vector<std::uint8_t>& bytes) {
        if (conn_ < 0 && !accept()) return false;
        // MSG_NOSIGNAL turns a write to a closed connection into a failed send, where SIGPIPE
        // would by default end the test process.
        return ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool send(const std::array<std::uint8_t, 24>& address, const std::vector<std::vector<std::uint8_t>>& buffers,
              std::uint32_t count_override = 0) {
        // The record is 24 address bytes, a 32-bit count at 24 and the buffers from 28. A nonzero
        // count_override makes the count disagree with the buffers; 0 means the real number.
        std::vector<std::uint8_t> rec(address.begin(), address.end());
        rec.resize(28);
        bytes::put_le32(rec, 24, count_override ? count_override : static_cast<std::uint32_t>(buffers.size()));
        for (const auto& b : buffers) {
            std::vector<std::uint8_t> full = b;
            full.resize(platform::kDspBufferSize, 0);
            rec.insert(rec.end(), full.begin(), full.end());
        }
        return send_raw(rec);
    }

private:
    int listen_ = -1;
    int conn_ = -1;
    bool ok_ = false;
};

// A received frame's address: family 27, the protocol, index 1, board MAC, device MAC.
inline std::array<std::uint8_t, 24> frame_address(std::uint16_t kind, std::uint16_t channel,
                                                  std::array<std::uint8_t, 6> src = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E}) {
    // Bytes 8 to 13, the board MAC's place, stay zero; src at 14 to 19 is what the adapter's
    // device lookup depends on.
    std::array<std::uint8_t, 24> a{};
    bytes::put_le16(a, 0, 27);
    bytes::put_be16(a, 2, 0x889B);
    bytes::put_le32(a, 4, 1);
    std::copy(src.begin(), src.end(), a.begin() + 14);
    bytes::put_le16(a, 20, kind);
    bytes::put_le16(a, 22, channel);
    return a;
}

// A command buffer in the adapter's layout: index, length, class, type, function code, params.
inline std::vector<std::uint8_t> command_buffer(std::uint8_t index, std::uint8_t length, std::uint8_t cls,
                                                std::uint8_t type, std::uint16_t fcode,
                                                std::vector<std::uint16_t> params) {
    // The length byte is written as given, not derived from params, so a test can make the two
    // disagree. Three params give 8 + 6 = 14 bytes.
    std::vector<std::uint8_t> b(8 + 2 * params.size());
    b[0] = index;
    b[1] = length;
    b[2] = cls;
    b[3] = type;
    bytes::put_le16(b, 4, fcode);
    bytes::put_le16(b, 6, static_cast<std::uint16_t>(params.size()));
    for (std::size_t i = 0; i < params.size(); ++i) bytes::put_le16(b, 8 + 2 * i, params[i]);
    return b;
}

}  // namespace test

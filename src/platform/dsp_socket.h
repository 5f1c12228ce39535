// The DSP encapsulation socket (family 27, protocol 0x889B) that the voice-processor library's
// Ethernet adapter uses. This machine has no such kernel module and no DSP: the calls here
// carry each sendmsg/recvmsg as one record over an AF_UNIX SOCK_SEQPACKET connection to the
// DSP emulator listening on <root>/sim/dsp.sock. One record, either way:
//   24-byte socket address | u32 buffer count (1..11, little-endian) | count x 1,508-byte buffers
// The board's DSP interface "eth1" does not exist here either: its MAC comes from
// sim/board.conf (dsp_interface_mac) and its index is 1; no host interface is ever asked.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace platform {

inline constexpr int kDspFamily = 27;
inline constexpr std::uint16_t kDspProtocol = 0x889B;
inline constexpr int kDspOptionLevel = 269;
inline constexpr int kDspOptionRegister = 1;
inline constexpr std::size_t kDspRegistrationSize = 16;
inline constexpr std::size_t kDspAddressSize = 24;
inline constexpr std::size_t kDspBufferSize = 1508;
inline constexpr unsigned kDspMaxBuffers = 11;
inline constexpr std::size_t kDspRecordHeader = kDspAddressSize + 4;
inline constexpr std::size_t kDspMaxRecord = kDspRecordHeader + kDspMaxBuffers * kDspBufferSize;
inline constexpr const char* kDspInterfaceName = "eth1";
inline constexpr int kDspInterfaceIndex = 1;
inline constexpr const char* kDspDefaultInterfaceMac = "02:00:c0:a8:65:07";

// One record as it travels on the emulator connection.
struct DspRecordView {
    std::span<const std::uint8_t, kDspAddressSize> address;
    unsigned count = 0;
    std::span<const std::uint8_t> buffers;  // count x kDspBufferSize bytes
    std::span<const std::uint8_t> buffer(unsigned i) const {
        return buffers.subspan(i * kDspBufferSize, kDspBufferSize);
    }
};
// Null unless the bytes are exactly one well-formed record (count 1..11, sizes agreeing).
std::optional<DspRecordView> decode_dsp_record(std::span<const std::uint8_t> record);
// Writes the record into out (at least kDspMaxRecord bytes); its size, or 0 for a count
// outside 1..11 or buffers of the wrong size.
std::size_t encode_dsp_record(std::span<const std::uint8_t, kDspAddressSize> address,
                              std::span<const std::uint8_t> buffers, std::span<std::uint8_t> out);

// The socket calls of the adapter. Each returns as the system call would (-1 and errno).
// socket(): EAFNOSUPPORT, as a missing module, when no emulator listens.
int dsp_socket(int family, int type, int protocol);
int dsp_setsockopt(int fd, int level, int name, const void* value, socklen_t length);
// Every scatter element must be one 1,508-byte buffer; MSG_DONTWAIT is honoured. A send that
// finds the emulator gone reconnects (dsp_reconnect) and, once connected, sends again; while
// the emulator is away it fails (EPIPE) as a send on a dead link would.
ssize_t dsp_sendmsg(int fd, const msghdr* msg, int flags);
// Fills msg_name (24 bytes), one record buffer per scatter element, and writes the number of
// filled buffers into the first 32-bit word of msg_control. 0 when the emulator went away.
ssize_t dsp_recvmsg(int fd, msghdr* msg, int flags);
int dsp_close(int fd);

// Ethernet has no connection to lose: when the emulator went away, the socket's descriptor is
// connected anew, in place, to the one that listens again at the same path, as a cable plugged
// in again would. A try is made at most once per kDspReconnectIntervalMs of the board's
// monotonic clock, so that a sender failing fifty times a second does not hammer the path.
// 1 when fd reaches a live emulator (still or again), 0 while it is away, -1 (EBADF) for a
// descriptor no dsp_socket() call gave.
inline constexpr std::int64_t kDspReconnectIntervalMs = 200;
int dsp_reconnect(int fd);
// The hardware address / index of the board's DSP interface; -1 (ENODEV) for any other name.
int dsp_interface_mac(const char* name, std::uint8_t mac[6]);
int dsp_interface_index(const char* name);

// An AF_UNIX address for a socket path that may be longer than sun_path holds: such a path is
// reached through a descriptor of its directory (/proc/self/fd/N/name). Never truncated.
class UnixSocketPath {
public:
    UnixSocketPath() = default;
    ~UnixSocketPath();
    UnixSocketPath(const UnixSocketPath&) = delete;
    UnixSocketPath& operator=(const UnixSocketPath&) = delete;
    // false with a reason in *error (naming the 107-byte limit when no short form exists).
    bool open(const std::string& path, std::string* error);
    const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
    socklen_t length() const { return length_; }

private:
    sockaddr_un addr_{};
    socklen_t length_ = 0;
    int dir_fd_ = -1;
};

// The emulator's socket path under the current root.
std::string dsp_socket_path();

}  // namespace platform

/*
 * Carries the adapter's DSP socket calls over a local SOCK_SEQPACKET connection to the emulator.
 * dsp_socket() connects and enters the descriptor in g_dsp_links; dsp_sendmsg() packs the address
 * and buffers into one record, and dsp_recvmsg() unpacks one. When a send finds the peer gone,
 * dsp_reconnect() puts a new connection under the same descriptor number, so its holders need not
 * be told. Two locks take part: g_dsp_links_lock guards the table and is held for a whole
 * reconnect, and g_dsp_fd_lock, taken inside it, keeps sends away from the replacement.
 */
#include "platform/dsp_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/board_conf.h"
#include "platform/bytes.h"
#include "platform/journal.h"
#include "platform/mono_clock.h"
#include "platform/root.h"

namespace platform {
namespace {

// Accepts exactly six hex numbers: the seventh conversion, %c, succeeds only if text follows them,
// and the count is then 7. "02:00:c0:a8:65:07" gives 2, 0, 192, 168, 101, 7. On false, mac may
// already be partly written.
bool parse_mac(const std::string& text, std::uint8_t mac[6]) {
    unsigned v[6];
    char tail = 0;
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i) {
        if (v[i] > 0xFF) return false;
        mac[i] = static_cast<std::uint8_t>(v[i]);
    }
    return true;
}

// The descriptors dsp_socket() gave, each with the time of its last reconnect try (none yet).
std::mutex g_dsp_links_lock;
// An empty time lets the next reconnect try go ahead at once.
std::map<int, std::optional<std::int64_t>> g_dsp_links;  // guarded by g_dsp_links_lock
// Senders share it; a reconnect holds it alone while it puts the new connection in place, so
// that no send meets the descriptor half replaced.
std::shared_mutex g_dsp_fd_lock;

// A connection whose emulator end has closed reports a hang-up (its unread answers may wait
// still: they are from a DSP that has gone).
bool peer_alive(int fd) {
    // The zero timeout makes this a look at the present state, without waiting. POLLHUP, POLLERR
    // and POLLNVAL are reported though only POLLIN is asked for.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

// A new connection to the emulator's path; -1 (errno set) when none listens.
int connect_emulator() {
    // Must live until connect() returns: for a long path the address leads through the directory
    // descriptor this object owns.
    UnixSocketPath path;
    if (!path.open(dsp_socket_path(), nullptr)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, path.addr(), path.length()) != 0) {
        // close() may change errno, and callers decide by the error connect() gave.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// The errors taken to mean that the emulator's end is gone, for which a reconnect makes sense;
// others, such as EAGAIN on a full queue, go straight back to the caller.
bool peer_gone_error(int e) { return e == EPIPE || e == ECONNRESET || e == ENOTCONN || e == ECONNREFUSED; }

}  // namespace

std::optional<DspRecordView> decode_dsp_record(std::span<const std::uint8_t> record) {
    // Must come first: get_le32 does not check that the header is there.
    if (record.size() < kDspRecordHeader) return std::nullopt;
    const std::uint32_t count = bytes::get_le32(record, kDspAddressSize);
    if (count < 1 || count > kDspMaxBuffers) return std::nullopt;
    // The size must agree exactly: a count of 2 needs 28 + 2 x 1508 = 3044 bytes. The view
    // returned points into record, which must outlive it.
    if (record.size() != kDspRecordHeader + count * kDspBufferSize) return std::nullopt;
    return DspRecordView{record.first<kDspAddressSize>(), count, record.subspan(kDspRecordHeader)};
}

std::size_t encode_dsp_record(std::span<const std::uint8_t, kDspAddressSize> address,
                              std::span<const std::uint8_t> buffers, std::span<std::uint8_t> out) {
    const std::size_t count = buffers.size() / kDspBufferSize;
    // The remainder test refuses a partial last buffer, which the division above would drop; empty
    // input gives count 0 and is refused as well.
    if (count < 1 || count > kDspMaxBuffers || buffers.size() % kDspBufferSize != 0) return 0;
    const std::size_t size = kDspRecordHeader + buffers.size();
    if (out.size() < size) return 0;
    std::memcpy(out.data(), address.data(), kDspAddressSize);
    bytes::put_le32(out, kDspAddressSize, static_cast<std::uint32_t>(count));
    std::memcpy(out.data() + kDspRecordHeader, buffers.data(), buffers.size());
    return size;
}

UnixSocketPath::~UnixSocketPath() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

// A path that fits with its terminating zero is used as it stands; a longer one becomes
// /proc/self/fd/N/name. That form holds only while dir_fd_ is open, so the object has to outlive
// the use of its address. It may be opened again, and error may be null.
bool UnixSocketPath::open(const std::string& path, std::string* error) {
    addr_ = {};
    addr_.sun_family = AF_UNIX;
    std::string use = path;
    if (use.size() >= sizeof addr_.sun_path) {
        // Too long for sun_path: go through a descriptor of the directory instead.
        const auto slash = path.rfind('/');
        // "/a/b/dsp.sock" gives directory "/a/b" and name "dsp.sock". A slash at position 0 keeps
        // one character, so the directory is "/" and not empty; without a slash it is the current
        // one.
        const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (dir_fd_ >= 0) ::close(dir_fd_);
        dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd_ >= 0) use = "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + name;
        // The short form can still be too long when the file name itself is; the path is then
        // refused, not cut.
        if (dir_fd_ < 0 || use.size() >= sizeof addr_.sun_path) {
            if (error)
                *error = "socket path " + path + " is longer than the " +
                         std::to_string(sizeof addr_.sun_path - 1) + " bytes sun_path holds";
            return false;
        }
    }
    std::memcpy(addr_.sun_path, use.c_str(), use.size() + 1);
    // Counts the bytes up to and including the terminator, not the whole sockaddr_un.
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + use.size() + 1);
    return true;
}

std::string dsp_socket_path() { return sim_path("dsp.sock"); }

int dsp_socket(int family, int type, int protocol) {
    const int proto_host = protocol & 0xFFFF;
    // The protocol is accepted in host or network order: 0x889B, or 0x9B88 as htons gives it on a
    // little-endian machine.
    const bool proto_ok = proto_host == kDspProtocol || proto_host == ((kDspProtocol >> 8) | ((kDspProtocol & 0xFF) << 8));
    // The low four bits of type are the socket kind; flags such as SOCK_CLOEXEC lie above them and
    // do not spoil the comparison.
    if (family != kDspFamily || (type & 0xF) != SOCK_RAW || !proto_ok || !has_root()) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    const int fd = connect_emulator();
    if (fd < 0) {
        if (errno != ENAMETOOLONG) errno = EAFNOSUPPORT;  // nobody behind the socket: as if the module were not loaded
        return -1;
    }
    std::lock_guard hold(g_dsp_links_lock);
    g_dsp_links[fd] = std::nullopt;
    return fd;
}

int dsp_reconnect(int fd) {
    // Held to the end, connecting included, so threads that lose the link together try one after
    // another; the later one finds the peer alive and returns 1 without a second connection.
    std::lock_guard hold(g_dsp_links_lock);
    const auto link = g_dsp_links.find(fd);
    if (link == g_dsp_links.end()) {
        errno = EBADF;
        return -1;
    }
    if (peer_alive(fd)) return 1;
    const std::int64_t now = mono_now_us();
    // The interval is 200 ms, or 200,000 us: after a try at 1,000,000 a call at 1,150,000 returns
    // 0 without touching the path, and one at 1,200,000 tries again.
    if (link->second && now - *link->second < kDspReconnectIntervalMs * 1000) return 0;
    // Set before connecting, so a failed try counts towards the interval too.
    link->second = now;
    const int fresh = connect_emulator();
    if (fresh < 0) return 0;
    // In place: the adapter and its receive thread keep the descriptor they hold.
    int rc;
    {
        std::unique_lock replacing(g_dsp_fd_lock);
        // dup3 closes the old connection and puts the new one under its number in one step, so no
        // other open can take the number in between. The close-on-exec flag is not copied by a
        // duplicate and is given again.
        rc = ::dup3(fresh, fd, O_CLOEXEC);
    }
    ::close(fresh);
    if (rc < 0) return 0;
    // After a success the time is cleared, so the next loss is met with an immediate try.
    link->second = std::nullopt;
    journal("dsp_reconnect", {{"path", dsp_socket_path()}});
    return 1;
}

// Checks the registration's level, name and size and reports success; nothing is sent to the
// emulator, and the contents of value are not looked at.
int dsp_setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (level != kDspOptionLevel || name != kDspOptionRegister || value == nullptr ||
        length != kDspRegistrationSize) {
        errno = ENOPROTOOPT;
        return -1;
    }
    return 0;
}

ssize_t dsp_sendmsg(int fd, const msghdr* msg, int flags) {
    // The limit of 11 buffers, with the fixed size tested in the loop, keeps the copies within
    // record: 28 + 11 x 1508 = 16,616 bytes.
    if (msg == nullptr || msg->msg_name == nullptr || msg->msg_namelen < kDspAddressSize ||
        msg->msg_iovlen < 1 || msg->msg_iovlen > kDspMaxBuffers) {
        errno = EINVAL;
        return -1;
    }
    std::array<std::uint8_t, kDspMaxRecord> record;
    std::memcpy(record.data(), msg->msg_name, kDspAddressSize);
    bytes::put_le32(record, kDspAddressSize, static_cast<std::uint32_t>(msg->msg_iovlen));
    std::size_t at = kDspRecordHeader;
    for (std::size_t i = 0; i < msg->msg_iovlen; ++i) {
        if (msg->msg_iov[i].iov_len != kDspBufferSize || msg->msg_iov[i].iov_base == nullptr) {
            errno = EINVAL;
            return -1;
        }
        std::memcpy(record.data() + at, msg->msg_iov[i].iov_base, kDspBufferSize);
        at += kDspBufferSize;
    }
    // The shared lock lasts for one send only. It must be released before dsp_reconnect, which
    // takes the same lock exclusively and would otherwise wait for its own caller.
    const auto send_record = [&] {
        std::shared_lock sending(g_dsp_fd_lock);
        // MSG_NOSIGNAL turns a dead link into EPIPE, which the code below handles, where SIGPIPE
        // would by default end the process.
        return ::send(fd, record.data(), at, (flags & MSG_DONTWAIT) | MSG_NOSIGNAL);
    };
    ssize_t n = send_record();
    if (n < 0 && peer_gone_error(errno)) {
        const int saved = errno;
        // The emulator may be back: this record goes to it; if not, the send fails as it did.
        if (dsp_reconnect(fd) == 1) n = send_record();
        else errno = saved;
    }
    if (n < 0) return -1;
    // The header is not counted: two buffers return 3016, though 3044 bytes travelled.
    return static_cast<ssize_t>(at - kDspRecordHeader);
}

ssize_t dsp_recvmsg(int fd, msghdr* msg, int flags) {
    if (msg == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // One byte more than the largest record: a longer one is cut by recv to a size that
    // decode_dsp_record refuses, where an exact buffer could make it pass for a full record.
    std::array<std::uint8_t, kDspMaxRecord + 1> record;
    const ssize_t n = ::recv(fd, record.data(), record.size(), flags & MSG_DONTWAIT);
    // 0 means the emulator closed the connection. No reconnect is made here; that is left to a
    // send or to a direct call of dsp_reconnect.
    if (n <= 0) return n;
    const auto view = decode_dsp_record(std::span<const std::uint8_t>(record.data(), static_cast<std::size_t>(n)));
    if (!view) {
        errno = EPROTO;
        return -1;
    }
    msg->msg_flags = 0;
    if (msg->msg_name != nullptr) {
        const std::size_t len = std::min<std::size_t>(msg->msg_namelen, kDspAddressSize);
        std::memcpy(msg->msg_name, view->address.data(), len);
        msg->msg_namelen = static_cast<socklen_t>(len);
    }
    unsigned filled = 0;
    ssize_t total = 0;
    // Stops at whichever is fewer, buffers or scatter elements. Three buffers into two full-size
    // elements give a total of 3016, a count of 2 and MSG_TRUNC, and the third buffer is lost.
    for (; filled < view->count && filled < msg->msg_iovlen; ++filled) {
        const std::size_t len = std::min(msg->msg_iov[filled].iov_len, kDspBufferSize);
        std::memcpy(msg->msg_iov[filled].iov_base, view->buffer(filled).data(), len);
        if (len < kDspBufferSize) msg->msg_flags |= MSG_TRUNC;
        total += static_cast<ssize_t>(len);
    }
    if (filled < view->count) msg->msg_flags |= MSG_TRUNC;
    // The module reports the count in the first control word, whatever msg_controllen says.
    if (msg->msg_control != nullptr) {
        const std::uint32_t count = filled;
        std::memcpy(msg->msg_control, &count, sizeof count);
    }
    return total;
}

int dsp_close(int fd) {
    {
        std::lock_guard hold(g_dsp_links_lock);
        // Erased before the close: once closed, the number may be given to a new dsp_socket() in
        // another thread, and a later erase would remove that one's entry.
        g_dsp_links.erase(fd);
    }
    return ::close(fd);
}

int dsp_interface_mac(const char* name, std::uint8_t mac[6]) {
    if (name == nullptr || mac == nullptr || std::strcmp(name, kDspInterfaceName) != 0) {
        errno = ENODEV;
        return -1;
    }
    // A configured address that does not parse falls back to the default, which overwrites all six
    // bytes, including those a failed first parse left.
    if (!parse_mac(board_conf("dsp_interface_mac", kDspDefaultInterfaceMac), mac) &&
        !parse_mac(kDspDefaultInterfaceMac, mac)) {
        errno = ENODEV;
        return -1;
    }
    return 0;
}

// The index is a constant, so no system call is made; a null name is refused like a wrong one.
int dsp_interface_index(const char* name) {
    if (name == nullptr || std::strcmp(name, kDspInterfaceName) != 0) {
        errno = ENODEV;
        return -1;
    }
    return kDspInterfaceIndex;
}

}  // namespace platform

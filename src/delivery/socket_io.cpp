/*
 * Both waits poll in short slices, so that between slices they can compare the time base with
 * their limit and notice a cleared stop flag. The connect measures its limit from the start of the
 * attempt, while the send restarts it whenever bytes go out.
 */
#include "delivery/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "delivery/mail_slots.h"
#include "platform/egress.h"

namespace delivery {
namespace {

// Longest single wait of a poll: a wait on the stepped clock re-reads it this often.
constexpr int kPollSliceMs = 50;

}  // namespace

int socket_connected(int fd) {
    sockaddr_storage peer{};
    socklen_t n = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0 && errno == ENOTCONN ? 0 : 1;
}

ConnectResult connect_within(int fd, const sockaddr_in& to, std::uint32_t limit, const std::atomic<std::uint8_t>& working) {
    if (platform::guarded_connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return ConnectResult::connected;
    if (errno != EINPROGRESS) return ConnectResult::failed;
    std::uint32_t start = 0;
    set_current_time(&start);
    while (!check_timeout(start, limit) && working.load()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, kPollSliceMs) > 0) {
            // Readiness only means that the attempt has ended, well or badly; SO_ERROR tells
            // which.
            int err = 0;
            socklen_t n = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n);
            return err == 0 ? ConnectResult::connected : ConnectResult::failed;
        }
    }
    // A cleared stop flag also ends here, so this result does not prove that the limit passed.
    return ConnectResult::timed_out;
}

bool send_whole(int fd, const void* data, std::size_t length, std::uint32_t limit, const std::atomic<std::uint8_t>& working) {
    const char* at = static_cast<const char*>(data);
    std::uint32_t progress = 0;
    set_current_time(&progress);
    while (length > 0) {
        // MSG_NOSIGNAL makes a broken connection an error return instead of a SIGPIPE. Without a
        // peer, errno is ENOTCONN, which the check below treats as final.
        const ssize_t n = socket_connected(fd) ? ::send(fd, at, length, MSG_NOSIGNAL | MSG_DONTWAIT) : -1;
        if (n >= 0) {
            set_current_time(&progress);
            at += n;
            length -= static_cast<std::size_t>(n);
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (check_timeout(progress, limit) || !working.load()) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, kPollSliceMs);
    }
    return true;
}

}  // namespace delivery

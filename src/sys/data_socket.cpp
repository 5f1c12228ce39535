/*
 * Wraps socket calls for the console's remote lines and hands out the keys and types its message
 * queues use. Most wrappers keep the system call's own result and errno; the receive,
 * connection-test and bind wrappers translate theirs. No socket is remembered here, so the caller
 * owns each descriptor and closes it. The only shared state is the pair of counters behind one
 * mutex, and a queue's key comes from there before the queue is created.
 */
#include "sys/data_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/egress.h"
#include "platform/ipc_keys.h"

namespace {

std::uint32_t g_seedMsgId = 1;
std::uint32_t g_seedMsgType = 1;
std::mutex mtxSeed;

}  // namespace

std::uint32_t seed_genMsgKey() {
    std::lock_guard lock(mtxSeed);
    std::uint32_t v = g_seedMsgId++;
    // The first key is 0x33550001. The mask keeps the counter out of the upper half, so after
    // 65535 keys it passes through 0x33550000 and old keys come round again.
    return 0x33550000u | (v & 0xFFFFu);
}

std::uint32_t seed_genMsgType() {
    std::lock_guard lock(mtxSeed);
    return g_seedMsgType++;
}

namespace sys {

int create_board_queue(std::uint32_t board_key, std::uint32_t capacity) {
    const key_t key = platform::ipc_key(board_key);
    int id = -1;
    // A queue of an earlier run is removed, not reused: its text belongs to that run.
    for (int attempt = 0; attempt < 3 && id < 0; ++attempt) {
        // IPC_EXCL makes an existing queue fail with EEXIST instead of being opened. That queue is
        // then removed and the next pass creates it; the three passes bound the loop if another
        // process keeps taking the key.
        id = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0 && errno == EEXIST) {
            int stale = msgget(key, 0);
            if (stale >= 0) msgctl(stale, IPC_RMID, nullptr);
        } else if (id < 0) {
            return -1;
        }
    }
    if (id < 0) return -1;
    if (capacity != 0) {
        msqid_ds ds{};
        // IPC_SET also writes owner and mode from ds, so the current values are read first and
        // only the capacity is changed.
        if (msgctl(id, IPC_STAT, &ds) == 0) {
            ds.msg_qbytes = capacity;
            msgctl(id, IPC_SET, &ds);  // above the system limit this needs privilege; else kept
        }
    }
    return id;
}

}  // namespace sys

int vm_DataSocket() { return ::socket(AF_INET, SOCK_STREAM, 0); }

int vm_DataBind(int s, const DataBindAddress* addr) {
    if (addr == nullptr) return -1;
    sockaddr_in sa{};
    sa.sin_family = addr->family;
    sa.sin_port = htons(addr->port);
    sa.sin_addr.s_addr = htonl(addr->address);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return -1;
    return s;
}

int vm_DataListen(int s, int backlog) { return ::listen(s, backlog); }

int vm_DataFcntl(int s, int cmd, long arg) { return ::fcntl(s, cmd, arg); }

int vm_DataAccept(int s, sockaddr* addr, socklen_t* len) { return ::accept(s, addr, len); }

int vm_DataCloseSocket(int s) { return ::close(s); }

int vm_DataIsConnected(int s) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return 0;
    // A peer that has closed its side leaves the connection out of the established state.
    tcp_info info{};
    socklen_t ilen = sizeof info;
    if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &ilen) == 0 && ilen > 0) {
        // After the peer's close the state is CLOSE_WAIT, so the answer is 0 even while received
        // bytes are still unread.
        return info.tcpi_state == TCP_ESTABLISHED ? 1 : 0;
    }
    // Not TCP: a zero-byte peek is the peer's close.
    char c;
    ssize_t n = ::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return 0;
    if (n < 0 && (errno == ECONNRESET || errno == ENOTCONN || errno == EPIPE)) return 0;
    return 1;
}

int vm_DataSelect(int n, fd_set* rd, fd_set* wr, fd_set* ex, int timeout_10ms) {
    if (timeout_10ms < 0) return ::select(n, rd, wr, ex, nullptr);
    timeval tv{};
    tv.tv_sec = timeout_10ms / 100;
    // 250 units give 2 s and 500000 us; the remainder keeps tv_usec below one million.
    tv.tv_usec = (timeout_10ms % 100) * 10000;
    return ::select(n, rd, wr, ex, &tv);
}

int vm_DataRecv(int s, void* buf, int len, int flags) {
    // A zero-length receive would return 0 and be taken for the peer's close below.
    if (len <= 0) return 0;
    ssize_t n = ::recv(s, buf, static_cast<size_t>(len), flags);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return kDataPeerClosed;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
}

int vm_DataSend(int s, const void* buf, int len, int flags) {
    // A negative length would become a huge size_t. The result may be less than len, and a full
    // send buffer on a non-blocking socket gives -1, not 0.
    if (len < 0) return -1;
    return static_cast<int>(::send(s, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL));
}

void vm_DataSleep(int ms) {
    if (ms <= 0) return;
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep stores the time left back into ts, so a signal does not shorten the sleep.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The sender's address is discarded. Unlike vm_DataRecv, nothing waiting gives -1 on a
// non-blocking socket.
int vm_DataRecvFrom(int s, void* buf, int len, int flags) {
    if (len < 0) return -1;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    return static_cast<int>(::recvfrom(s, buf, static_cast<size_t>(len), flags,
                                       reinterpret_cast<sockaddr*>(&from), &flen));
}

int vm_DataSendTo(int s, const void* buf, int len, int flags, const sockaddr* to) {
    if (len < 0 || to == nullptr) return -1;
    // Outside a network namespace of its own the board may reach loopback only.
    return static_cast<int>(platform::guarded_sendto(s, buf, static_cast<size_t>(len),
                                                     flags | MSG_NOSIGNAL, to, sizeof(sockaddr_in)));
}

int vm_DataGetpeername(int s, sockaddr* addr, socklen_t* len) { return ::getpeername(s, addr, len); }

int vm_DataAddrCopy(sockaddr* dst, const sockaddr* src) {
    std::memcpy(dst, src, sizeof(sockaddr_in));
    return static_cast<int>(sizeof(sockaddr_in));
}

int vm_DataSetkeepalive(int s, int on) {
    int v = on != 0 ? 1 : 0;
    return ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v);
}

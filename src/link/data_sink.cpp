#include "link/data_sink.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "link/link_threads.h"
#include "sys/app_services.h"
#include "platform/bytes.h"

namespace cslink {

std::atomic<int> g_siVSFRecServerSocket{-1};
std::atomic<int> g_siVSFRecClientSocket{-1};
std::atomic<std::uint8_t> g_blVSFRecRcvThreadActive{0};
VsfRecOpInfo g_strVSFRecOpInfo{};

namespace {

constexpr std::size_t kBufSize = 1020;

struct VsfRecBuf {
    int length = -1;
    std::unique_ptr<std::uint8_t[]> data;
};

VsfRecBuf g_strVSFRecTxBuf;
VsfRecBuf g_strVSFRecRxBuf;
sockaddr_in g_strVSFRecPeerAddr{};
socklen_t g_strVSFRecPeerAddrLen = 0;
pthread_t g_tVSFRecRcvThreadID{};
std::uint16_t g_listen_port = kDataSinkPort;
// Guards the client descriptor between the session's close and the stop's shutdown, so the
// stop never shuts a descriptor number that was closed and handed out again meanwhile.
std::mutex g_client_mu;

std::uint8_t* alloc_buf(VsfRecBuf& b) {
    if (!b.data) {
        b.data.reset(new (std::nothrow) std::uint8_t[kBufSize]());
        b.length = -1;
    }
    return b.data.get();
}

void free_buf(VsfRecBuf& b) {
    b.data.reset();
    b.length = -1;
}

int ptVSFRecInitServerSocket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    g_siVSFRecServerSocket = fd;
    return 0;
}

// Receives exactly n bytes; false when the connection closed or failed first.
bool recv_exact(int fd, std::uint8_t* at, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, at + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

void ptVSFRecTermRcvThread() {
    {
        std::lock_guard lock(g_client_mu);
        const int fd = g_siVSFRecClientSocket.exchange(-1);
        if (fd >= 0) {
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        }
    }
    free_buf(g_strVSFRecTxBuf);
    free_buf(g_strVSFRecRxBuf);
    g_strVSFRecOpInfo = VsfRecOpInfo{};
    unregister_thread_name();
    // Cleared last: the receive thread accepts the next client only once everything is free.
    g_blVSFRecRcvThreadActive = 0;
}

void answer(std::uint8_t kind, std::uint8_t code, std::uint8_t op, std::uint8_t result, std::uint32_t size) {
    if (ptVSFRecMakeDefaultCtlMsg(kind, code, op, result, size) == 0) ptVSFRecSendPkt();
}

// One control message at the start of the receive buffer. False ends the session.
bool ptVSFRecRcvProcessControlState() {
    std::span<const std::uint8_t, kCtlMsgSize> raw(g_strVSFRecRxBuf.data.get(), kCtlMsgSize);
    const VsfRecCtlMsg m = decode_ctl_msg(raw);
    auto& op = g_strVSFRecOpInfo;
    if (m.magic != kDataSinkMagic) return true;
    if (m.kind == kKindRequest) {
        if (m.code != 2) return false;
        op.armed = 2;
        op.received = 0;
        op.op_type = m.op_type;
        op.expected = m.size;
        const bool ok = m.op_type == 1 || m.op_type == 2;
        answer(kKindRequestAnswer, 2, op.op_type, ok ? 1 : 0, op.expected);
        return ok;
    }
    if (m.kind == kKindCommand) {
        if (m.code == 2) {
            const bool ok = m.op_type == op.op_type;
            answer(kKindCommandAnswer, 2, op.op_type, ok ? 1 : 0, op.expected);
            if (!ok) return false;
            op.state = 2;
            return true;
        }
        if (m.code == 5 || m.code == 6) {
            answer(kKindCommandAnswer, 5, 0, 1, 0);
            ::msleep(5);
            return false;
        }
    }
    return true;
}

void ptVSFRecRcvProcessDataState(int count) {
    auto& op = g_strVSFRecOpInfo;
    if (op.op_type != 1 && op.op_type != 2) return;
    if (op.armed == 2) op.received += static_cast<std::uint32_t>(count);
    if (op.received >= op.expected) {
        ::msleep(1000);
        op.state = 1;
        answer(kKindCommandAnswer, 4, op.op_type, 1, op.expected);
    }
}

void* ptVSFRecRcvThread(void*) {
    register_thread_name("ptVSFRecRcvThread");
    g_strVSFRecOpInfo.state = 1;
    const int fd = g_siVSFRecClientSocket.load();
    std::uint8_t* rx = g_strVSFRecRxBuf.data.get();
    for (;;) {
        const std::uint32_t state = g_strVSFRecOpInfo.state;
        if (state == 2) {
            std::size_t count = 0;
            while (count < kDataBlock) {
                const ssize_t r = ::recv(fd, rx + count, kDataBlock - count, 0);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {
                    count = 0;
                    break;
                }
                count += static_cast<std::size_t>(r);
            }
            if (count < 1) break;
            g_strVSFRecRxBuf.length = static_cast<int>(count);
            ptVSFRecRcvProcessDataState(static_cast<int>(count));
        } else if (state == 1) {
            // Exactly one control message per read: bytes sent behind it (the data that
            // follows a start) stay in the socket for the data state.
            if (!recv_exact(fd, rx, kCtlMsgSize)) break;
            g_strVSFRecRxBuf.length = static_cast<int>(kCtlMsgSize);
            if (!ptVSFRecRcvProcessControlState()) break;
        } else if (state == 0) {
            const ssize_t r = ::recv(fd, rx, kBufSize, 0);
            if (r < 1) break;
        } else {
            break;
        }
    }
    ptVSFRecTermRcvThread();
    return nullptr;
}

}  // namespace

std::array<std::uint8_t, kCtlMsgSize> encode_ctl_msg(const VsfRecCtlMsg& m) {
    std::array<std::uint8_t, kCtlMsgSize> b{};
    bytes::put_be16(b, 0, m.magic);
    b[2] = m.version;
    b[3] = static_cast<std::uint8_t>((m.kind << 4) | (m.code & 0x0F));
    bytes::put_be16(b, 4, m.reserved);
    b[6] = m.op_type;
    b[7] = m.result;
    bytes::put_be32(b, 8, m.size);
    return b;
}

VsfRecCtlMsg decode_ctl_msg(std::span<const std::uint8_t, kCtlMsgSize> b) {
    VsfRecCtlMsg m;
    m.magic = bytes::get_be16(b, 0);
    m.version = b[2];
    m.kind = static_cast<std::uint8_t>(b[3] >> 4);
    m.code = static_cast<std::uint8_t>(b[3] & 0x0F);
    m.reserved = bytes::get_be16(b, 4);
    m.op_type = b[6];
    m.result = b[7];
    m.size = bytes::get_be32(b, 8);
    return m;
}

void set_data_sink_port(std::uint16_t port) { g_listen_port = port; }

std::uint16_t data_sink_bound_port() {
    const int fd = g_siVSFRecServerSocket.load();
    if (fd < 0) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

bool data_sink_wants_poll() {
    return g_siVSFRecServerSocket.load() >= 0 && g_siVSFRecClientSocket.load() < 0 &&
           g_blVSFRecRcvThreadActive.load() == 0;
}

int ptVSFRecInitialize() {
    g_siVSFRecServerSocket = -1;
    g_siVSFRecClientSocket = -1;
    free_buf(g_strVSFRecTxBuf);
    free_buf(g_strVSFRecRxBuf);
    g_strVSFRecOpInfo = VsfRecOpInfo{};
    g_blVSFRecRcvThreadActive = 0;
    ptVSFRecInitServerSocket(g_listen_port);
    return 0;
}

int ptVSFRecTerminate() {
    const int lfd = g_siVSFRecServerSocket.exchange(-1);
    if (lfd >= 0) ::close(lfd);
    // A running session is woken by shutting its socket; it then releases everything itself.
    {
        std::lock_guard lock(g_client_mu);
        const int cfd = g_siVSFRecClientSocket.load();
        if (cfd >= 0) ::shutdown(cfd, SHUT_RDWR);
    }
    for (int i = 0; i < 300 && g_blVSFRecRcvThreadActive.load() != 0; ++i) ::msleep(5);
    return 0;
}

int ptVSFRecServerProcess(int listen_socket) {
    if (g_siVSFRecClientSocket.load() >= 0 || g_blVSFRecRcvThreadActive.load() != 0) return -1;
    g_strVSFRecPeerAddrLen = sizeof g_strVSFRecPeerAddr;
    const int fd = ::accept4(listen_socket, reinterpret_cast<sockaddr*>(&g_strVSFRecPeerAddr),
                             &g_strVSFRecPeerAddrLen, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    g_siVSFRecClientSocket = fd;
    if (alloc_buf(g_strVSFRecTxBuf) == nullptr || alloc_buf(g_strVSFRecRxBuf) == nullptr) {
        ::close(fd);
        g_siVSFRecClientSocket = -1;
        free_buf(g_strVSFRecTxBuf);
        free_buf(g_strVSFRecRxBuf);
        return -1;
    }
    g_blVSFRecRcvThreadActive = 1;
    // Detached: the session ends itself and nothing waits for it.
    if (start_thread(&g_tVSFRecRcvThreadID, 0, true, ptVSFRecRcvThread, nullptr) != 0) {
        g_blVSFRecRcvThreadActive = 0;
        ::close(fd);
        g_siVSFRecClientSocket = -1;
        free_buf(g_strVSFRecTxBuf);
        free_buf(g_strVSFRecRxBuf);
        return -1;
    }
    return 0;
}

int ptVSFRecSetState(std::uint32_t state) {
    if (state > 2) return 0;
    g_strVSFRecOpInfo.state = state;
    return 1;
}

std::uint32_t ptVSFRecGetState() { return g_strVSFRecOpInfo.state; }

int ptVSFRecMakeDefaultCtlMsg(std::uint8_t kind, std::uint8_t code, std::uint8_t op_type, std::uint8_t result,
                              std::uint32_t size) {
    std::uint8_t* tx = alloc_buf(g_strVSFRecTxBuf);
    if (tx == nullptr) return -1;
    VsfRecCtlMsg m;
    m.kind = kind;
    m.code = code;
    m.op_type = op_type;
    m.result = result;
    m.size = size;
    const auto b = encode_ctl_msg(m);
    std::memcpy(tx, b.data(), b.size());
    g_strVSFRecTxBuf.length = static_cast<int>(kCtlMsgSize);
    return 0;
}

int ptVSFRecSendPkt() {
    const int fd = g_siVSFRecClientSocket.load();
    if (fd < 0 || g_strVSFRecTxBuf.length <= 0 || !g_strVSFRecTxBuf.data) return -1;
    return static_cast<int>(::send(fd, g_strVSFRecTxBuf.data.get(), static_cast<std::size_t>(g_strVSFRecTxBuf.length),
                                   MSG_NOSIGNAL));
}

}  // namespace cslink

#include "link/data_sink.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "link/link_threads.h"
#include "platform/bytes.h"
#include "platform/mono_clock.h"

namespace cslink {

std::atomic<int> g_siVSFRecServerSocket{-1};
std::atomic<int> g_siVSFRecClientSocket{-1};
std::atomic<std::uint8_t> g_blVSFRecRcvThreadActive{0};

namespace {

constexpr std::size_t kBufSize = 1020;

struct VsfRecBuf {
    int length = -1;
    std::unique_ptr<std::uint8_t[]> data;
};

// Allocated by the accept before the session starts, used by the session alone, freed by it
// at its end (and by the stop once it has joined it).
VsfRecBuf g_strVSFRecTxBuf;
VsfRecBuf g_strVSFRecRxBuf;
sockaddr_in g_strVSFRecPeerAddr{};
socklen_t g_strVSFRecPeerAddrLen = 0;
std::uint16_t g_listen_port = kDataSinkPort;
std::atomic<std::int64_t> g_timeout_ms{kDataSinkDefaultTimeout.count()};

// The session record: written by the session, read by anyone.
std::mutex g_op_mu;
VsfRecOpInfo g_strVSFRecOpInfo;  // guarded by g_op_mu

// Guards the client descriptor between the session's close and the stop's shutdown, so the
// stop never shuts a descriptor number that was closed and handed out again meanwhile.
std::mutex g_client_mu;

// The session thread's owner: started by an accept, joined by the next accept or the stop.
std::mutex g_owner_mu;
pthread_t g_tVSFRecRcvThreadID{};  // guarded by g_owner_mu
bool g_session_joinable = false;   // guarded by g_owner_mu

// The stop flag, with the condition its pauses wait on.
std::mutex g_stop_mu;
std::condition_variable g_stop_cv;
bool g_session_stop = false;  // guarded by g_stop_mu

void join_session() {
    std::lock_guard lock(g_owner_mu);
    if (!g_session_joinable) return;
    pthread_join(g_tVSFRecRcvThreadID, nullptr);
    g_session_joinable = false;
}

void set_stop(bool on) {
    {
        std::lock_guard lock(g_stop_mu);
        g_session_stop = on;
    }
    if (on) g_stop_cv.notify_all();
}

bool stop_requested() {
    std::lock_guard lock(g_stop_mu);
    return g_session_stop;
}

// Waits ms on the board's monotonic clock unless stopped first; false when stopped.
bool pause_unless_stopped(unsigned ms) {
    const std::int64_t end = platform::mono_now_us() + static_cast<std::int64_t>(ms) * 1000;
    std::unique_lock lock(g_stop_mu);
    for (;;) {
        if (g_session_stop) return false;
        const std::int64_t slice = platform::mono_wait_slice_us(end - platform::mono_now_us());
        if (slice <= 0) return true;
        g_stop_cv.wait_for(lock, std::chrono::microseconds(slice));
    }
}

// Microseconds on the board's monotonic clock.
std::int64_t deadline() { return platform::mono_now_us() + g_timeout_ms.load() * 1000; }

// Waits for the event until the deadline; false on time-out or a failed poll.
bool wait_for(int fd, short event, std::int64_t until) {
    for (;;) {
        const std::int64_t slice = platform::mono_wait_slice_us(until - platform::mono_now_us());
        if (slice <= 0) return false;
        pollfd p{fd, event, 0};
        const int r = ::poll(&p, 1, static_cast<int>((slice + 999) / 1000));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// One receive of at most n bytes, waiting at most the time-out for the first: the count, 0 when
// the client closed, -1 on failure or silence.
ssize_t recv_within(int fd, std::uint8_t* at, std::size_t n) {
    const auto until = deadline();
    for (;;) {
        if (!wait_for(fd, POLLIN, until)) return -1;
        const ssize_t r = ::recv(fd, at, n, MSG_DONTWAIT);
        if (r >= 0) return r;
        if (errno != EINTR && errno != EAGAIN) return -1;
    }
}

// Receives exactly n bytes; false when the connection closed, failed or fell silent first.
bool recv_exact(int fd, std::uint8_t* at, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = recv_within(fd, at + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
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

void reset_op_info() {
    std::lock_guard lock(g_op_mu);
    g_strVSFRecOpInfo = VsfRecOpInfo{};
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
    reset_op_info();
    unregister_thread_name();
    // Cleared last: the receive thread accepts the next client only once everything is free.
    g_blVSFRecRcvThreadActive = 0;
}

VsfRecCtlMsg ctl(std::uint8_t kind, std::uint8_t code, std::uint8_t op, std::uint8_t result, std::uint32_t size) {
    VsfRecCtlMsg m;
    m.kind = kind;
    m.code = code;
    m.op_type = op;
    m.result = result;
    m.size = size;
    return m;
}

// The message in the send buffer (allocated when needed): 0, or -1.
int put_in_send_buffer(const VsfRecCtlMsg& m) {
    std::uint8_t* tx = alloc_buf(g_strVSFRecTxBuf);
    if (tx == nullptr) return -1;
    const auto b = encode_ctl_msg(m);
    std::memcpy(tx, b.data(), b.size());
    g_strVSFRecTxBuf.length = static_cast<int>(kCtlMsgSize);
    return 0;
}

// Carries out one step on the session's socket. False ends the session.
bool run_step(const DataSinkStep& step) {
    // The pauses give way to a stop, so the stop's join never waits for them.
    if (step.pause_ms != 0 && !pause_unless_stopped(step.pause_ms)) return false;
    if (step.next_state >= 0) ptVSFRecSetState(static_cast<std::uint32_t>(step.next_state));
    if (step.answer) {
        const bool sent = put_in_send_buffer(*step.answer) == 0 && ptVSFRecSendPkt() > 0;
        // An answer the client does not take within the time-out ends the session.
        if (!sent && !step.end) return false;
    }
    if (step.linger_ms != 0) pause_unless_stopped(step.linger_ms);
    return !step.end;
}

void* ptVSFRecRcvThread(void*) {
    register_thread_name("ptVSFRecRcvThread");
    ptVSFRecSetState(1);
    const int fd = g_siVSFRecClientSocket.load();
    std::uint8_t* rx = g_strVSFRecRxBuf.data.get();
    while (!stop_requested()) {
        const std::uint32_t state = ptVSFRecGetState();
        if (state == 2) {
            std::size_t count = 0;
            while (count < kDataBlock) {
                const ssize_t r = recv_within(fd, rx + count, kDataBlock - count);
                if (r <= 0) {
                    count = 0;
                    break;
                }
                count += static_cast<std::size_t>(r);
            }
            if (count < 1) break;
            g_strVSFRecRxBuf.length = static_cast<int>(count);
            if (!run_step(ptVSFRecRcvProcessDataState(count))) break;
        } else if (state == 1) {
            // Exactly one control message per read: bytes sent behind it (the data that
            // follows a start) stay in the socket for the data state.
            if (!recv_exact(fd, rx, kCtlMsgSize)) break;
            g_strVSFRecRxBuf.length = static_cast<int>(kCtlMsgSize);
            const std::span<const std::uint8_t, kCtlMsgSize> msg(rx, kCtlMsgSize);
            if (!run_step(ptVSFRecRcvProcessControlState(msg))) break;
        } else if (state == 0) {
            if (recv_within(fd, rx, kBufSize) < 1) break;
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

DataSinkStep ptVSFRecRcvProcessControlState(std::span<const std::uint8_t, kCtlMsgSize> raw) {
    const VsfRecCtlMsg m = decode_ctl_msg(raw);
    DataSinkStep step;
    if (m.magic != kDataSinkMagic) return step;
    std::lock_guard lock(g_op_mu);
    auto& op = g_strVSFRecOpInfo;
    if (m.kind == kKindRequest) {
        if (m.code != 2) {
            step.end = true;
            return step;
        }
        op.armed = 2;
        op.received = 0;
        op.op_type = m.op_type;
        op.expected = m.size;
        const bool ok = m.op_type == 1 || m.op_type == 2;
        step.answer = ctl(kKindRequestAnswer, 2, op.op_type, ok ? 1 : 0, op.expected);
        step.end = !ok;
        return step;
    }
    if (m.kind == kKindCommand) {
        if (m.code == 2) {
            const bool ok = m.op_type == op.op_type;
            step.answer = ctl(kKindCommandAnswer, 2, op.op_type, ok ? 1 : 0, op.expected);
            if (ok) step.next_state = 2;
            step.end = !ok;
        } else if (m.code == 5 || m.code == 6) {
            step.answer = ctl(kKindCommandAnswer, 5, 0, 1, 0);
            step.linger_ms = 5;
            step.end = true;
        }
    }
    return step;
}

DataSinkStep ptVSFRecRcvProcessDataState(std::size_t count) {
    DataSinkStep step;
    std::lock_guard lock(g_op_mu);
    auto& op = g_strVSFRecOpInfo;
    if (op.op_type != 1 && op.op_type != 2) return step;
    if (op.armed == 2) op.received += static_cast<std::uint32_t>(count);
    if (op.received >= op.expected) {
        step.pause_ms = 1000;
        step.next_state = 1;
        step.answer = ctl(kKindCommandAnswer, 4, op.op_type, 1, op.expected);
    }
    return step;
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

void set_data_sink_timeout(std::chrono::milliseconds t) { g_timeout_ms = t.count() > 0 ? t.count() : 1; }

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

VsfRecOpInfo data_sink_op_info() {
    std::lock_guard lock(g_op_mu);
    return g_strVSFRecOpInfo;
}

int ptVSFRecInitialize() {
    g_siVSFRecServerSocket = -1;
    g_siVSFRecClientSocket = -1;
    free_buf(g_strVSFRecTxBuf);
    free_buf(g_strVSFRecRxBuf);
    reset_op_info();
    g_blVSFRecRcvThreadActive = 0;
    ptVSFRecInitServerSocket(g_listen_port);
    return 0;
}

int ptVSFRecTerminate() {
    const int lfd = g_siVSFRecServerSocket.exchange(-1);
    if (lfd >= 0) ::close(lfd);
    set_stop(true);
    {
        std::lock_guard lock(g_client_mu);
        const int cfd = g_siVSFRecClientSocket.load();
        if (cfd >= 0) ::shutdown(cfd, SHUT_RDWR);
    }
    join_session();
    free_buf(g_strVSFRecTxBuf);
    free_buf(g_strVSFRecRxBuf);
    reset_op_info();
    return 0;
}

int ptVSFRecServerProcess(int listen_socket) {
    if (g_siVSFRecClientSocket.load() >= 0 || g_blVSFRecRcvThreadActive.load() != 0) return -1;
    join_session();  // the last session has ended; its thread is collected here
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
    set_stop(false);
    g_blVSFRecRcvThreadActive = 1;
    std::lock_guard lock(g_owner_mu);
    if (start_thread(&g_tVSFRecRcvThreadID, "ptVSFRecRcvThread", 0, platform::kInheritPriority, ptVSFRecRcvThread,
                     nullptr) != 0) {
        g_blVSFRecRcvThreadActive = 0;
        ::close(fd);
        g_siVSFRecClientSocket = -1;
        free_buf(g_strVSFRecTxBuf);
        free_buf(g_strVSFRecRxBuf);
        return -1;
    }
    g_session_joinable = true;
    return 0;
}

int ptVSFRecSetState(std::uint32_t state) {
    if (state > 2) return 0;
    std::lock_guard lock(g_op_mu);
    g_strVSFRecOpInfo.state = state;
    return 1;
}

std::uint32_t ptVSFRecGetState() {
    std::lock_guard lock(g_op_mu);
    return g_strVSFRecOpInfo.state;
}

int ptVSFRecMakeDefaultCtlMsg(std::uint8_t kind, std::uint8_t code, std::uint8_t op_type, std::uint8_t result,
                              std::uint32_t size) {
    return put_in_send_buffer(ctl(kind, code, op_type, result, size));
}

int ptVSFRecSendPkt() {
    const int fd = g_siVSFRecClientSocket.load();
    if (fd < 0 || g_strVSFRecTxBuf.length <= 0 || !g_strVSFRecTxBuf.data) return -1;
    const std::uint8_t* at = g_strVSFRecTxBuf.data.get();
    const std::size_t n = static_cast<std::size_t>(g_strVSFRecTxBuf.length);
    const auto until = deadline();
    std::size_t sent = 0;
    // A client that takes nothing for the time-out is not served any longer.
    while (sent < n) {
        const ssize_t r = ::send(fd, at + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            sent += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r < 0 && errno == EAGAIN) {
            if (!wait_for(fd, POLLOUT, until)) return -1;
        } else {
            return -1;
        }
    }
    return static_cast<int>(sent);
}

}  // namespace cslink

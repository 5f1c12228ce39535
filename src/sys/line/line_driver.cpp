#include "sys/line/line_driver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "sys/data_socket.h"

namespace {

struct SerialLine {
    int fd = -1;        // read side
    int out_fd = -1;    // write side: the same device, or standard output without one
    bool owns_fd = false;
    bool nonblocking = false;
    std::recursive_mutex lock;  // look-ahead and settings
    std::uint8_t flags = 0;     // bit 0: look-ahead held
    unsigned char lookahead = 0;
    termios saved{};
    termios working{};
    std::atomic<bool> stalled{false};  // output found no room within the grace time
};

constexpr std::uint8_t kLookAhead = 0x01;
// How long a write waits for the device to take its bytes. The pump must not hang on a
// terminal that withholds its input, but a reader that is merely slower loses nothing.
constexpr int kOutputGraceMs = 200;

SerialLine devSDC_0;
SerialLine devSDC_1;

std::mutex g_path_mutex;
bool g_path_set = false;
std::string g_path;

std::shared_mutex g_lines_mutex;  // the user-line table; held shared around every user call
CommLineFunc* g_pLineFunc[kCommUserLines] = {};

std::mutex smComm;

// ---- terminal settings restored at exit and on SIGINT/SIGTERM ----

std::atomic<int> g_restore_fd{-1};
termios g_restore_tios{};
struct sigaction g_old_int{};
struct sigaction g_old_term{};
std::once_flag g_restore_once;

void restore_terminal() {
    int fd = g_restore_fd.exchange(-1);
    if (fd >= 0) tcsetattr(fd, TCSANOW, &g_restore_tios);
}

void on_fatal_signal(int sig) {
    restore_terminal();  // tcsetattr is async-signal-safe
    sigaction(sig, sig == SIGINT ? &g_old_int : &g_old_term, nullptr);
    raise(sig);
}

void arm_restore(int fd, const termios& saved) {
    g_restore_tios = saved;
    g_restore_fd = fd;
    std::call_once(g_restore_once, [] {
        std::atexit(restore_terminal);
        struct sigaction sa{};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        // A signal the process ignores does not end it: restoring the terminal on it would
        // leave the running board with a cooked console, so it stays ignored.
        sigaction(SIGINT, nullptr, &g_old_int);
        if (g_old_int.sa_handler != SIG_IGN) sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, nullptr, &g_old_term);
        if (g_old_term.sa_handler != SIG_IGN) sigaction(SIGTERM, &sa, nullptr);
    });
}

// ---- serial records ----

int tty_kbhit(SerialLine& d) {
    std::lock_guard g(d.lock);
    if (d.flags & kLookAhead) return 1;
    if (d.fd < 0) return 0;
    if (!d.nonblocking) {
        pollfd p{d.fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) return 0;
    }
    unsigned char c;
    if (::read(d.fd, &c, 1) == 1) {
        d.lookahead = c;
        d.flags |= kLookAhead;
    }
    return (d.flags & kLookAhead) ? 1 : 0;
}

unsigned char tty_readch(SerialLine& d) {
    std::lock_guard g(d.lock);
    if (d.flags & kLookAhead) {
        d.flags &= static_cast<std::uint8_t>(~kLookAhead);
        return d.lookahead;
    }
    unsigned char c = 0;
    while (d.fd >= 0) {
        pollfd p{d.fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
        ssize_t n = ::read(d.fd, &c, 1);
        if (n == 1) break;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    return c;
}

// Poll and take under one hold of the record's lock: line 0 has two pollers (the pump and a
// remote line's dialogue thread), and a character both polls saw must not leave the slower
// taker waiting in tty_readch for the next one.
bool tty_take(SerialLine& d, unsigned char* c) {
    std::lock_guard g(d.lock);
    if (!tty_kbhit(d)) return false;
    *c = tty_readch(d);
    return true;
}

int tty_writech(SerialLine& d, unsigned char c) {
    return static_cast<int>(::write(d.out_fd, &c, 1));
}

// Writes the whole text, waiting a short while for room when the device is full; what still
// finds no room is dropped, and later writes do not wait until the device takes bytes again.
void tty_write(SerialLine& d, const char* buf, int len) {
    if (d.out_fd < 0) return;
    int done = 0;
    while (done < len) {
        ssize_t n = ::write(d.out_fd, buf + done, static_cast<size_t>(len - done));
        if (n > 0) {
            done += static_cast<int>(n);
            d.stalled = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !d.stalled) {
            pollfd p{d.out_fd, POLLOUT, 0};
            if (poll(&p, 1, kOutputGraceMs) > 0 && (p.revents & POLLOUT)) continue;
            d.stalled = true;
        }
        return;
    }
}

SerialLine* serial(int line) {
    if (line == 0) return &devSDC_0;
    if (line == 1) return &devSDC_1;
    return nullptr;
}

void close_serial(SerialLine& d) {
    std::lock_guard g(d.lock);
    if (d.fd >= 0 && g_restore_fd.load() == d.fd) restore_terminal();
    if (d.owns_fd && d.fd >= 0) ::close(d.fd);
    d.fd = -1;
    d.out_fd = -1;
    d.owns_fd = false;
    d.flags = 0;
    d.stalled = false;
}

std::string console_path() {
    std::lock_guard g(g_path_mutex);
    if (g_path_set) return g_path;
    const char* env = std::getenv("VMBOARD_CONSOLE");
    return env != nullptr ? std::string(env) : std::string();
}

// ---- user lines ----

CommLineFunc* user_record(int line) {
    if (line < kCommFirstUserLine || line > kCommLastUserLine) return nullptr;
    return g_pLineFunc[line - kCommFirstUserLine];
}

void free_record(CommLineFunc* rec) {
    if (rec == nullptr) return;
    comm_free(rec->user);
    comm_free(rec);
}

int socket_of(void* user) {
    std::int32_t fd = -1;
    std::memcpy(&fd, user, sizeof fd);
    return fd;
}

}  // namespace

int COMM_Initialize() {
    close_serial(devSDC_0);
    int result = 0;
    SerialLine& d = devSDC_0;
    {
        std::lock_guard g(d.lock);
        const std::string path = console_path();
        if (!path.empty()) {
            int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                d.fd = fd;
                d.out_fd = fd;
                d.owns_fd = true;
                d.nonblocking = true;
            } else {
                result = errno;
            }
        }
        if (d.fd < 0) {
            d.fd = STDIN_FILENO;
            d.out_fd = STDOUT_FILENO;
            d.owns_fd = false;
            d.nonblocking = false;
        }
        d.flags = 0;
        std::memset(&d.working, 0, sizeof d.working);
        // Raw mode only on a terminal; a pipe or a file is used as it is.
        if (isatty(d.fd) && tcgetattr(d.fd, &d.saved) == 0) {
            termios& t = d.working;
            t.c_iflag = ICRNL | IXOFF;
            t.c_oflag = OPOST | ONLCR;
            t.c_cflag = CS8 | CREAD | CLOCAL | CRTSCTS;
            t.c_lflag = 0;
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
            cfsetispeed(&t, B115200);
            cfsetospeed(&t, B115200);
            arm_restore(d.fd, d.saved);
            tcflush(d.fd, TCIFLUSH);
            tcsetattr(d.fd, TCSANOW, &t);
        }
    }
    {
        std::unique_lock g(g_lines_mutex);
        for (auto& rec : g_pLineFunc) {
            free_record(rec);
            rec = nullptr;
        }
    }
    comm_MutexInit();
    return result;
}

int COMM_Get_Char(int line, unsigned char* c) {
    if (c == nullptr) return -1;
    if (SerialLine* d = serial(line)) {
        return tty_take(*d, c) ? 1 : -1;
    }
    std::shared_lock g(g_lines_mutex);
    CommLineFunc* rec = user_record(line);
    if (rec == nullptr || rec->recvChar == nullptr) return -1;
    return rec->recvChar(c, rec->user);
}

int COMM_Get_Char_Echo(int line, unsigned char* c, int cr_flag) {
    if (c == nullptr) return -1;
    if (SerialLine* d = serial(line)) {
        if (!tty_take(*d, c)) return -1;
        tty_writech(*d, *c);
        if (*c == '\r' && cr_flag) tty_writech(*d, '\n');
        return 1;
    }
    std::shared_lock g(g_lines_mutex);
    CommLineFunc* rec = user_record(line);
    if (rec == nullptr || rec->recvChar == nullptr) return -1;
    int r = rec->recvChar(c, rec->user);
    if (r == 1 && rec->sendChar != nullptr) {
        rec->sendChar(*c, rec->user);
        if (*c == '\r' && cr_flag) return rec->sendChar('\n', rec->user);
    }
    return r;
}

int COMM_Put_Char(int line, int c) {
    if (SerialLine* d = serial(line)) {
        tty_writech(*d, static_cast<unsigned char>(c));
        return 0;
    }
    std::shared_lock g(g_lines_mutex);
    CommLineFunc* rec = user_record(line);
    if (rec == nullptr || rec->sendChar == nullptr) return kCommNoLine;
    return rec->sendChar(static_cast<unsigned char>(c), rec->user);
}

int COMM_Get_String(int line, char* buf, int len) {
    if (buf == nullptr || len <= 0) return 0;
    if (SerialLine* d = serial(line)) {
        int n = 0;
        unsigned char ch;
        while (n < len && tty_take(*d, &ch)) buf[n++] = static_cast<char>(ch);
        return n;
    }
    std::shared_lock g(g_lines_mutex);
    CommLineFunc* rec = user_record(line);
    if (rec == nullptr || rec->recvPacket == nullptr) return 0;
    return rec->recvPacket(buf, len, rec->user);
}

namespace {

int user_send_text(CommLineFunc* rec, const char* buf, int len) {
    if (rec->sendPacket != nullptr) return rec->sendPacket(buf, len, rec->user);
    if (rec->sendChar == nullptr) return 0;
    int n = 0;
    for (; n < len; ++n) {
        if (rec->sendChar(static_cast<unsigned char>(buf[n]), rec->user) < 0) break;
    }
    return n;
}

}  // namespace

int COMM_Put_String(int line, const char* buf, int len) {
    if (buf == nullptr || len <= 0) return 0;
    if (SerialLine* d = serial(line)) {
        tty_write(*d, buf, len);
        return len;
    }
    std::shared_lock g(g_lines_mutex);
    CommLineFunc* rec = user_record(line);
    if (rec == nullptr || rec->sendPacket == nullptr) return 0;
    return rec->sendPacket(buf, len, rec->user);
}

int COMM_printf(int line, const char* fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n <= 0) return 0;
    if (n > static_cast<int>(sizeof buf) - 1) n = sizeof buf - 1;
    if (SerialLine* d = serial(line)) {
        tty_write(*d, buf, n);
        return n;
    }
    std::shared_lock g(g_lines_mutex);
    CommLineFunc* rec = user_record(line);
    if (rec == nullptr) return 0;
    return user_send_text(rec, buf, n);
}

int COMM_Recv_Bytes(int line) {
    if (SerialLine* d = serial(line)) return tty_kbhit(*d) ? 1 : -1;
    std::shared_lock g(g_lines_mutex);
    CommLineFunc* rec = user_record(line);
    if (rec == nullptr || rec->checkRxBytes == nullptr) return -1;
    return rec->checkRxBytes(rec->user);
}

int COMM_Reset_Receiver(int line) {
    if (SerialLine* d = serial(line)) {
        unsigned char ch;
        while (tty_take(*d, &ch)) {
        }
        return 0;
    }
    std::shared_lock g(g_lines_mutex);
    CommLineFunc* rec = user_record(line);
    if (rec != nullptr && rec->recvChar != nullptr) {
        unsigned char c;
        while (rec->recvChar(&c, rec->user) == 1) {
        }
    }
    return 0;
}

int COMM_Get_PsuChar(unsigned char* c) {
    if (c == nullptr) return -1;
    return tty_take(devSDC_0, c) ? 1 : -1;
}

int COMM_Put_PsuChar(int c) {
    tty_writech(devSDC_0, static_cast<unsigned char>(c));
    return 0;
}

int COMM_Get_Baud_Rate(int) { return 0; }
int COMM_Set_Baud_Rate(int line, int) { return serial(line) ? 0 : kCommNoLine; }
int COMM_Get_Parity(int line) { return serial(line) ? 0 : kCommNoLine; }
int COMM_Get_Data_Bits(int line) { return serial(line) ? 0 : kCommNoLine; }
int COMM_Get_Stop_Bits(int line) { return serial(line) ? 0 : kCommNoLine; }
int COMM_Get_Flow_Control(int line) { return serial(line) ? 0 : kCommNoLine; }
void COMM_Uart_OnOff(int, int) {}

CommLineFunc* COMM_Open_Line_IF(int line, CommRecvCharFn recv_char, CommSendCharFn send_char,
                                CommRecvPacketFn recv_packet, CommSendPacketFn send_packet,
                                CommCheckRxFn check_rx, CommCloseFn close, const void* ctx,
                                std::size_t ctx_len) {
    int id = line;
    if (!comm_make_user_id(&id)) return nullptr;
    auto* rec = static_cast<CommLineFunc*>(comm_malloc(sizeof(CommLineFunc)));
    void* copy = comm_malloc(ctx_len > 0 ? ctx_len : 1);
    if (rec == nullptr || copy == nullptr) {
        comm_free(rec);
        comm_free(copy);
        return nullptr;
    }
    std::memset(copy, 0, ctx_len > 0 ? ctx_len : 1);
    if (ctx != nullptr && ctx_len > 0) std::memcpy(copy, ctx, ctx_len);
    *rec = CommLineFunc{recv_char, send_char, recv_packet, send_packet, check_rx, close, copy};
    CommLineFunc* old = nullptr;
    {
        std::unique_lock g(g_lines_mutex);
        old = g_pLineFunc[id];
        g_pLineFunc[id] = rec;
    }
    free_record(old);  // a slot registered twice: the old record is not leaked
    return rec;
}

void COMM_Close_Line_IF(int line) {
    int id = line;
    if (!comm_make_user_id(&id)) return;
    CommLineFunc* rec = nullptr;
    {
        std::unique_lock g(g_lines_mutex);
        rec = g_pLineFunc[id];
        g_pLineFunc[id] = nullptr;
    }
    if (rec == nullptr) return;
    if (rec->close != nullptr) rec->close(rec->user);
    free_record(rec);
}

int COMM_Reset_Line_IF(int line) {
    int id = line;
    if (!comm_make_user_id(&id)) return 0;
    std::unique_lock g(g_lines_mutex);
    g_pLineFunc[id] = nullptr;
    return 1;
}

int COMM_Get_Line_Free() {
    comm_MutexLock();
    int found = kCommNoFreeLine;
    {
        std::shared_lock g(g_lines_mutex);
        for (int i = 0; i < kCommUserLines; ++i) {
            if (g_pLineFunc[i] == nullptr) {
                found = i + kCommFirstUserLine;
                break;
            }
        }
    }
    comm_MutexUnlock();
    return found;
}

int comm_make_user_id(int* line) {
    if (line == nullptr) return 0;
    *line -= kCommFirstUserLine;
    return (*line >= 0 && *line < kCommUserLines) ? 1 : 0;
}

void* comm_malloc(std::size_t size) { return std::malloc(size); }
void comm_free(void* p) { std::free(p); }

void comm_MutexInit() {}  // a process-wide mutex, ready from the start
void comm_MutexLock() { smComm.lock(); }
void comm_MutexUnlock() { smComm.unlock(); }

namespace {

// Sockets whose peer took nothing within the grace time: later sends do not wait on them
// until the socket takes bytes again, so a peer that stops reading cannot slow every pass
// of the pump by the grace time per text.
std::mutex g_stalled_mutex;
std::set<int> g_stalled_sockets;

bool socket_stalled(int fd) {
    std::lock_guard g(g_stalled_mutex);
    return g_stalled_sockets.count(fd) != 0;
}

void mark_socket_stalled(int fd, bool stalled) {
    std::lock_guard g(g_stalled_mutex);
    if (stalled) g_stalled_sockets.insert(fd);
    else g_stalled_sockets.erase(fd);
}

// Sends the whole buffer on a non-blocking socket, waiting a short while for room.
int send_bounded(int fd, const char* buf, int len) {
    int done = 0;
    while (done < len) {
        int n = vm_DataSend(fd, buf + done, len - done, 0);
        if (n > 0) {
            if (done == 0) mark_socket_stalled(fd, false);
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !socket_stalled(fd)) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, kOutputGraceMs) > 0 && (p.revents & POLLOUT)) continue;
            mark_socket_stalled(fd, true);
        }
        break;
    }
    return done > 0 ? done : (len > 0 ? -1 : 0);
}

}  // namespace

int ETHER_Recv_Char(unsigned char* c, void* user) { return vm_DataRecv(socket_of(user), c, 1, 0); }

int ETHER_Send_Char(unsigned char c, void* user) {
    return vm_DataSend(socket_of(user), &c, 1, 0);
}

int ETHER_Recv_Packet(char* buf, int len, void* user) {
    return vm_DataRecv(socket_of(user), buf, len, 0);
}

int ETHER_Send_Packet(const char* buf, int len, void* user) {
    return send_bounded(socket_of(user), buf, len);
}

int ETHER_Check_Rx_Bytes(void* user) {
    // poll rather than select: a descriptor above FD_SETSIZE must not overrun an fd_set.
    pollfd p{socket_of(user), POLLIN, 0};
    return (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) ? 1 : 0;
}

void ETHER_Close(void* user) {
    const int fd = socket_of(user);
    mark_socket_stalled(fd, false);  // the number may come back for another connection
    // Input left unread (the LF of a telnet client's CR LF) would make the close a reset,
    // and the peer would lose the last text sent to it: end our side, then drop what waits.
    ::shutdown(fd, SHUT_WR);
    char sink[256];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    vm_DataCloseSocket(fd);
}

namespace line {

void set_console_device(std::string path) {
    std::lock_guard g(g_path_mutex);
    g_path = std::move(path);
    g_path_set = true;
}

void comm_shutdown() {
    for (int l = kCommFirstUserLine; l <= kCommLastUserLine; ++l) COMM_Close_Line_IF(l);
    close_serial(devSDC_0);
}

}  // namespace line

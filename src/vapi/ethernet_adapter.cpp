/*
 * Carries messages between the GTL layer and the DSP's encapsulation socket. TETH_Init opens the
 * socket, fills in the adapter's function table and starts the receive thread; TETH_Open then
 * registers a device and returns an address handle, which TETH_Write copies for each send.
 * Incoming frames go from TETH_RcvHandler to deliver_frame, which finds the device by source MAC,
 * rebuilds the message and runs the read callback on the receiving thread. Senders and receiver
 * share the socket through an atomic descriptor and the device table through a mutex.
 * TETH_Shutdown must join the thread before it closes the socket and empties the table.
 */
#include "vapi/ethernet_adapter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/bytes.h"
#include "platform/dsp_socket.h"
#include "platform/journal.h"
#include "platform/mono_clock.h"
#include "vapi/host_order_adapter.h"
#include "vapi/host_order_frame.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"
#include "vapi/ut_os.h"

using namespace vapi;

namespace {

// A node of the MAC-to-device chains. add_eth_deviceId allocates it and rem_all_devices frees it;
// closing a single device leaves it in place.
struct EthDeviceEntry {
    std::uint8_t mac[6];
    std::uint32_t device_id;
    EthDeviceEntry* next;
};

constexpr std::uint16_t kCsmeFamily = 27;
constexpr std::uint16_t kCsmeProtocol = 0x889B;
constexpr int kReceiveWaitSeconds = 3;
// TETH_Write puts this in place of the device's own MAC when build_command_buffers reports a mass
// assign.
const std::uint8_t kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Holds -1 while no socket is open. Senders and the receive thread load it without a lock, so it
// has to stay atomic.
std::atomic<int> iSockFd_g{-1};
std::atomic<bool> startedEncaps{false};
// The receive loop's run flag. It is raised before the thread is created and lowered before the
// thread is woken to stop.
std::atomic<bool> bStartedCbThread_g{false};
pthread_t* pstCbThread_g = nullptr;
std::atomic<GtlReadCallback> gtl_read_cb{nullptr};
int g_wake_pipe[2] = {-1, -1};  // lets shutdown end the receive thread's wait at once

// Filled by opens, read by the receive thread.
std::mutex g_eth_table_lock;
EthDeviceEntry* apstEthTable[kEthHashBuckets];  // guarded by g_eth_table_lock

// Hashes the last four MAC bytes into 1,024 buckets. For a MAC ending 12:34:56:78 (hex), 0x1234 ^
// 0x5678 is 0x444C, and the mask leaves 0x04C, bucket 76. The first two bytes do not count here,
// so the chain walk must still compare all six. The mask has to match kEthHashBuckets.
unsigned mac_bucket(const std::uint8_t* m) {
    return ((static_cast<unsigned>(m[2]) * 256 + m[3]) ^ (static_cast<unsigned>(m[4]) * 256 + m[5])) & 0x3FF;
}

// Reads one frame into stack buffers and passes it to deliver_frame. The receive blocks, so
// callers first peek at the socket to be sure that something is waiting.
void TETH_RcvHandler(int fd) {
    std::array<std::uint8_t, kCsmeMaxBufs * kCsmeBufSize> bufs;
    std::array<std::uint8_t, kCsmeAddrSize> addr{};
    std::uint32_t control = 0;
    iovec iov[kCsmeMaxBufs];
    // The slices lie end to end in bufs, so the received frame can be handed on below as one
    // contiguous span.
    for (unsigned i = 0; i < kCsmeMaxBufs; ++i) iov[i] = {bufs.data() + i * kCsmeBufSize, kCsmeBufSize};
    msghdr mh{};
    mh.msg_name = addr.data();
    mh.msg_namelen = kCsmeAddrSize;
    mh.msg_iov = iov;
    mh.msg_iovlen = kCsmeMaxBufs;
    // The value found in control after the receive is taken as the number of buffers in the frame.
    mh.msg_control = &control;
    mh.msg_controllen = 0;
    const ssize_t n = platform::dsp_recvmsg(fd, &mh, MSG_TRUNC);
    if (n < 1 || control < 1) return;
    // Refuse before copying: the count comes from the peer.
    if (control > kCsmeMaxBufs) return;
    // The smaller of the announced count and the whole buffers received wins: 3,016 bytes with
    // control 3 make 3016 / 1508 = 2 buffers. A frame shorter than one buffer gives 0 and is
    // dropped. As control is at most 11 here, the span stays inside bufs even if n is larger.
    const unsigned received = static_cast<unsigned>(static_cast<std::size_t>(n) / kCsmeBufSize);
    const unsigned count = control < received ? control : received;
    if (count < 1) return;
    deliver_frame(addr, count, std::span<const std::uint8_t>(bufs.data(), count * kCsmeBufSize));
}

thread_local bool t_receive_thread = false;

// Made with default attributes, the thread would run at its creator's priority, the board's
// lowest (nice 19): on a busy host the answers then come late and the feeders, real-time but
// each waiting for its frame's answer, let the DSP's playout buffer run empty.
void take_voice_priority() {
    sched_param p{};
    p.sched_priority = kReceiveThreadPriority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0) return;
    // The flag is static, so a thread started again after a shutdown does not journal the same
    // refusal twice.
    static std::once_flag once;
    std::call_once(once, [] { platform::journal("thread_sched_inherited", {{"thread", "TETH_RcvThread"}}); });
}

// Each round waits for the socket or the wake pipe, then handles at most one frame. While
// peer_gone is set the socket is left out of the wait, and the end of a round is used to try a
// reconnect instead.
void* TETH_RcvThread(void*) {
    trace(kModTransport, 1, "TETH_RcvThread: ENTRY\r\n");
    t_receive_thread = true;
    take_voice_priority();
    bool peer_gone = false;
    while (bStartedCbThread_g.load()) {
        const int fd = iSockFd_g.load();
        fd_set rd;
        // A round lasts kReceiveWaitSeconds of the board's monotonic clock (in slices when a
        // test steps it); only the wake ends it early. While the DSP side is away a round is the
        // platform's reconnect interval: the link comes back as soon as the emulator listens
        // again, even with nothing to send.
        const std::int64_t round_us = peer_gone ? static_cast<std::int64_t>(platform::kDspReconnectIntervalMs) * 1000
                                                : kReceiveWaitSeconds * 1'000'000LL;
        const std::int64_t round_end = platform::mono_now_us() + round_us;
        int ready = 0;
        // A slice that ends with nothing ready leaves ready at 0 and the loop waits again until
        // the round's time is used up. A ready descriptor or a select error ends the round early.
        for (std::int64_t slice; ready == 0 && (slice = platform::mono_wait_slice_us(round_end - platform::mono_now_us())) > 0;) {
            // select overwrites the set it is given, so the set is built anew for each slice.
            FD_ZERO(&rd);
            int top = g_wake_pipe[0];
            FD_SET(g_wake_pipe[0], &rd);
            if (!peer_gone && fd >= 0) {
                FD_SET(fd, &rd);
                if (fd > top) top = fd;
            }
            timeval tv{static_cast<time_t>(slice / 1'000'000), static_cast<suseconds_t>(slice % 1'000'000)};
            ready = select(top + 1, &rd, nullptr, nullptr, &tv);
        }
        // The wait may have ended because of the wake byte. Going back to the loop condition ends
        // the thread without touching the socket. The byte is left unread, as TETH_Shutdown closes
        // the pipe after the join.
        if (!bStartedCbThread_g.load()) continue;
        if (peer_gone) {
            // A send may have connected it again already; then this only sees it alive.
            if (fd >= 0 && platform::dsp_reconnect(fd) == 1) {
                peer_gone = false;
                UT_ErrorLog(kModTransport, "TETH_RcvThread: encapsulation socket connected again\r\n");
            }
            continue;
        }
        // Covers a round that ran out as well as a failed select; after an error the contents of
        // rd must not be tested.
        if (ready <= 0) continue;
        if (fd >= 0 && FD_ISSET(fd, &rd)) {
            // An encapsulation socket whose far end has gone stays readable at end of file:
            // stop watching it rather than spin.
            char probe;
            // MSG_PEEK leaves the data queued for TETH_RcvHandler, and MSG_DONTWAIT keeps the test
            // itself from blocking. A result of 0 means end of file, a negative one that nothing
            // can be read now.
            const ssize_t peeked = recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
            if (peeked == 0) {
                peer_gone = true;
                UT_ErrorLog(kModTransport, "TETH_RcvThread: encapsulation socket closed by the DSP side\r\n");
                continue;
            }
            // Nothing there after all (a send connected the socket anew meanwhile): a blocking
            // receive now would hold the thread past its stop.
            if (peeked < 0) continue;
            TETH_RcvHandler(fd);
        }
    }
    trace(kModTransport, 1, "TETH_RcvThread: EXIT\r\n");
    return nullptr;
}

}  // namespace

namespace vapi {

// Writes the fields at fixed offsets instead of copying the struct, so host byte order does not
// matter. Only the protocol is big-endian: 0x889B becomes 88 9B at offset 2, while family 27
// becomes 1B 00 at offset 0. decode_sock_addr must mirror any change made here.
std::array<std::uint8_t, kCsmeAddrSize> encode_sock_addr(const CsmeSockAddr& a) {
    std::array<std::uint8_t, kCsmeAddrSize> b{};
    bytes::put_le16(b, 0, a.family);
    bytes::put_be16(b, 2, a.protocol);
    bytes::put_le32(b, 4, a.interface_index);
    std::memcpy(b.data() + 8, a.dest_mac, 6);
    std::memcpy(b.data() + 14, a.src_mac, 6);
    bytes::put_le16(b, 20, a.frame_kind);
    bytes::put_le16(b, 22, a.channel_id);
    return b;
}

CsmeSockAddr decode_sock_addr(std::span<const std::uint8_t, kCsmeAddrSize> b) {
    CsmeSockAddr a{};
    a.family = bytes::get_le16(b, 0);
    a.protocol = bytes::get_be16(b, 2);
    a.interface_index = bytes::get_le32(b, 4);
    std::memcpy(a.dest_mac, b.data() + 8, 6);
    std::memcpy(a.src_mac, b.data() + 14, 6);
    a.frame_kind = bytes::get_le16(b, 20);
    a.channel_id = bytes::get_le16(b, 22);
    return a;
}

// Handles two layouts. Without kFlagList the data is a single command whose size is that of the
// message; with it, the data is a run of commands that each begin with their own length byte.
int build_command_buffers(const GtlMsg& msg, std::span<std::uint8_t> out, bool* mass_assign) {
    const std::span<const std::uint8_t> d = msg_bytes(msg);
    if (mass_assign) *mass_assign = false;
    // Room for the full eleven buffers is demanded even for a short message, so the code below can
    // take its slices without checking each one.
    if (d.empty() || out.size() < kCsmeMaxBufs * kCsmeBufSize) return -1;
    // Command bytes past the data read as 0: a length byte may claim more than is there.
    auto at = [&](std::size_t i) -> std::uint8_t { return i < d.size() ? d[i] : 0; };
    if (!(msg.flags & kFlagList)) {
        if (d.size() < kCmdHeaderSize) return -1;
        // Parameters are 16-bit words, so an odd last byte is left out of the count and not sent.
        const std::size_t n = (d.size() - kCmdHeaderSize) / 2;
        if (n > kCsmeMaxParams) return -1;
        std::span<std::uint8_t> b = out.first(kCsmeBufSize);
        std::memset(b.data(), 0, kCsmeBufSize);
        b[0] = d[0];
        // A single command carries no length byte; its size travels in the parameter count at
        // offset 6.
        b[1] = 0;
        b[2] = d[2];
        b[3] = d[3];
        b[4] = d[4];
        b[5] = d[5];
        bytes::put_le16(b, 6, static_cast<std::uint16_t>(n));
        for (std::size_t i = 0; i < n; ++i) {
            // The single form swaps the two bytes of each parameter: 12 34 in the message goes out
            // as 34 12. The list form below copies parameter bytes unchanged and swaps header
            // bytes instead.
            b[kCsmeBufHeader + 2 * i] = d[kCmdHeaderSize + 2 * i + 1];
            b[kCsmeBufHeader + 2 * i + 1] = d[kCmdHeaderSize + 2 * i];
        }
        if (mass_assign) *mass_assign = d[3] == kClassMassAssign;
        return 1;
    }
    unsigned count = 0;
    for (std::size_t off = 0; off < d.size();) {
        const std::uint8_t len = d[off];
        // After the first command, a zero length or a command that runs past the data ends the
        // list normally. This test must stay ahead of the next one: eleven commands followed by a
        // zero length byte are accepted, while a real twelfth command is refused.
        if (count > 0 && (len == 0 || off + len > d.size())) break;
        if (len < kCmdHeaderSize || count == kCsmeMaxBufs) return -1;
        const std::uint32_t rounded = round4(len);
        // The count is taken from the rounded length, so padding bytes are sent as parameters,
        // while b[1] keeps the length as the command gave it.
        const std::size_t n = (rounded - kCmdHeaderSize) / 2;
        std::span<std::uint8_t> b = out.subspan(count * kCsmeBufSize, kCsmeBufSize);
        std::memset(b.data(), 0, kCsmeBufSize);
        b[0] = at(off + 1);
        b[1] = len;
        b[2] = at(off + 3);
        b[3] = at(off + 2);
        b[4] = at(off + 4);
        b[5] = at(off + 5);
        bytes::put_le16(b, 6, static_cast<std::uint16_t>(n));
        for (std::size_t i = 0; i < 2 * n; ++i) b[kCsmeBufHeader + i] = at(off + kCmdHeaderSize + i);
        TETH_PrintCsmeMsg(b.data());
        ++count;
        off += rounded;
    }
    return static_cast<int>(count);
}

int deliver_frame(std::span<const std::uint8_t, kCsmeAddrSize> address, unsigned count,
                  std::span<const std::uint8_t> buffers) {
    // Rejects a frame before any buffer is touched; the slices taken below rely on count buffers
    // being present in full.
    if (count < 1 || count > kCsmeMaxBufs || buffers.size() < count * kCsmeBufSize) return -1;
    // Frames with a host-order address take another path entirely, ahead of the decoding and the
    // device lookup.
    if (is_host_order_address(address)) return deliver_host_order_frame(address, count, buffers);
    const CsmeSockAddr addr = decode_sock_addr(address);
    std::uint32_t device_id = 0;
    // The source MAC identifies the device, so a frame from a device that was not added through
    // TETH_Open is dropped here.
    if (eth_deviceId_lookup(addr.src_mac, &device_id) != 0) {
        UT_ErrorLog(kModTransport, "TETH_RcvHandler : Unable to lookup device MAC \r\n");
        return -1;
    }
    auto buffer = [&](unsigned i) { return buffers.subspan(i * kCsmeBufSize, kCsmeBufSize); };
    auto params_of = [&](unsigned i) -> std::size_t {
        const std::size_t n = bytes::get_le16(buffer(i), 6);
        // The count comes from the frame. Capping it at 750 keeps the parameter copy inside the
        // 1,500 bytes that follow a buffer's header.
        return n < kCsmeMaxParams ? n : kCsmeMaxParams;
    };
    const auto first = buffer(0);
    std::size_t length = 0;
    // A boot ROM reply is sized by its parameter count; other classes are sized by the length byte
    // of each buffer. The copy loop below advances by the same step formula, so both places must
    // change together.
    if (first[2] == kClassBootRom) {
        length = kCmdHeaderSize + 2 * params_of(0);
    } else {
        for (unsigned i = 0; i < count; ++i) {
            const unsigned l = buffer(i)[1];
            length += l + (l & 3);
        }
    }
    if (count > 1) length += kListEndSize;

    std::uint16_t flags;
    // Kinds 2 and 3 are delivered without kFlagValid, which makes VCORE_GTLReadCallback count them
    // as error frames and go no further.
    switch (addr.frame_kind) {
        case 1: flags = first[2] == kClassBootRom ? kFlagValid : (kFlagList | kFlagValid); break;
        case 2: flags = kFlagList; break;
        case 3: flags = 0; break;
        default:
            UT_ErrorLog(kModTransport, "Invalid Message from MSP\r\n");
            return -1;
    }
    // The parentheses zero the memory, so bytes that the copy loop does not reach, such as the
    // room for the list end, read as 0. At least one byte is allocated, so fifo is not null even
    // for length 0.
    std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[length ? length : 1]());
    if (!data) {
        UT_ErrorLog(kModTransport, "TETH_RcvHandler : Memory is Not avilable \r\n");
        return -1;
    }
    if (addr.frame_kind == 1 && flags == (kFlagList | kFlagValid)) TETH_PrintCsmeMsg(first.data());

    // Every copy stays inside the computed length, whatever the peer's counts say.
    std::size_t cursor = 0;
    for (unsigned i = 0; i < count; ++i) {
        const auto b = buffer(i);
        if (cursor + kCmdHeaderSize > length) break;
        std::uint8_t* c = data.get() + cursor;
        // The list form puts the length byte first again and swaps type and class back, undoing
        // what build_command_buffers does to a list. The other form keeps the order of the buffer.
        if (flags & kFlagList) {
            c[0] = b[1];
            c[1] = b[0];
            c[2] = b[3];
            c[3] = b[2];
        } else {
            std::memcpy(c, b.data(), 4);
        }
        c[4] = b[4];
        c[5] = b[5];
        std::size_t n = params_of(i);
        const unsigned l = b[1];
        const std::size_t step = l + (l & 3);
        // A count beyond what the length byte covers is cut to it (a boot ROM reply has none).
        if (first[2] != kClassBootRom) n = std::min(n, step > kCmdHeaderSize ? (step - kCmdHeaderSize) / 2 : 0);
        // The test at the top of the loop has already made sure that the header fits, so this
        // unsigned subtraction cannot wrap.
        const std::size_t room = (length - cursor - kCmdHeaderSize) / 2;
        if (n > room) n = room;
        std::memcpy(c + kCmdHeaderSize, b.data() + kCsmeBufHeader, 2 * n);
        // With a step of 0 the cursor would stand still and the next buffer would overwrite this
        // one, so the message ends here.
        if (step == 0) break;
        cursor += step;
    }

    GtlMsg msg{};
    msg.flags = flags;
    // The narrowing loses nothing: eleven buffers add at most 258 bytes each, 2,838 in all before
    // the list end, and a boot ROM reply has at most 1,500 parameter bytes.
    msg.length = static_cast<std::uint16_t>(length);
    msg.data_length = static_cast<std::uint32_t>(length);
    msg.channel_id = addr.channel_id;
    // The data stays owned by this function and is freed on return, so the callback must copy
    // whatever it wants to keep.
    msg.fifo = data.get();
    trace(kModTransport, 1, "TETH_RcvHandler : Rcv Messge:\r\n");
    printMessage(&msg);
    // Loaded once into a local, so that a callback cleared by another thread cannot turn null
    // between the test and the call. A message with no callback set still counts as delivered.
    if (GtlReadCallback cb = gtl_read_cb.load()) cb(device_id, &msg);
    return 0;
}

void set_read_callback_for_test(GtlReadCallback callback) { gtl_read_cb = callback; }

int teth_send_record(std::span<const std::uint8_t, kCsmeAddrSize> address, std::span<const std::uint8_t> buffers) {
    const std::size_t count = buffers.size() / kCsmeBufSize;
    // Only whole buffers are accepted: 3,016 bytes make two, while 3,000 bytes are refused.
    if (count < 1 || count > kCsmeMaxBufs || buffers.size() % kCsmeBufSize != 0) return kGtlAdapterFailed;
    std::array<std::uint8_t, kCsmeAddrSize> addr;
    // msghdr and iovec have no const pointers. The address is copied to satisfy that; the buffers,
    // which a send only reads, are cast instead.
    std::copy(address.begin(), address.end(), addr.begin());
    iovec iov[kCsmeMaxBufs];
    for (std::size_t i = 0; i < count; ++i)
        iov[i] = {const_cast<std::uint8_t*>(buffers.data()) + i * kCsmeBufSize, kCsmeBufSize};
    msghdr mh{};
    mh.msg_name = addr.data();
    mh.msg_namelen = kCsmeAddrSize;
    mh.msg_iov = iov;
    mh.msg_iovlen = count;
    // With MSG_DONTWAIT a send that would block is reported as a failure rather than holding up
    // the caller.
    return platform::dsp_sendmsg(iSockFd_g.load(), &mh, MSG_DONTWAIT) < 0 ? kGtlAdapterFailed : 0;
}

bool TETH_OnReceiveThread() { return t_receive_thread; }

// Peeks before receiving, as the receive thread does, so the blocking receive is entered only with
// data queued. It returns 1 once a frame was handled, even if deliver_frame dropped it.
int TETH_ServeReceive(int timeout_ms) {
    const int fd = iSockFd_g.load();
    if (fd < 0 || !bStartedCbThread_g.load()) return -1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return 0;
    char probe;
    const ssize_t peeked = recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    // End of file is only reported here. Reconnecting is left to TETH_RcvThread, which finds the
    // same state when its loop goes on.
    if (peeked == 0) return -1;
    if (peeked < 0) return 0;
    TETH_RcvHandler(fd);
    return 1;
}

}  // namespace vapi

// The socket, the callback and the function table are set before the thread starts, because the
// first frame may be delivered as soon as it runs. The device list and its count are not used.
int TETH_Init(GtlReadCallback callback, GtlAdapter* adapter, GtlDevRec*, unsigned) {
    trace(kModTransport, 1, "TETH_Init: ENTRY\r\n");
    if (startedEncaps.load()) {
        UT_ErrorLog(kModTransport, " TETH_Init : CSME Already Started.....\r\n");
        return kTethAlreadyStarted;
    }
    if (callback == nullptr || adapter == nullptr) {
        UT_ErrorLog(kModTransport, " TETH_Init : GTL Call back is NULL.\r\n");
        return kTethNullArgument;
    }
    const int fd = platform::dsp_socket(kCsmeFamily, SOCK_RAW, htons(kCsmeProtocol));
    if (fd < 0) {
        UT_ErrorLog(kModTransport, "TETH_Init : CSME Start failed\r\n");
        return kTethStartFailed;
    }
    iSockFd_g = fd;
    gtl_read_cb = callback;
    adapter->open = TETH_Open;
    adapter->close = TETH_Close;
    adapter->reset = TETH_Reset;
    adapter->write = TETH_Write;
    adapter->shutdown = TETH_Shutdown;
    startedEncaps = true;
    if (!bStartedCbThread_g.load()) {
        // Non-blocking ends keep the write in TETH_Shutdown from hanging. If the pipe cannot be
        // made, no thread is created, since nothing could end its wait early.
        if (g_wake_pipe[0] < 0 && pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_wake_pipe[0] = g_wake_pipe[1] = -1;
        // Raised before the thread exists: the loop tests it on entry and would otherwise end at
        // once.
        bStartedCbThread_g = true;
        pstCbThread_g = g_wake_pipe[0] >= 0 ? UT_ThreadCreate(TETH_RcvThread, nullptr, "TETH_RcvThread") : nullptr;
        if (pstCbThread_g == nullptr) {
            bStartedCbThread_g = false;
            UT_ErrorLog(kModTransport, "TETH_Init : Thread creation FAILED\r\n");
            return kTethStartFailed;
        }
    }
    trace(kModTransport, 1, "TETH_Init : CSME  Started .....\r\n");
    trace(kModTransport, 1, "TETH_Init: EXIT\r\n");
    return 0;
}

// On success the caller owns the address behind *handle until TETH_Close; on failure the address
// is freed and *handle is left untouched.
int TETH_Open(std::uint32_t device_id, void* device_info, GtlHandle* handle, std::uint8_t) {
    trace(kModTransport, 1, "TETH_Open: ENTRY\r\n");
    if (!startedEncaps.load()) {
        UT_ErrorLog(kModTransport, " TETH_Open : CSME Not Started.....\r\n");
        return kTethNotStarted;
    }
    auto* info = static_cast<const CsmeDevInfo*>(device_info);
    auto* addr = new (std::nothrow) CsmeSockAddr{};
    // One test covers a failed allocation and null arguments. Deleting addr is right in both
    // cases, as delete accepts null.
    if (addr == nullptr || info == nullptr || handle == nullptr) {
        delete addr;
        UT_ErrorLog(kModTransport, " TETH_Open : Error Allocating Memory\r\n");
        return kTethNoMemory;
    }
    if (TETH_GetInterfaceMac(info->interface_name, addr->src_mac) != 0) {
        UT_ErrorLog(kModTransport, " TETH_Open : Can not get Interface Mac\r\n");
        delete addr;
        return kTethInterfaceFailed;
    }
    addr->family = kCsmeFamily;
    addr->protocol = kCsmeProtocol;
    std::memcpy(addr->dest_mac, info->device_mac, 6);
    addr->frame_kind = kFrameKindCommand;
    const int index = platform::dsp_interface_index(info->interface_name);
    addr->interface_index = index < 0 ? 0 : static_cast<std::uint32_t>(index);
    // The MAC is added before the socket registration, so a frame that arrives right after
    // registering already finds its device id.
    if (add_eth_deviceId(info, device_id) != 0) {
        UT_ErrorLog(kModTransport, "TETH_Open : Unable to add target \r\n");
        delete addr;
        return kTethHashFailed;
    }
    // Layout of the option: device MAC at 0, interface index little-endian at 8, acknowledge byte
    // at 12, with the rest left 0. The last one is inverted: ack_required 0 is sent as 1, and a
    // nonzero value as 0.
    std::array<std::uint8_t, platform::kDspRegistrationSize> reg{};
    std::memcpy(reg.data(), info->device_mac, 6);
    bytes::put_le32(reg, 8, addr->interface_index);
    reg[12] = info->ack_required == 0 ? 1 : 0;
    if (platform::dsp_setsockopt(iSockFd_g.load(), platform::kDspOptionLevel, platform::kDspOptionRegister,
                                 reg.data(), static_cast<socklen_t>(reg.size())) != 0) {
        UT_ErrorLog(kModTransport, "TETH_Open :cannot set  CSME socket option\r\n");
        delete addr;
        return kTethInterfaceFailed;
    }
    *handle = addr;
    trace(kModTransport, 1, "TETH_Open: EXIT\r\n");
    return 0;
}

// Frees the address alone. The device stays in the MAC table and the socket stays open until
// TETH_Shutdown. A null handle is harmless.
int TETH_Close(GtlHandle handle) {
    delete static_cast<CsmeSockAddr*>(handle);
    return 0;
}

int TETH_Reset(GtlHandle) {
    trace(kModTransport, 1, "TETH_Reset: ENTRY\r\n");
    trace(kModTransport, 1, "TETH_Reset: EXIT\r\n");
    return 0;
}

int TETH_Write(GtlHandle handle, GtlMsg* msg) {
    trace(kModTransport, 1, "TETH_Write: ENTRY\r\n");
    if (msg == nullptr || msg->fifo == nullptr || handle == nullptr) {
        UT_ErrorLog(kModTransport, "TETH_Write : GTL Message is NULL \r\n");
        return kTethNullArgument;
    }
    // Works on a copy, so one message's channel id or broadcast MAC does not leak into the handle
    // that other sends use.
    CsmeSockAddr dest = *static_cast<const CsmeSockAddr*>(handle);
    dest.channel_id = msg->channel_id;
    // Per call: several threads send at once without a lock.
    std::array<std::uint8_t, kCsmeMaxBufs * kCsmeBufSize> bufs;
    bool mass = false;
    const int count = build_command_buffers(*msg, bufs, &mass);
    if (count < 1) {
        UT_ErrorLog(kModTransport, "TETH_Write : GTL Message can not be carried \r\n");
        return kTethNullArgument;
    }
    if (mass) {
        trace(kModTransport, 1, "Mass Assign Command \r\n");
        std::memcpy(dest.dest_mac, kBroadcastMac, 6);
    }
    printMessage(msg);
    trace(kModTransport, 1, "TETH_Write: Calling sendmsg\r\n");
    auto addr = encode_sock_addr(dest);
    iovec iov[kCsmeMaxBufs];
    for (int i = 0; i < count; ++i) iov[i] = {bufs.data() + i * kCsmeBufSize, kCsmeBufSize};
    msghdr mh{};
    mh.msg_name = addr.data();
    mh.msg_namelen = kCsmeAddrSize;
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<std::size_t>(count);
    if (platform::dsp_sendmsg(iSockFd_g.load(), &mh, MSG_DONTWAIT) < 0) {
        UT_ErrorLog(kModTransport, "TETH_Write: sendmsg Failed\r\n");
        return kGtlAdapterFailed;
    }
    trace(kModTransport, 1, "TETH_Write: EXIT\r\n");
    return 0;
}

// Waits for the receive thread to end, so it must not be called from a read callback running on
// that thread.
int TETH_Shutdown() {
    trace(kModTransport, 1, "TETH_Shutdown: ENTRY\r\n");
    if (!startedEncaps.load()) {
        UT_ErrorLog(kModTransport, "TETH_Shutdown : CSME Not Started.....\r\n");
        return kTethNotStarted;
    }
    // The receive thread ends before its socket closes, so it never reads a reused descriptor.
    bStartedCbThread_g = false;
    // The flag is already down when this byte wakes select, so the thread sees the stop at once
    // instead of sitting out its round.
    if (g_wake_pipe[1] >= 0) {
        const char wake = 1;
        (void)!write(g_wake_pipe[1], &wake, 1);
    }
    if (pstCbThread_g != nullptr) {
        UT_ThreadJoin(pstCbThread_g);
        UT_ThreadFree(pstCbThread_g);
        pstCbThread_g = nullptr;
    }
    // Set back to -1 through the reference, so a later TETH_Init makes a new pipe.
    for (int& fd : g_wake_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    const int fd = iSockFd_g.exchange(-1);
    startedEncaps = false;
    // The join is over by now, so the receive thread can no longer look up a device while the
    // table is emptied.
    rem_all_devices();
    gtl_read_cb = nullptr;
    // The adapter's state is already reset here, so TETH_Init can be called again even when the
    // close reports an error.
    if (platform::dsp_close(fd) != 0) {
        UT_ErrorLog(kModTransport, "TETH_Shutdown : CSME Sock close Failed\r\n");
        return kTethCloseFailed;
    }
    trace(kModTransport, 2, "TETH_Shutdown : CSME  Shutdown Successful .....\r\n");
    trace(kModTransport, 1, "TETH_Shutdown: EXIT\r\n");
    return 0;
}

int TETH_GetInterfaceMac(const char* name, std::uint8_t* mac) {
    if (name == nullptr || mac == nullptr) return -1;
    return platform::dsp_interface_mac(name, mac) == 0 ? 0 : -1;
}

// Adding is idempotent: a MAC that is already present keeps the device id it was first given, and
// the call still returns 0.
int add_eth_deviceId(const CsmeDevInfo* info, std::uint32_t device_id) {
    trace(kModTransport, 1, "add_eth_deviceId: ENTRY\n");
    if (info == nullptr) return kTethNullArgument;
    std::lock_guard<std::mutex> hold(g_eth_table_lock);
    // slot points at the link rather than the node. When the walk ends it is the null link at the
    // chain's end, or the bucket itself if empty, and the new entry is stored there without a
    // special case.
    EthDeviceEntry** slot = &apstEthTable[mac_bucket(info->device_mac)];
    for (; *slot != nullptr; slot = &(*slot)->next) {
        if (std::memcmp((*slot)->mac, info->device_mac, 6) == 0) {
            trace(kModTransport, 1, "add_eth_deviceId: EXIT\n");
            return 0;
        }
    }
    auto* e = new (std::nothrow) EthDeviceEntry{};
    if (e == nullptr) return kTethNoMemory;
    std::memcpy(e->mac, info->device_mac, 6);
    e->device_id = device_id;
    *slot = e;
    trace(kModTransport, 1, "add_eth_deviceId: EXIT\n");
    return 0;
}

// device_id may be null to test only whether the MAC is known; for an unknown MAC it is left
// unchanged.
int eth_deviceId_lookup(const std::uint8_t* mac, std::uint32_t* device_id) {
    trace(kModTransport, 1, "eth_deviceId_lookup: ENTRY\n");
    int rc = kTethUnknownMac;
    {
        std::lock_guard<std::mutex> hold(g_eth_table_lock);
        for (EthDeviceEntry* e = apstEthTable[mac_bucket(mac)]; e != nullptr; e = e->next) {
            if (std::memcmp(e->mac, mac, 6) == 0) {
                if (device_id) *device_id = e->device_id;
                rc = 0;
                break;
            }
        }
    }
    trace(kModTransport, 1, "eth_deviceId_lookup: EXIT\n");
    return rc;
}

void rem_all_devices() {
    std::lock_guard<std::mutex> hold(g_eth_table_lock);
    // The reference lets the loop pop each chain from its head and leave the bucket null, so the
    // table can be filled again.
    for (auto& bucket : apstEthTable) {
        while (bucket != nullptr) {
            EthDeviceEntry* next = bucket->next;
            delete bucket;
            bucket = next;
        }
    }
}

// Needs at least 6 readable bytes. The function code is little-endian at offset 4: bytes 5C 80
// print as 805c.
void TETH_PrintCsmeMsg(const std::uint8_t* b) {
    if (b == nullptr || aucSeverity_g[kModTransport] > 1) return;
    trace(kModTransport, 1, "Index:%x Length:%x\r\n", b[0], b[1]);
    trace(kModTransport, 1, "cmdclass:%x cmdtype:%x\r\n", b[2], b[3]);
    trace(kModTransport, 1, "fcode:%x\r\n", bytes::get_le16(std::span<const std::uint8_t>(b, 6), 4));
}

void print_devinfo(const CsmeDevInfo* info) {
    if (info == nullptr) {
        trace(kModTransport, 2, "Device Info is NULL\r\n");
        return;
    }
    trace(kModTransport, 2, "Device Info: \r\n");
    trace(kModTransport, 2, "Device MAC: ");
    for (const std::uint8_t b : info->device_mac) trace(kModTransport, 2, "%x:", b);
    trace(kModTransport, 2, "is Ack required: %x\r\n", info->ack_required);
}

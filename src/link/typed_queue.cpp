/*
 * Keeps a table of fixed message queues, opened per queue and mode, and packs, sends, receives and
 * unpacks the framed messages that pass through them. ptMsgQInitialize has to run before a queue
 * can be opened, and a queue must be opened for receiving before a send to it is accepted. On the
 * way out, a send wrapper lays the parameters into a local buffer, send_built adds the header, and
 * ptMsgQSendPrio turns the handle into a queue id. On the way in, ptMsgQReceive fills the caller's
 * buffer, and the readers or getters check the declared lengths before touching a block. The slot
 * table and its flags are shared state guarded by one mutex; the packing and unpacking code holds
 * no state.
 */
#include "link/typed_queue.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "link/message_queue.h"
#include "link/packet_codec.h"
#include "platform/bytes.h"

namespace cslink {
namespace {

struct QueueInfo {
    const char* name;
    // Goes into the queue attributes, which ptMsgQOpen passes only when no other mode of the queue
    // is open; later opens leave it unused.
    std::int32_t depth;
};
// Indexed by queue number, so the order of the entries must follow the queue constants.
constexpr QueueInfo kQueues[kMsgQCount] = {
    {"/msg/appmain", 80}, {"/msg/appsub1", 40}, {"/msg/appsub2", 40}, {"/msg/appsub3", 40},
    {"/msg/prottx", 60},  {"/msg/protrx", 20},  {"/msg/prottmr", 20},
};

// One queue in one mode. The handle is fixed by ptMsgQInitialize and stays the same across opens;
// id is what mq_open returned, or -1 while closed.
struct Slot {
    int handle;
    int id;
};
// Static storage starts with every id at 0, not -1, so until ptMsgQInitialize has run the slots
// would look open. That is why open, close, send and receive test g_blMsgQInited first.
Slot g_astrMsgQMngInfo[kMsgQCount][kMsgQModes];
bool g_ablRcvMsgQOpened[kMsgQCount];
// Guards the slot table, the receive flags and the init flag. It is not recursive, so a helper
// called with it held must not lock it again.
std::mutex g_tMsgQSema;
bool g_blMsgQInited = false;

// Undoes the packing of a handle: 262146 is (4 << 16) | 2, giving queue 4 here and mode 2 below.
// Both results can exceed the table, so callers check the range before indexing.
constexpr int handle_queue(int handle) { return (handle >> 16) & 0x7FFF; }
constexpr int handle_mode(int handle) { return handle & 0xFFFF; }

int refuse() {
    errno = EINVAL;
    return -1;
}

// Reads the slots without locking; callers hold g_tMsgQSema.
bool any_mode_open(int queue) {
    for (int m = 0; m < kMsgQModes; ++m) {
        if (g_astrMsgQMngInfo[queue][m].id != -1) return true;
    }
    return false;
}

std::uint32_t get_host32_at(MsgView b, std::size_t at) { return bytes::get_host32(b, at); }

// The parameter bytes a message declares, checked against the bytes given: -1 when the
// header is missing or the declared length runs past them.
long declared_end(MsgView msg) {
    if (msg.size() < kMsgQHeaderSize) return -1;
    std::size_t end = kMsgQHeaderSize + bytes::get_be16(msg, 2);
    if (end > msg.size()) return -1;
    return static_cast<long>(end);
}

// Locates the two blocks of a type-3 layout; false when a length runs past `end`.
bool locate_type3(MsgView msg, std::size_t end, std::size_t* off1, std::uint16_t* len1,
                  std::size_t* off2, std::uint16_t* len2) {
    if (end < 16) return false;
    std::uint16_t l1 = get_host16(msg, 10);
    // The first block and the 4 bytes of padding and length after it must fit before the second
    // length may be read, because its position depends on l1.
    if (12u + l1 + 4u > end) return false;
    std::uint16_t l2 = get_host16(msg, 14u + l1);
    if (16u + l1 + l2 > end) return false;
    *off1 = 12;
    *len1 = l1;
    *off2 = 16u + l1;
    *len2 = l2;
    return true;
}

bool copy_block(MsgView msg, std::size_t off, std::uint16_t len, MsgBuf buf) {
    // A null buffer is a success with nothing copied, so a caller can ask for the length alone;
    // the size check applies only when there is something to copy.
    if (buf.data() == nullptr || len == 0) return true;
    if (len > buf.size()) return false;
    std::memcpy(buf.data(), msg.data() + off, len);
    return true;
}

// An empty block yields a view with a null pointer, not one pointing into the message.
MsgView view_or_empty(MsgView msg, std::size_t off, std::size_t len) {
    return len == 0 ? MsgView{} : msg.subspan(off, len);
}

int send_built(int handle, std::array<std::uint8_t, kMsgQMaxMsgSize>& buf, std::uint8_t sender,
               std::uint8_t code, std::size_t param_len) {
    // Must precede the cast to 16 bits below: a length of 65,540 would otherwise be cut to 4 and
    // pass the header check.
    if (param_len > kMsgQMaxParamLen) return -1;
    if (ptMsgQWriteHeaderAll(buf, sender, code, static_cast<std::uint16_t>(param_len)) != 0) return -1;
    return ptMsgQSendPrio(handle, buf, kMsgQDefaultPrio);
}

}  // namespace

void put_host16(MsgBuf b, std::size_t at, std::uint16_t v) {
    if constexpr (std::endian::native == std::endian::little) bytes::put_le16(b, at, v);
    else bytes::put_be16(b, at, v);
}
std::uint16_t get_host16(MsgView b, std::size_t at) {
    if constexpr (std::endian::native == std::endian::little) return bytes::get_le16(b, at);
    else return bytes::get_be16(b, at);
}

// ---- lifecycle and access ----

int ptMsgQInitialize() {
    std::lock_guard lock(g_tMsgQSema);
    if (g_blMsgQInited) return 0;
    for (int q = 0; q < kMsgQCount; ++q) {
        // Slot handles are numbered here once per initialization. Queue 0 in mode 0 gets handle 0,
        // so 0 is a valid handle and only negative values are rejected.
        for (int m = 0; m < kMsgQModes; ++m) g_astrMsgQMngInfo[q][m] = {(q << 16) | m, -1};
        g_ablRcvMsgQOpened[q] = false;
    }
    g_blMsgQInited = true;
    return 0;
}

// Closes every open slot but unlinks no queue name; that happens only in ptMsgQClose. Calling it
// again, or before initialization, does nothing and returns 0.
int ptMsgQTerminate() {
    std::lock_guard lock(g_tMsgQSema);
    if (!g_blMsgQInited) return 0;
    g_blMsgQInited = false;
    for (auto& queue : g_astrMsgQMngInfo) {
        for (auto& slot : queue) {
            if (slot.id != -1) {
                mq_close(slot.id);
                slot.id = -1;
            }
        }
    }
    return 0;
}

int ptMsgQOpen(int queue, int mode, int flag) {
    if (queue < 0 || queue >= kMsgQCount || mode < 0 || mode >= kMsgQModes) return refuse();
    std::lock_guard lock(g_tMsgQSema);
    if (!g_blMsgQInited) return refuse();
    Slot& slot = g_astrMsgQMngInfo[queue][mode];
    const bool receive_mode = mode == kMsgQModeRecv || mode == kMsgQModeRecvNoWait;
    // Opening a send mode twice gives the same handle and keeps no count, so one ptMsgQClose ends
    // it for everyone using it. A second open of the same receive mode is refused.
    if (slot.id != -1) return receive_mode ? refuse() : slot.handle;
    // Has to be worked out before slot.id is set, or this slot itself would count as open.
    const bool first = !any_mode_open(queue);
    MqAttr attr{0, kQueues[queue].depth, static_cast<std::int32_t>(kMsgQMaxMsgSize), 0};
    // Flags as the board hands them on; the emulation ignores them.
    int oflag = 0;
    switch (mode) {
        case kMsgQModeRecv: oflag = flag ? 02 : 0; break;
        case kMsgQModeRecvNoWait: oflag = (flag ? 02 : 0) | kMqOpenNonBlock; break;
        case kMsgQModeSend: oflag = 01; break;
        default: oflag = 01 | kMqOpenNonBlock; break;
    }
    // Octal, like the mode argument below. Added together with the attributes, only when no mode
    // of the queue is open yet.
    if (first) oflag |= 0100;
    int id = mq_open(kQueues[queue].name, oflag, 0600, first ? &attr : nullptr);
    // refuse() sets errno to EINVAL, replacing whatever mq_open left there. The slot and the
    // receive flag are still untouched at this point.
    if (id == -1) return refuse();
    slot.id = id;
    if (receive_mode) g_ablRcvMsgQOpened[queue] = true;
    return slot.handle;
}

// Its own refusals return -1 without setting errno, unlike those of open, send and receive. If
// mq_close fails, the slot stays open and its result is passed on.
int ptMsgQClose(int handle) {
    if (handle < 0) return -1;
    int queue = handle_queue(handle), mode = handle_mode(handle);
    if (queue >= kMsgQCount || mode >= kMsgQModes) return -1;
    std::lock_guard lock(g_tMsgQSema);
    if (!g_blMsgQInited) return -1;
    Slot& slot = g_astrMsgQMngInfo[queue][mode];
    if (slot.id == -1) return -1;
    int rc = mq_close(slot.id);
    if (rc == 0) {
        // Must come before any_mode_open, which would otherwise still see this slot as open and
        // keep the name from being unlinked after the last close.
        slot.id = -1;
        if (!any_mode_open(queue)) mq_unlink(kQueues[queue].name);
        if (mode == kMsgQModeRecv || mode == kMsgQModeRecvNoWait) g_ablRcvMsgQOpened[queue] = false;
    }
    return rc;
}

int ptMsgQCheckRcvMsgQOpened(int queue) {
    if (queue < 0 || queue >= kMsgQCount) return 0;
    std::lock_guard lock(g_tMsgQSema);
    return g_ablRcvMsgQOpened[queue] ? 1 : 0;
}

// Works in three stages: check the arguments, look up the id under the lock, then check the
// message and send it with the lock released.
int ptMsgQSendPrio(int handle, MsgView msg, unsigned prio) {
    if (handle < 0 || msg.data() == nullptr || prio > 32) return refuse();
    int queue = handle_queue(handle), mode = handle_mode(handle);
    if (queue >= kMsgQCount || mode >= kMsgQModes) return refuse();
    int id;
    {
        std::lock_guard lock(g_tMsgQSema);
        // The flag belongs to the queue, not the mode: a handle opened for sending is refused
        // until a receive mode of the same queue has been opened.
        if (!g_blMsgQInited || !g_ablRcvMsgQOpened[queue]) return refuse();
        id = g_astrMsgQMngInfo[queue][mode].id;
    }
    // The length comes from the message's own header: it must lie within the bytes given.
    long end = declared_end(msg);
    if (end < 0 || static_cast<std::size_t>(end) > kMsgQMaxMsgSize) return refuse();
    // Sends the declared bytes, not the whole span. A 1,024-byte buffer whose header says 12 goes
    // out as 16 bytes, which lets send_built pass its full array.
    return mq_send(id, msg.data(), static_cast<std::size_t>(end), prio);
}

int ptMsgQSend(int handle, MsgView msg) { return ptMsgQSendPrio(handle, msg, kMsgQDefaultPrio); }

// Mirrors ptMsgQSendPrio, but needs no receive flag. The buffer must hold at least a header; the
// message itself is not checked here, which is left to the readers and getters.
int ptMsgQReceivePrio(int handle, MsgBuf buf, unsigned* prio) {
    if (handle < 0 || buf.data() == nullptr || buf.size() < kMsgQHeaderSize) return refuse();
    int queue = handle_queue(handle), mode = handle_mode(handle);
    if (queue >= kMsgQCount || mode >= kMsgQModes) return refuse();
    int id;
    {
        std::lock_guard lock(g_tMsgQSema);
        if (!g_blMsgQInited) return refuse();
        id = g_astrMsgQMngInfo[queue][mode].id;
    }
    return static_cast<int>(mq_receive(id, buf.data(), buf.size(), prio));
}

int ptMsgQReceive(int handle, MsgBuf buf) { return ptMsgQReceivePrio(handle, buf, nullptr); }

// ---- header ----

int ptMsgQWriteHeaderSenderID(MsgBuf msg, std::uint8_t sender) {
    if (msg.size() < kMsgQHeaderSize || sender > 6) return -1;
    msg[0] = sender;
    return 0;
}
int ptMsgQWriteHeaderMessage(MsgBuf msg, std::uint8_t code) {
    if (msg.size() < kMsgQHeaderSize) return -1;
    msg[1] = code;
    return 0;
}
int ptMsgQWriteHeaderParamLen(MsgBuf msg, std::uint16_t length) {
    // The addition is done in size_t, so a length near 65,535 cannot wrap past the check. The
    // largest accepted length is 1,020.
    if (msg.size() < kMsgQHeaderSize || length + kMsgQHeaderSize > kMsgQMaxMsgSize) return -1;
    bytes::put_be16(msg, 2, length);
    return 0;
}
int ptMsgQWriteHeaderAll(MsgBuf msg, std::uint8_t sender, std::uint8_t code, std::uint16_t length) {
    if (msg.size() < kMsgQHeaderSize || sender > 6 || length + kMsgQHeaderSize > kMsgQMaxMsgSize) {
        return -1;
    }
    msg[0] = sender;
    msg[1] = code;
    bytes::put_be16(msg, 2, length);
    return 0;
}
int ptMsgQGetHeaderLength() { return static_cast<int>(kMsgQHeaderSize); }

int ptMsgQReadHeaderSenderID(MsgView msg, std::uint8_t* sender) {
    if (msg.size() < kMsgQHeaderSize || sender == nullptr) return -1;
    *sender = msg[0];
    return 0;
}
int ptMsgQReadHeaderMessage(MsgView msg, std::uint8_t* code) {
    if (msg.size() < kMsgQHeaderSize || code == nullptr) return -1;
    *code = msg[1];
    return 0;
}
int ptMsgQReadHeaderParamLen(MsgView msg, std::uint16_t* length) {
    if (msg.size() < kMsgQHeaderSize || length == nullptr) return -1;
    *length = bytes::get_be16(msg, 2);
    return 0;
}
// Reports success differently from the single-field readers: 4, the header size, when read and 0
// when the message is too short. Any out pointer may be null.
int ptMsgQReadHeaderAll(MsgView msg, std::uint8_t* sender, std::uint8_t* code, std::uint16_t* length) {
    if (msg.size() < kMsgQHeaderSize) return 0;
    if (sender) *sender = msg[0];
    if (code) *code = msg[1];
    if (length) *length = bytes::get_be16(msg, 2);
    return static_cast<int>(kMsgQHeaderSize);
}

// ---- parameter writers ----

int ptMsgQWriteParamPart(MsgBuf msg, std::size_t offset, MsgView data) {
    if (msg.data() == nullptr || data.data() == nullptr || offset < kMsgQHeaderSize) return 0;
    if (offset + data.size() > msg.size()) return 0;
    std::memcpy(msg.data() + offset, data.data(), data.size());
    return static_cast<int>(offset + data.size());
}

int ptMsgQWriteParamType0(MsgBuf msg, MsgView data) {
    if (msg.data() == nullptr || 4 + data.size() > msg.size()) return 0;
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes;
    // the other writers skip the copy for the same reason.
    if (!data.empty()) std::memcpy(msg.data() + 4, data.data(), data.size());
    return static_cast<int>(4 + data.size());
}

int ptMsgQWriteParamType1(MsgBuf msg, std::uint32_t sub, MsgView data) {
    if (msg.data() == nullptr || 8 + data.size() > msg.size()) return 0;
    bytes::put_host32(msg, 4, sub);
    if (!data.empty()) std::memcpy(msg.data() + 8, data.data(), data.size());
    return static_cast<int>(8 + data.size());
}

int ptMsgQWriteParamType2(MsgBuf msg, std::uint32_t sub, std::uint32_t p1, std::uint32_t p2) {
    if (msg.data() == nullptr || msg.size() < 16) return 0;
    bytes::put_host32(msg, 4, sub);
    bytes::put_host32(msg, 8, p1);
    bytes::put_host32(msg, 12, p2);
    return 16;
}

// Blocks above 0xFFFF are refused because their lengths are stored in 16 bits. The fields of the
// second block move with l1: for l1 = 10 the zero goes to 22, the length to 24 and the data to 26.
int ptMsgQWriteParamType3(MsgBuf msg, std::uint32_t sub, MsgView data1, MsgView data2) {
    if (msg.data() == nullptr || data1.size() > 0xFFFF || data2.size() > 0xFFFF) return 0;
    if (16 + data1.size() + data2.size() > msg.size()) return 0;
    const std::size_t l1 = data1.size(), l2 = data2.size();
    bytes::put_host32(msg, 4, sub);
    put_host16(msg, 8, 0);
    put_host16(msg, 10, static_cast<std::uint16_t>(l1));
    if (l1) std::memcpy(msg.data() + 12, data1.data(), l1);
    put_host16(msg, 12 + l1, 0);
    put_host16(msg, 14 + l1, static_cast<std::uint16_t>(l2));
    if (l2) std::memcpy(msg.data() + 16 + l1, data2.data(), l2);
    // Counts the parameter bytes without the header: blocks of 10 and 20 bytes return 42, while
    // the data ends at offset 46. Types 0 to 2 return the end offset instead.
    return static_cast<int>(12 + l1 + l2);
}

int ptMsgQWriteParamType4(MsgBuf msg, std::uint32_t sub, std::uint32_t value, MsgView data) {
    if (msg.data() == nullptr || data.size() > 0xFFFF || 16 + data.size() > msg.size()) return 0;
    bytes::put_host32(msg, 4, sub);
    bytes::put_host32(msg, 8, value);
    put_host16(msg, 12, 0);
    put_host16(msg, 14, static_cast<std::uint16_t>(data.size()));
    if (!data.empty()) std::memcpy(msg.data() + 16, data.data(), data.size());
    return static_cast<int>(12 + data.size());
}

// ---- parameter readers and getters ----

int ptMsgQReadParamSubMsg(MsgView msg, std::uint32_t* sub) {
    long end = declared_end(msg);
    if (end < 8) return -1;
    if (sub) *sub = get_host32_at(msg, 4);
    return 0;
}

int ptMsgQReadParamType0(MsgView msg, MsgBuf buf, std::uint16_t* length) {
    long end = declared_end(msg);
    if (end < 0) return -1;
    // Fits 16 bits: `end` is 4 plus a 16-bit length, so this gives back the declared length
    // itself.
    auto len = static_cast<std::uint16_t>(end - 4);
    if (!copy_block(msg, 4, len, buf)) return -1;
    if (length) *length = len;
    return 0;
}

// The block has no length field of its own; its size is what the declared length leaves after the
// sub-message. The out values are set only once the copy has succeeded.
int ptMsgQReadParamType1(MsgView msg, std::uint32_t* sub, MsgBuf buf, std::uint16_t* length) {
    long end = declared_end(msg);
    if (end < 8) return -1;
    auto len = static_cast<std::uint16_t>(end - 8);
    if (!copy_block(msg, 8, len, buf)) return -1;
    if (sub) *sub = get_host32_at(msg, 4);
    if (length) *length = len;
    return 0;
}

int ptMsgQReadParamType2(MsgView msg, std::uint32_t* sub, std::uint32_t* p1, std::uint32_t* p2) {
    long end = declared_end(msg);
    if (end < 16) return -1;
    if (sub) *sub = get_host32_at(msg, 4);
    if (p1) *p1 = get_host32_at(msg, 8);
    if (p2) *p2 = get_host32_at(msg, 12);
    return 0;
}

int ptMsgQGetParamType2(MsgView msg, std::uint32_t* sub, std::uint32_t* p1, std::uint32_t* p2) {
    return ptMsgQReadParamType2(msg, sub, p1, p2);
}

int ptMsgQReadParamType3(MsgView msg, std::uint32_t* sub, MsgBuf buf1, std::uint16_t* len1,
                         MsgBuf buf2, std::uint16_t* len2) {
    long end = declared_end(msg);
    std::size_t o1, o2;
    std::uint16_t l1, l2;
    // The sign test must come first, because -1 cast to size_t would become a huge end that passes
    // every length check.
    if (end < 0 || !locate_type3(msg, static_cast<std::size_t>(end), &o1, &l1, &o2, &l2)) return -1;
    // The blocks are copied in turn, so when buf2 is too small buf1 may already be filled although
    // the result is -1. sub and the lengths are then left unchanged.
    if (!copy_block(msg, o1, l1, buf1) || !copy_block(msg, o2, l2, buf2)) return -1;
    if (sub) *sub = get_host32_at(msg, 4);
    if (len1) *len1 = l1;
    if (len2) *len2 = l2;
    return 0;
}

int ptMsgQReadParamType4(MsgView msg, std::uint32_t* sub, std::uint32_t* value, MsgBuf buf,
                         std::uint16_t* length) {
    long end = declared_end(msg);
    if (end < 16) return -1;
    std::uint16_t len = get_host16(msg, 14);
    // The block length is checked against the declared end, not the span size, so a block cannot
    // reach into bytes behind the message.
    if (16u + len > static_cast<std::size_t>(end)) return -1;
    if (!copy_block(msg, 16, len, buf)) return -1;
    if (sub) *sub = get_host32_at(msg, 4);
    if (value) *value = get_host32_at(msg, 8);
    if (length) *length = len;
    return 0;
}

// The view points into msg and copies nothing, so it is usable only while those bytes stay alive
// and unchanged. The same goes for the other getters that return views.
int ptMsgQGetParamType0(MsgView msg, MsgView* data) {
    long end = declared_end(msg);
    if (end < 0) return -1;
    if (data) *data = view_or_empty(msg, 4, static_cast<std::size_t>(end) - 4);
    return 0;
}

int ptMsgQGetParamType1(MsgView msg, std::uint32_t* sub, MsgView* data) {
    long end = declared_end(msg);
    if (end < 8) return -1;
    if (sub) *sub = get_host32_at(msg, 4);
    if (data) *data = view_or_empty(msg, 8, static_cast<std::size_t>(end) - 8);
    return 0;
}

int ptMsgQGetParamType3(MsgView msg, std::uint32_t* sub, MsgView* data1, MsgView* data2) {
    long end = declared_end(msg);
    std::size_t o1, o2;
    std::uint16_t l1, l2;
    if (end < 0 || !locate_type3(msg, static_cast<std::size_t>(end), &o1, &l1, &o2, &l2)) return -1;
    if (sub) *sub = get_host32_at(msg, 4);
    if (data1) *data1 = view_or_empty(msg, o1, l1);
    if (data2) *data2 = view_or_empty(msg, o2, l2);
    return 0;
}

int ptMsgQGetParamType4(MsgView msg, std::uint32_t* sub, std::uint32_t* value, MsgView* data) {
    long end = declared_end(msg);
    if (end < 16) return -1;
    std::uint16_t len = get_host16(msg, 14);
    if (16u + len > static_cast<std::size_t>(end)) return -1;
    if (sub) *sub = get_host32_at(msg, 4);
    if (value) *value = get_host32_at(msg, 8);
    if (data) *data = view_or_empty(msg, 16, len);
    return 0;
}

// ---- send wrappers ----

int ptMsgQSendType0Msg(int handle, std::uint8_t sender, std::uint8_t code, MsgView data) {
    std::array<std::uint8_t, kMsgQMaxMsgSize> buf{};
    // Checked before writing, so the writer's result can be ignored: whatever passes also fits the
    // 1,024-byte buffer. The other wrappers with data do the same.
    if (data.size() > kMsgQMaxParamLen) return -1;
    ptMsgQWriteParamType0(buf, data);
    return send_built(handle, buf, sender, code, data.size());
}

int ptMsgQSendType1Msg(int handle, std::uint8_t sender, std::uint8_t code, std::uint32_t sub,
                       MsgView data) {
    std::array<std::uint8_t, kMsgQMaxMsgSize> buf{};
    // The sub-message takes 4 of the 1,020 parameter bytes, leaving at most 1,016 for data.
    if (data.size() + 4 > kMsgQMaxParamLen) return -1;
    ptMsgQWriteParamType1(buf, sub, data);
    return send_built(handle, buf, sender, code, data.size() + 4);
}

int ptMsgQSendType2Msg(int handle, std::uint8_t sender, std::uint8_t code, std::uint32_t sub,
                       std::uint32_t p1, std::uint32_t p2) {
    std::array<std::uint8_t, kMsgQMaxMsgSize> buf{};
    ptMsgQWriteParamType2(buf, sub, p1, p2);
    return send_built(handle, buf, sender, code, 12);
}

int ptMsgQSendType3Msg(int handle, std::uint8_t sender, std::uint8_t code, std::uint32_t sub,
                       MsgView data1, MsgView data2) {
    std::array<std::uint8_t, kMsgQMaxMsgSize> buf{};
    // The 12 covers the sub-message and two pairs of zero and length, 4 bytes each. Together the
    // two blocks can hold at most 1,008 bytes.
    const std::size_t param_len = data1.size() + data2.size() + 12;
    if (param_len > kMsgQMaxParamLen) return -1;
    ptMsgQWriteParamType3(buf, sub, data1, data2);
    return send_built(handle, buf, sender, code, param_len);
}

int ptMsgQSendType4Msg(int handle, std::uint8_t sender, std::uint8_t code, std::uint32_t sub,
                       std::uint32_t value, MsgView data) {
    std::array<std::uint8_t, kMsgQMaxMsgSize> buf{};
    if (data.size() + 12 > kMsgQMaxParamLen) return -1;
    ptMsgQWriteParamType4(buf, sub, value, data);
    return send_built(handle, buf, sender, code, data.size() + 12);
}

// The address block counts against the type 3 limit, so data can be at most 1,008 -
// kPtAddrInfoSize bytes. The local array is copied into the message before this returns.
int ptMsgQSendMPPPEvtMC(int handle, std::uint8_t sender, MsgView data) {
    std::array<std::uint8_t, kPtAddrInfoSize> addr{};
    ptPktCmnMakeAddrInfo(addr, kLinkMulticastGroup, kLinkMulticastPort);
    return ptMsgQSendType3Msg(handle, sender, MPPPEvt, 3, addr, data);
}

}  // namespace cslink

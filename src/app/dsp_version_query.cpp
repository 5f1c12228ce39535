// The synchronous DSP query and the firmware version texts.
#include "app/dsp_version_query.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/app_state.h"
#include "platform/bytes.h"
#include "platform/mono_clock.h"
#include "sys/logger.h"
#include "vapi/event_path.h"
#include "vapi/gtl_message.h"
#include "vapi/transport.h"
#include "vapi/ut_os.h"

namespace {

constexpr int kWaitSliceMs = 10;
constexpr std::uint16_t kMsgFlags = vapi::kFlagList | vapi::kFlagValid;

// What the query awaits and what came back; the reader runs on the receive thread.
struct Query {
    // The reader on the receive thread and the querying thread share this record. The reader also
    // posts sem while holding the lock, so once the querying thread has taken the lock and set sem
    // to null, no post can be under way and the semaphore may be destroyed.
    std::mutex lock;
    bool awaiting = false;          // under lock
    bool answered = false;          // under lock
    std::uint8_t cmd_class = 0;     // under lock
    std::uint16_t function_code = 0;
    std::uint8_t index = 0;
    sem_t* sem = nullptr;
    std::vector<std::uint8_t> answer;  // the answer's command bytes
    // Skips 0 when it wraps, because an answer carrying index 0 is accepted for any query and so
    // could not tell one query from another.
    std::uint8_t next_index = 0;       // the query's own command index, 1..255
};
Query& query() {
    static Query q;
    return q;
}

}  // namespace

std::uint32_t RTC_RetrieveMS() { return static_cast<std::uint32_t>(platform::mono_now_us() / 1000); }

// Unsigned subtraction gives the right span across the wrap: since 0xFFFFFFF0 and a reading of
// 0x00000010 give 32. Spans of 2^32 ms (about 49.7 days) or more come out too short.
std::uint32_t RTC_GetInterval(std::uint32_t since_ms) { return RTC_RetrieveMS() - since_ms; }

// The time is tested after a wait, not before it, so even an ms of 0 or below, which is taken as
// 0, tries one slice first.
int vapi_semWaitMS(sem_t* sem, int ms) {
    if (sem == nullptr) return -1;
    const std::uint32_t start = RTC_RetrieveMS();
    const auto limit = static_cast<std::uint32_t>(std::max(ms, 0));
    // In slices, so the board's clock (which tests step) decides when the time is up.
    for (;;) {
        if (UT_SemWait(sem, kWaitSliceMs) == 0) return 0;
        // The last try without waiting catches a post that arrived between the end of the slice
        // and the clock test.
        if (RTC_GetInterval(start) >= limit) return UT_SemWait(sem, 0) == 0 ? 0 : -1;
    }
}

// Runs for messages on their way to the library. The first match clears awaiting, so a second copy
// of the same answer returns 0 and goes on to the library's routing.
int vp_gtlReadCB(std::uint32_t, GtlMsg* msg) {
    if (msg == nullptr) return 0;
    const auto b = vapi::msg_bytes(*msg);
    Query& q = query();
    std::lock_guard<std::mutex> hold(q.lock);
    // The size test comes before any byte is read: it guarantees the length byte, the index byte
    // and the two-byte status word that the code below and vapi_getRespondedPara rely on.
    if (!q.awaiting || b.size() < vapi::kCmdStatusOffset + 2 || !(msg->flags & vapi::kFlagList)) return 0;
    // Its own index, or 0, which a DSP may answer any command with.
    if (msg->channel_id != vapi::kSupervisoryChannel || vapi::msg_type(*msg) != vapi::kTypeResponse ||
        vapi::msg_class(*msg) != q.cmd_class || vapi::msg_function_code(*msg) != q.function_code ||
        (b[1] != q.index && b[1] != 0))
        return 0;
    // Only what the answer's length byte covers is its command.
    const std::size_t length = std::min<std::size_t>({b[0], b.size(), app::kQueryAnswerMax});
    // With a length byte of 12 in a 16-byte message, 12 bytes are kept and the padding or list end
    // behind them is dropped. The bytes are copied because the message belongs to the caller.
    q.answer.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(length));
    q.answered = true;
    q.awaiting = false;
    UT_SemPost(q.sem);
    return 1;
}

// Arms the shared query, installs the reader, writes the command and waits, then undoes these
// steps in an order that leaves the reader no dead semaphore. The index, class and function code
// stored here are what vp_gtlReadCB matches an answer against.
int vapi_sendPassThruData(std::uint32_t device_id, std::uint8_t cmd_class, std::uint8_t type,
                          std::uint16_t function_code, std::span<const std::uint16_t> words) {
    const std::size_t length = vapi::kCmdHeaderSize + 2 + 2 * words.size();
    // The length has to fit the command's single length byte.
    if (length > 0xFF || GTL_OnReceiveThread()) return -1;
    Query& q = query();
    sem_t* sem = UT_SemInit(0);
    if (sem == nullptr) return -1;
    // The command as the library would send it alone: list form, ended by 4 zero bytes.
    const std::uint32_t carried = vapi::round4(static_cast<std::uint32_t>(length)) + vapi::kListEndSize;
    // Zero-filled, so the reserved word at bytes 6 and 7, the padding and the list end need no
    // writing of their own. A command of 14 bytes is rounded up to 16 and carries 20 with the list
    // end.
    std::vector<std::uint8_t> fifo(carried, 0);
    std::uint8_t index = 0;
    {
        std::lock_guard<std::mutex> hold(q.lock);
        q.next_index = static_cast<std::uint8_t>(q.next_index == 0xFF ? 1 : q.next_index + 1);
        index = q.next_index;
        // Armed before the write, since the answer may arrive before GTL_Write returns; an early
        // post stays counted in the semaphore until the wait takes it.
        q.awaiting = true;
        q.answered = false;
        q.cmd_class = cmd_class;
        q.function_code = function_code;
        q.index = index;
        q.sem = sem;
        q.answer.clear();
    }
    fifo[0] = static_cast<std::uint8_t>(length);
    fifo[1] = index;
    fifo[2] = type;
    fifo[3] = cmd_class;
    bytes::put_le16(fifo, 4, function_code);
    for (std::size_t i = 0; i < words.size(); ++i) bytes::put_le16(fifo, 8 + 2 * i, words[i]);
    GtlMsg msg{};
    msg.flags = kMsgFlags;
    msg.length = static_cast<std::uint16_t>(carried);
    msg.channel_id = vapi::kSupervisoryChannel;
    msg.data_length = carried;
    msg.fifo = fifo.data();

    VCORE_SetRawReader(vp_gtlReadCB);
    const std::uint32_t start = RTC_RetrieveMS();
    int rc = GTL_Write(device_id, &msg);
    // The wait's result is not needed: the answered flag, read under the lock below, decides. An
    // answer landing just after the time ran out therefore still counts.
    if (rc == 0) vapi_semWaitMS(sem, app::kQueryTimeoutMs);
    const std::uint32_t took = RTC_GetInterval(start);
    VCORE_SetRawReader(nullptr);
    bool answered = false;
    {
        std::lock_guard<std::mutex> hold(q.lock);
        answered = q.answered;
        q.awaiting = false;
        q.sem = nullptr;
    }
    UT_SemDestroy(sem);
    // A failed write is reported with its own status, ahead of the no-answer case, which would
    // hide it behind -1.
    if (rc != 0) return rc;
    if (!answered) {
        mt_printf("\n\r#### WARNING : DSP does not respond to command(0x%04x, idx=%02x) for %d ms !!! ####\n\r",
                  function_code, index, static_cast<int>(took));
        return -1;
    }
    if (took > app::kQueryLongTermMs)
        mt_printf("\n\r#### WARNING : DSP responded to command(0x%04x) with long term %d ms !!! ####\n\r", function_code,
                  static_cast<int>(took));
    return 0;
}

// Reads what the last query left. Each new query clears the answer when it is armed, so after one
// that timed out this returns 0 rather than older bytes.
std::size_t vapi_getRespondedPara(std::uint8_t* out, std::size_t room) {
    if (out == nullptr) return 0;
    Query& q = query();
    std::lock_guard<std::mutex> hold(q.lock);
    if (q.answer.size() <= vapi::kCmdStatusOffset) return 0;
    const std::size_t n = std::min(room, q.answer.size() - vapi::kCmdStatusOffset);
    std::copy_n(q.answer.begin() + vapi::kCmdStatusOffset, n, out);
    return n;
}

std::size_t vapi_btVersionDelimiter(const std::uint8_t* text, std::size_t length) {
    if (text == nullptr) return 0;
    const auto* end = std::find(text, text + length, app::kVersionDelimiter);
    return static_cast<std::size_t>(end - text);
}

int va_veryfySpuCodeVersion(const std::uint8_t* text, std::size_t length) {
    // A length of 32 is refused because the text and its terminator must fit the 32-byte buffers;
    // 31 is the longest taken.
    if (text == nullptr || length == 0 || length >= app::kVersionText) return 0;
    return std::all_of(text, text + length, [](std::uint8_t c) { return c >= 0x20 && c <= 0x7E; }) ? 1 : 0;
}

int vapi_getSpuCodeVersion(std::uint32_t device_id) {
    if (vapi_sendPassThruData(device_id, vapi::kClassDevice, vapi::kTypeCommand, app::kFirmwareVersionQuery, {}) != 0)
        return -1;
    std::uint8_t para[app::kQueryAnswerMax] = {};
    const std::size_t n = vapi_getRespondedPara(para, sizeof para);
    // Without a status word, or with one that is not zero, the three stored texts keep their
    // former contents.
    if (n < 2 || bytes::get_le16(para, 0) != 0) return -1;
    // Taken after the query, so readers of the texts are not held up while the DSP is awaited.
    std::lock_guard hold(g_dsp_codes_lock);
    char* texts[] = {g_ascSPUCode, g_ascMSPCode, g_ascT38Code};
    // Starts behind the status word. For the bytes 00 00 41 31 00 42 00 43 00, n is 9 and the
    // fields start at 2, 5 and 7, giving "A1", "B" and "C".
    std::size_t at = 2;
    int filled = 0;
    for (char* t : texts) {
        std::memset(t, 0, app::kVersionText);
        // After a last field without a delimiter, at lies one past n; the test keeps the
        // subtraction from wrapping, and the remaining fields count as empty.
        const std::size_t left = n > at ? n - at : 0;
        const std::size_t len = vapi_btVersionDelimiter(para + at, left);
        // The DSP's bytes become a text the console shows: only a plain version is taken.
        if (va_veryfySpuCodeVersion(para + at, len)) {
            std::memcpy(t, para + at, len);
            ++filled;
        }
        at += len + 1;
    }
    return filled == 3 ? 0 : -1;
}

/*
 * Takes the messages that GTL hands up and sorts them into responses, speech and events.
 * VCORE_GTLReadCallback filters each message under the shared delivery lock, lets an optional raw
 * reader take it, and routes it by class and type. VCORE_ProcessEvent finds the channel, diverts
 * speech, fax triggers and link status, and decodes the rest into a stack record for the
 * application's callback. VCORE_HandleFrame is a separate step that joins speech segments in an
 * assembly its caller keeps between calls.
 */
#include "vapi/event_path.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "sys/logger.h"
#include "vapi/app_hooks.h"
#include "vapi/defaults.h"
#include "vapi/request_engine.h"
#include "vapi/speech_requests.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"
#include "vapi/ut_os.h"
#include "vapi/vapi.h"

using namespace vapi;

namespace {

constexpr std::size_t kFrameSegmentHeader = 12;   // a frame's first segment: command header + 4
constexpr std::size_t kFrameContinuation = 8;     // later segments: command header + reserved word
constexpr std::size_t kFrameHeader = 8;           // the speech frame's own header
// A byte offset in the message: 6 bytes into the 8-byte speech header, which itself begins at
// offset 12.
constexpr std::size_t kFrameLengthWord = 18;      // its payload length, in the first segment

// One record on the stack serves all events; the event code tells the callback which member is
// filled in. The callback gets its address, so it must copy what it needs before returning.
union EventRecord {
    DeviceValueEvent device_value;
    ToneDetectEvent tone;
    ConnWordEvent word;
    ConnValueEvent value;
    ConnEvent conn;
    Code8020Event c8020;
    CallerIdEvent caller_id;
    RemoteDetectEvent remote;
    DeviceChannelEvent device_channel;
    UndefinedEvent undefined;
};

// Reads past the end of the data give 0, so short messages decode without a separate length check.
std::uint8_t msg_byte(const GtlMsg& m, std::size_t offset) {
    const auto b = msg_bytes(m);
    return offset < b.size() ? b[offset] : 0;
}

// Takes the byte offsets of the low and the high word. The cast before the shift matters: a 16-bit
// value would be promoted to signed int, and a high word of 0x8000 or more would overflow it.
std::uint32_t pair_low_first(const GtlMsg& m, std::size_t low, std::size_t high) {
    return msg_word(m, low) + (static_cast<std::uint32_t>(msg_word(m, high)) << 16);
}


// The automatic T.38 switch-over: the reason it fires for, or 0.
std::uint16_t t38_trigger(const ChannelRecord* ch, const GtlMsg& m, std::uint16_t fc) {
    // The type test comes first because parameters is cast to VoipDefaults below, and that is
    // assumed for VoIP channels only.
    if (ch->type != kChannelTypeVoip || ch->parameters == nullptr) return 0;
    const auto* voip = static_cast<const VoipDefaults*>(ch->parameters);
    if (voip->t38_auto_switch == 0) return 0;
    const std::uint16_t mask = voip->t38_switch_events;
    const std::uint16_t w8 = msg_word(m, 8);
    if (fc == 0x800D) {
        if (mask == 0) return 0;
        if (w8 == 0x20 && (mask & eLOCAL_CNG)) {
            trace(kModCore, 1, " VCORE_ProcessEvent: Got eLOCAL_CNG Flags event\r\n");
            return eLOCAL_CNG;
        }
        if (w8 == 0x22 && (mask & eLOCAL_V21)) {
            trace(kModCore, 1, " VCORE_ProcessEvent: Got eLOCAL_V21 Flags event\r\n");
            return eLOCAL_V21;
        }
        if (w8 == 0x10 && (mask & eLOCAL_ANS)) {
            trace(kModCore, 1, " VCORE_ProcessEvent: Got eLOCAL_ANS EVENT\r\n");
            return eLOCAL_ANS;
        }
        return 0;
    }
    if (fc == 0x805C) {
        // Only the first remote flag of the mask is watched.
        if (mask & eREM_CNG) {
            // A mismatch ends the search here. With both eREM_CNG and eREM_ANS in the mask, a
            // value of 0x2003 returns 0, though it would match the second flag alone.
            if (w8 != 0x2403) return 0;
            trace(kModCore, 1, " VCORE_ProcessEvent: GOT eREM_CNG event\r\n");
            return eREM_CNG;
        }
        if (mask & eREM_ANS) {
            if (w8 != 0x2003) return 0;
            trace(kModCore, 1, " VCORE_ProcessEvent: GOT eREM_ANS event\r\n");
            return eREM_ANS;
        }
        if (mask & eREM_UDPTL) {
            if (w8 != 0x0005) return 0;
            trace(kModCore, 1, " VCORE_ProcessEvent:GOT eREM_UDPTL event\r\n");
            return eREM_UDPTL;
        }
    }
    return 0;
}

// A stray end-of-generation event would complete whatever request is in front; it reaches
// the front request only when that request waits for it.
void end_of_generation(ChannelRecord* ch, std::uint32_t device_id, GtlMsg* msg) {
    VapiRequest* front = front_request(ch);
    if (front == nullptr || front->awaited_event != kEndOfGeneration) return;
    if (claim_awaited_event(ch, msg)) VCORE_ProcessResponse(device_id, msg);
}

// Fallback for events without a record of their own: copies the header fields and as many
// parameter words as fit. The byte offsets are those of the list form that deliver_frame builds,
// with the index at 1, the type at 2 and the class at 3.
int decode_undefined(const ChannelRecord* ch, const GtlMsg& m, EventRecord* r) {
    UndefinedEvent& e = r->undefined;
    e.level = ch->dsp_channel == kSupervisoryChannel ? 1 : 0;
    e.id = ch->connection_id;
    e.index = msg_byte(m, 1);
    e.cmd_class = msg_byte(m, 3);
    e.type = msg_byte(m, 2);
    e.function_code = msg_word(m, 4);
    // Clamped: the count comes from the peer's message length.
    const std::size_t length = std::min<std::size_t>(m.length, m.data_length);
    const std::size_t count = length > kCmdHeaderSize ? (length - kCmdHeaderSize) / 2 : 0;
    e.count = static_cast<std::uint16_t>(std::min<std::size_t>(count, kMaxEventParams));
    for (unsigned i = 0; i < e.count; ++i) e.params[i] = msg_word(m, kCmdHeaderSize + 2 * i);
    return eVAPI_UNDEFINED_EVENT;
}

}  // namespace

namespace vapi {

// The most specific callback wins: the channel's, then the device's, then the global one. The
// result may still be null, so callers must test it.
VapiEventCallback callback_for(const ChannelRecord* ch) {
    if (ch->event_callback != nullptr) return reinterpret_cast<VapiEventCallback>(ch->event_callback);
    if (ch->device != nullptr && ch->device->event_callback != nullptr)
        return reinterpret_cast<VapiEventCallback>(ch->device->event_callback);
    return pfnEventCallback_g;
}

}  // namespace vapi

namespace {
std::atomic<VcoreRawReader> g_raw_reader{nullptr};
}  // namespace

// Passing null removes the reader. A reader sees a message before the normal routing, and a
// nonzero return from it ends the processing there.
void VCORE_SetRawReader(VcoreRawReader reader) { g_raw_reader = reader; }

// Returns 0 on every path, including dropped messages, so the caller cannot tell from the result
// whether a message was used.
int VCORE_GTLReadCallback(std::uint32_t device_id, GtlMsg* msg) {
    if (aucSeverity_g[kModCore] <= 1)
        trace(kModCore, 1, "Enetred VCORE_GTLReadCallback DevId = %u pstMsg = 0x%x\r\n", device_id, 0u);
    if (msg == nullptr || msg->fifo == nullptr || msg->data_length == 0) {
        UT_ErrorLog(kModCore, "Exit VCORE_GTLReadCallback pstMsg is NULL\r\n");
        return 0;
    }
    VCORE_DumpGTLMsg(msg, 0);
    if (!(msg->flags & kFlagValid)) {
        UT_ErrorLog(kModCore, "Invalid Message from GTL -> msg_id = 0x%X\r\n", msg->flags);
        stat_add(&VapiStatistics::error_frames, 1);
        trace(kModCore, 1, "Exit VCORE_GTLReadCallback\r\n");
        return 0;
    }
    // Taken once per thread: a callback waiting on the receive thread delivers messages itself.
    static thread_local int depth = 0;
    // Made without locking, so that only the outermost call on a thread takes the lock. Locking a
    // shared_mutex again on a thread that already holds it is undefined and could hang behind a
    // waiting writer.
    std::shared_lock<std::shared_mutex> delivering(delivery_lock(), std::defer_lock);
    if (depth == 0) delivering.lock();
    // Counts the nesting through its destructor, so each early return below restores the depth. It
    // is declared after the lock and therefore undone before the lock is released.
    struct Depth {
        int& d;
        explicit Depth(int& v) : d(v) { ++d; }
        ~Depth() { --d; }
    } nested(depth);
    // A device being closed takes nothing more: its channels are going away under the message.
    DeviceRecord* dev = DMGR_GetDevice(device_id);
    // The state is read atomically because another thread may mark the device as closing
    // meanwhile.
    if (dev == nullptr || std::atomic_ref<std::uint8_t>(dev->state).load() == kDeviceClosing) return 0;
    if (msg_word(*msg, 2) == kMemoryAlarmWord) {
        mt_printf("\r\n Error *(((U16*)pstMsg->fifo)+1) == 0xC175 \r\n");
        mm_fcdMemFull();
        return 0;
    }
    // Counts messages that passed the checks above, including those the raw reader then keeps for
    // itself.
    stat_add(&VapiStatistics::received, 1);
    if (const VcoreRawReader reader = g_raw_reader.load(); reader != nullptr && reader(device_id, msg) != 0) {
        trace(kModCore, 1, "Exit VCORE_GTLReadCallback\r\n");
        return 0;
    }
    const std::uint8_t cls = msg_class(*msg);
    const std::uint8_t type = msg_type(*msg);
    // Boot ROM and supervisor messages are responses whatever their type says, so the class is
    // tested first. A type that is neither event nor report also goes to the response side.
    if (cls == kClassBootRom || cls == kClassSupervisor) VCORE_ProcessResponse(device_id, msg);
    else if (type == kTypeEvent || type == kTypeReport) VCORE_ProcessEvent(device_id, msg);
    else VCORE_ProcessResponse(device_id, msg);
    trace(kModCore, 1, "Exit VCORE_GTLReadCallback\r\n");
    return 0;
}

void VCORE_ProcessEvent(std::uint32_t device_id, GtlMsg* msg) {
    trace(kModCore, 1, "VCORE_ProcessEvent Entry Dev = %u\r\n", device_id);
    const GtlMsg& m = *msg;
    const std::uint16_t fc = msg_function_code(m);
    ChannelRecord* ch;
    bool device_level = false;
    // With function code 0 the channel is named in the message body at offset 12 instead of in
    // channel_id. The value kDeviceItself means the whole device, which is looked up through its
    // supervisory channel.
    if (fc == 0) {
        const std::uint16_t number = msg_word(m, 12);
        device_level = number == kDeviceItself;
        ch = DMGR_GetChannel(device_id, device_level ? kSupervisoryChannel : number);
    } else {
        ch = DMGR_GetChannel(device_id, m.channel_id);
    }
    if (ch == nullptr) return;
    // Speech goes to the application as received: no record, no callback lookup. A recording
    // of the library's own in front of the channel takes it instead.
    if ((fc == kSpeechData || fc == kSpeechDataEnd) && recording_in_front(ch)) {
        VCORE_ProcessResponse(device_id, msg);
        return;
    }
    if (fc == kSpeechData || fc == kSpeechDataEnd) {
        mm_fcdRxHandle(ch->connection_id, msg);
        return;
    }
    // The switch-over replaces the event: once a trigger matches, the application's callback does
    // not get the tone or remote detection itself.
    if (const std::uint16_t reason = t38_trigger(ch, m, fc); reason != 0) {
        VCORE_SendProcessFaxEvent(ch, reason);
        return;
    }
    if (fc == kLinkStatus) {
        check_link_status(msg_word(m, 8) != 0 ? 1 : 0);
        return;  // ends at the hook: the application's link state has no event code
    }
    EventRecord rec;
    // Clears the whole union, so parts that the chosen member does not set reach the callback as
    // 0.
    std::memset(&rec, 0, sizeof rec);
    const std::uint32_t conn = ch->connection_id;
    const std::uint16_t w8 = msg_word(m, 8);
    int code;
    switch (fc) {
        case 0x9305:
            rec.device_value = {device_id, pair_low_first(m, 8, 10)};
            code = eVAPI_DEVICE_VALUE_EVENT;
            break;
        case 0x800D:
            rec.tone = {conn, w8, msg_word(m, 14), pair_low_first(m, 10, 12)};
            code = eVAPI_TONE_DETECT_EVENT;
            break;
        case 0x8010:
            rec.word = {conn, w8};
            code = eVAPI_CODE_8010_EVENT;
            break;
        case 0x800F:
            rec.value = {conn, w8};
            code = eVAPI_CODE_800F_EVENT;
            break;
        case 0x8027:
            rec.value = {conn, pair_low_first(m, 8, 10)};
            code = eVAPI_CODE_8027_EVENT;
            break;
        case 0x801F:
            rec.conn = {conn};
            code = eVAPI_CODE_801F_EVENT;
            break;
        case 0x8020:
            // The word pairs here are stored high word first, hence the reversed offsets: 0x0001
            // at 8 and 0x86A0 at 10 give 0x000186A0, or 100,000.
            rec.c8020 = {conn, pair_low_first(m, 10, 8), msg_word(m, 12), pair_low_first(m, 18, 16), msg_word(m, 14)};
            code = eVAPI_CODE_8020_EVENT;
            break;
        case kEndOfGeneration:
            // May complete the waiting request first; the application still receives its own event
            // afterwards.
            end_of_generation(ch, device_id, msg);
            rec.word = {conn, msg_word(m, 8)};
            code = eVAPI_TONE_GEN_END_EVENT;
            break;
        case 0x8017:
            // Just these six values have event codes of their own. Others, such as 0x41, are
            // passed on as undefined events with their parameters.
            if (w8 == 0x40 || w8 == 0x44 || w8 == 0x45) {
                rec.word = {conn, w8};
                code = eVAPI_8017_LOW_EVENT;
            } else if (w8 == 0x46 || w8 == 0x47 || w8 == 0x48) {
                rec.word = {conn, w8};
                code = eVAPI_8017_HIGH_EVENT;
            } else {
                code = decode_undefined(ch, m, &rec);
            }
            break;
        case 0x80AD:
            trace(kModCore, 1, "Caller Id Detection Event (CNDRXMSG)\r\n");
            // The last field points into the message itself, or is null when the data ends at or
            // before offset 10. It is valid only while the callback runs.
            rec.caller_id = {conn, w8, msg_byte(m, 11), m.data_length > 10 ? m.fifo + 10 : nullptr};
            code = eVAPI_CALLER_ID_EVENT;
            break;
        case 0x805C:
            trace(kModCore, 1, "Remote Detection Event (REMDET)\r\n");
            rec.remote = {conn, msg_byte(m, 9), msg_byte(m, 8), msg_word(m, 10)};
            code = eVAPI_REMOTE_DETECT_EVENT;
            break;
        case 0x0000:
            rec.device_channel = {static_cast<std::uint8_t>(device_level ? 1 : 0),
                                  device_level ? device_id : msg_word(m, 12),
                                  w8,
                                  msg_byte(m, 10),
                                  msg_word(m, 14),
                                  pair_low_first(m, 24, 26)};
            code = eVAPI_DEVICE_CHANNEL_EVENT;
            break;
        default:
            code = decode_undefined(ch, m, &rec);
            break;
    }
    // Without a callback at any of the three levels, the decoded event is dropped silently.
    if (VapiEventCallback cb = callback_for(ch)) {
        trace(kModCore, 1, "VCORE_ProcessEvent Calling event CB Code = %u\r\n", static_cast<unsigned>(code));
        cb(code, &rec);
    }
    trace(kModCore, 1, "VCORE_ProcessEvent Exit\r\n");
}

// Called once per segment with the same assembly. It returns -1 when more segments must follow, 0
// when the frame is complete, and a status code when the segment was not taken. first_segment must
// be nonzero before the first call.
int VCORE_HandleFrame(const GtlMsg* msg, SpeechFrameAssembly* a) {
    trace(kModCore, 1, "VCORE_HandleFrame: Entry\r\n");
    if (msg == nullptr || a == nullptr) return kStatusInvalidParam;
    const GtlMsg& m = *msg;
    // The first byte is the command's own length; limiting it to data_length keeps the copy below
    // inside the message.
    const std::size_t length = std::min<std::size_t>(msg_byte(m, 0), m.data_length);
    trace(kModCore, 1, "fifo size = %d Frame len = %d frame bufflen = %d pstMsg->fifo[0] = %d\r\n",
          static_cast<int>(m.length), static_cast<int>(a->filled), msg_word(m, kFrameLengthWord), msg_byte(m, 0));
    // The buffer is sized once, from the first segment: a payload length of 160 gives 168 bytes
    // with the frame header. It comes from malloc and is not released here, so the assembly's
    // owner must free it.
    if (a->buffer == nullptr) {
        const std::uint32_t size = msg_word(m, kFrameLengthWord) + static_cast<std::uint32_t>(kFrameHeader);
        a->buffer = static_cast<std::uint8_t*>(std::malloc(size));
        if (a->buffer == nullptr) {
            UT_ErrorLog(kModCore, "VCORE_HandleFrame: No Memeory available\r\n");
            return kStatusNoMemory;
        }
        a->capacity = size;
    }
    const std::size_t from = a->first_segment ? kFrameSegmentHeader : kFrameContinuation;
    // A segment with nothing after its header adds no bytes, and the test keeps the unsigned
    // subtraction from wrapping.
    const std::size_t n = length > from ? length - from : 0;
    // Refuse before copying: the segment's length byte comes from the DSP.
    if (a->filled > a->capacity || n > a->capacity - a->filled) {
        UT_ErrorLog(kModCore, "VCORE_HandleFrame: segment of %u bytes overruns the frame\r\n", static_cast<unsigned>(n));
        return kStatusInvalidParam;
    }
    if (n > 0) std::memcpy(a->buffer + a->filled, m.fifo + from, n);
    a->filled += static_cast<std::uint32_t>(n);
    const std::uint16_t fc = msg_function_code(m);
    if (fc == kSpeechData) {
        a->first_segment = 0;
        trace(kModCore, 1, "VCORE_HandleFrame: Exit\r\n");
        return -1;
    }
    // Ready for the next frame's longer first header. The buffer and the filled count are left as
    // they are for the caller to take over and reset.
    if (fc == kSpeechDataEnd) a->first_segment = 1;
    return 0;
}

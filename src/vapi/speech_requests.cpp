/*
 * Records speech from a connection, plays a buffer to it, and converts a buffer by sending frames
 * to the DSP while collecting the frames it returns. An entry point checks its arguments, fills a
 * RecPlayParams and gives the request to the engine, which then steps the matching VCORE handler
 * once at launch and once per message; the phase in the parameters says what the next message
 * should be. Stopping sends nothing by itself: it raises a counter on the channel under play_sem,
 * and the handler sends the stop command when it next runs. A handler's 0 means that it waits for
 * another message, unless the operation has just ended with status 0.
 */
#include "vapi/speech_requests.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/bytes.h"
#include "vapi/command_builders.h"
#include "vapi/connection_requests.h"
#include "vapi/defaults.h"
#include "vapi/entry_checks.h"
#include "vapi/event_path.h"
#include "vapi/request_engine.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"
#include "vapi/ut_os.h"
#include "vapi/ut_timer.h"

using namespace vapi;

namespace {

constexpr int kStatusNoRecording = -68032;
constexpr int kStatusNoPlay = -68033;
constexpr std::uint16_t kFcChannelMode = 0x9400;
constexpr std::uint16_t kFcFlowControl = 0x9404;
constexpr std::uint8_t kModeStop = 0;
constexpr std::uint8_t kModeRecord = 1;
constexpr std::uint8_t kModePlay = 2;
constexpr std::size_t kShortestSegment = 16;  // a length byte up to this carries no speech
constexpr std::size_t kLengthWord = 6;        // of a frame's header

// What the duration timer knows: the channel and the request it was started for.
struct DurationArg {
    ChannelRecord* channel;
    std::uint64_t token;
    bool recording;
};
// Tokens start at 1, so the zero left by calloc in a conversion's parameters matches no timer.
std::atomic<std::uint64_t> g_next_token{1};

// Recording goes through all five in this order, though it skips kSendStop when a stop was
// requested. Playing starts at kAwaitMode and does not use kSendStop, because it can send its stop
// straight away. A conversion also starts at kAwaitMode and reaches the last two only when its
// output is full.
enum Phase : std::uint8_t { kAwaitFlow, kAwaitMode, kActive, kSendStop, kStopping };

// One block serves all three operations. It comes from calloc and goes back through free(), so no
// constructor or destructor runs: members must be valid when all their bytes are zero, and
// whatever they own has to be released in release_params.
struct RecPlayParams {
    std::uint8_t media_host;
    // The coding of the side the speech comes from: the channel's when recording, the buffer's
    // when playing. coding_b is that of the side it goes to.
    std::uint8_t coding_a;
    std::uint8_t play_source;
    std::uint8_t record_source;
    UT_Timer* timer;
    std::uint32_t duration;
    std::uint8_t coding_b;
    std::uint8_t* buffer;
    std::uint32_t buffer_length;
    SpeechFrameHandler frame_handler;
    DurationArg* timer_arg;
    std::uint64_t token;
    // Set for playing and conversion, which work on a private copy; a recording writes into the
    // caller's memory, which must not be freed here.
    bool owns_buffer;
    Phase phase;
    // Playing: the cursor over the buffer.
    std::size_t frame_left;
    std::size_t buffer_left;
    // Also tells which acknowledgement is due: 1 once a SYNCEOF has closed the frame, 0 while a
    // SYNCDAT is outstanding.
    std::uint8_t first_segment;
    const std::uint8_t* position;  // null between frames
    // Recording and conversion: the frame being joined and the space left in the buffer
    // (the conversion's output).
    std::uint8_t* output;
    std::uint32_t output_length;
    SpeechFrameAssembly assembly;
    bool assembling;
    std::uint32_t space_left;
};

// The timer goes before its argument, since the expiry function reads that argument. Both pointers
// are cleared because this runs twice for a normal request: when the operation ends and again when
// its parameters are released.
void delete_timer(RecPlayParams* p) {
    if (p->timer != nullptr) UT_DeleteTimer(p->timer);
    p->timer = nullptr;
    std::free(p->timer_arg);
    p->timer_arg = nullptr;
}

// The engine calls this when it releases the request. The assembly buffer is still set here if the
// operation ended in the middle of a frame.
void release_params(void* v) {
    auto* p = static_cast<RecPlayParams*>(v);
    if (p == nullptr) return;
    delete_timer(p);
    if (p->owns_buffer) std::free(p->buffer);
    std::free(p->assembly.buffer);
    std::free(p);
}

bool is_speech_request(const VapiRequest* r) {
    return r != nullptr && (r->handler == VCORE_StartRecording || r->handler == VCORE_StartPlaying);
}

// The duration's end counts as a stop of the request it was started for, if that request is
// still in front; the request notices it at its next step, as it does the caller's stop. The
// timer only takes the list and play locks, so ending a request may delete it at any time.
void duration_expired(void* arg) {
    const auto* a = static_cast<const DurationArg*>(arg);
    ChannelRecord* ch = a->channel;
    // The list lock is held while the front request's parameters are read. Comparing tokens rather
    // than addresses matters because a later request could be allocated at the same address.
    UT_SemWait(ch->list_sem, kUtWaitForever);
    auto* front = ch->requests ? reinterpret_cast<VapiRequest*>(UT_GetFrontNode(ch->requests)) : nullptr;
    const bool ours = is_speech_request(front) && static_cast<RecPlayParams*>(front->parameters) != nullptr &&
                      static_cast<RecPlayParams*>(front->parameters)->token == a->token;
    UT_SemPost(ch->list_sem);
    if (!ours) return;
    UT_SemWait(ch->play_sem, kUtWaitForever);
    // The bound is the same as in stop_operation, so an expiry after the caller's own stop does
    // not count a second stop, which would cut short the next queued operation.
    if (a->recording && ch->recordings_stopped < ch->recordings_started) ++ch->recordings_stopped;
    if (!a->recording && ch->plays_stopped < ch->plays_started) ++ch->plays_stopped;
    UT_SemPost(ch->play_sem);
}

// A duration of 0 means no limit: the timer exists but is not started. The handlers call this only
// once the DSP has confirmed the mode, so time spent in the queue does not count.
void start_timer(ChannelRecord* ch, RecPlayParams* p, bool recording) {
    if (p->timer == nullptr || p->duration == 0) return;
    p->timer_arg = static_cast<DurationArg*>(std::malloc(sizeof(DurationArg)));
    if (p->timer_arg == nullptr) return;
    *p->timer_arg = {ch, p->token, recording};
    UT_StartTimer(p->timer, p->duration, duration_expired, p->timer_arg);
}

void set_activity(ChannelRecord* ch, std::uint8_t activity) {
    UT_SemWait(ch->play_sem, kUtWaitForever);
    ch->activity = activity;
    UT_SemPost(ch->play_sem);
}

// A stop is pending (the caller's or the duration's) while this operation is active.
bool stop_pending(ChannelRecord* ch, bool recording) {
    UT_SemWait(ch->play_sem, kUtWaitForever);
    const bool pending = recording ? ch->recordings_stopped > 0 : ch->plays_stopped > 0;
    const bool active = ch->activity == (recording ? kActivityRecording : kActivityPlaying);
    UT_SemPost(ch->play_sem);
    return pending && active;
}

// Bytes 4 to 11 of the record stay zero. The same record goes with the stop as with the start;
// only the mode differs.
int send_mode(ChannelRecord* ch, const RecPlayParams* p, std::uint8_t mode) {
    std::uint8_t rec[13] = {};
    rec[0] = p->media_host;
    rec[1] = p->coding_a;
    rec[2] = p->play_source;
    rec[3] = p->record_source;
    rec[12] = p->coding_b;
    return VCORE_SetChnlMode(ch, mode, rec);
}

int check(const ChannelRecord* ch, const GtlMsg* msg, std::uint8_t type, std::uint16_t fc) {
    return VCORE_CheckStatus(msg, ch->dsp_channel, kClassChannel, type, fc);
}

// An empty message gives 0, which the callers' comparison with kShortestSegment treats as a
// segment without speech.
std::uint8_t first_byte(const GtlMsg& m) { return m.fifo != nullptr && m.data_length > 0 ? m.fifo[0] : 0; }

// A message without data does not count as speech even if its function code matches, so stopping()
// then judges it as the answer to the mode command.
bool speech_code(const GtlMsg* msg) {
    const std::uint16_t fc = msg_function_code(*msg);
    return msg->fifo != nullptr && msg->data_length > 0 && (fc == kSpeechData || fc == kSpeechDataEnd);
}

// Every ending: the timer goes, and the start and its stop (if any) are paired off.
int end_operation(ChannelRecord* ch, VapiRequest* req, int status, bool recording) {
    auto* p = static_cast<RecPlayParams*>(req->parameters);
    if (p != nullptr) delete_timer(p);
    std::free(req->response_data);
    req->response_data = nullptr;
    req->response_length = 0;
    trace(kModCore, 2, recording ? "VCORE_StartRecording: Completing Req (State = %d) Status = %d Conn %d\n"
                                 : "VCORE_StartPlaying: Completing Req (State = %d) Status = %d Conn %d\n",
          req->state, status, static_cast<int>(ch->connection_id));
    UT_SemWait(ch->play_sem, kUtWaitForever);
    std::uint32_t& started = recording ? ch->recordings_started : ch->plays_started;
    std::uint32_t& stopped = recording ? ch->recordings_stopped : ch->plays_stopped;
    // One start and at most one stop are taken off. With two recordings queued and one stopped,
    // the counts go from 2 and 1 to 1 and 0, so the second runs on undisturbed. A recording that
    // ends unasked leaves 0 and 0, and a later stop is refused.
    if (started > 0) --started;
    if (stopped > 0) --stopped;
    ch->activity = kActivityIdle;
    UT_SemPost(ch->play_sem);
    // This must come last. Completion can wake a blocked caller, who then releases the request
    // with its parameters, so neither may be touched afterwards, and the counters and activity
    // must already be settled.
    return complete_request(ch, req, status);
}

// The answer while stopping: a late segment (or its acknowledgement) sends the stop again;
// the stop's own answer ends the operation.
int stopping(ChannelRecord* ch, VapiRequest* req, RecPlayParams* p, GtlMsg* msg, bool recording) {
    p->phase = kStopping;
    if (speech_code(msg)) {
        // While recording, late speech arrives as an event from the DSP; while playing, the same
        // function codes come back as responses to segments sent.
        const int st = check(ch, msg, recording ? kTypeEvent : kTypeResponse, msg_function_code(*msg));
        if (st != 0) return end_operation(ch, req, st, recording);
        const int rc = send_mode(ch, p, kModeStop);
        return rc != 0 ? end_operation(ch, req, rc, recording) : 0;
    }
    return end_operation(ch, req, check(ch, msg, kTypeResponse, kFcChannelMode), recording);
}

// Sends the stop when there is no message to examine first. A failed send ends the operation here,
// as no answer would arrive to end it later.
int send_stop(ChannelRecord* ch, VapiRequest* req, RecPlayParams* p, bool recording) {
    p->phase = kStopping;
    const int rc = send_mode(ch, p, kModeStop);
    return rc != 0 ? end_operation(ch, req, rc, recording) : 0;
}

// ---- recording ----

void reset_assembly(RecPlayParams* p) {
    std::free(p->assembly.buffer);
    p->assembly = SpeechFrameAssembly{};
    p->assembly.first_segment = 1;
}

// A complete frame: to the frame handler, or stored whole in the buffer while it fits.
void take_frame(ChannelRecord* ch, VapiRequest* req, RecPlayParams* p) {
    SpeechFrameAssembly& a = p->assembly;
    // A frame handler takes precedence over the buffer, and then nothing is stored. The frame is
    // freed right after the call by reset_assembly, so the handler has to copy what it wants to
    // keep.
    if (p->frame_handler != nullptr) {
        p->frame_handler(ch->connection_id, kLevelConnection, 0, a.buffer, a.filled, req->request_id);
    } else if (p->space_left == 0) {
        // The space is 0 after an earlier frame did not fit. The stop therefore takes three steps:
        // frame N is dropped and zeroes the space, frame N+1 sets kSendStop, and the message after
        // that sends the command.
        if (p->timer != nullptr) UT_StopTimer(p->timer);
        p->phase = kSendStop;  // the next message sends the stop
    } else {
        store_recorded_frame(std::span<std::uint8_t>(a.buffer, a.filled),
                             std::span<std::uint8_t>(p->buffer, p->buffer_length), &p->space_left);
    }
    reset_assembly(p);
}

int recording_segment(ChannelRecord* ch, VapiRequest* req, RecPlayParams* p, GtlMsg* msg) {
    // Any code other than SYNCDAT is expected to be SYNCEOF, so a foreign function code is left
    // for the status check to judge.
    const std::uint16_t code = msg_function_code(*msg) == kSpeechData ? kSpeechData : kSpeechDataEnd;
    const int st = msg->fifo != nullptr && msg->data_length > 0 ? check(ch, msg, kTypeEvent, code)
                                                                 : VCORE_CheckStatus(msg, ch->dsp_channel, 0, 0, 0);
    if (st != 0) return end_operation(ch, req, st, true);
    // Sent for a segment that passed the check, before it is joined, so a segment dropped below as
    // too short has been indicated as well.
    VCORE_SendDataInd(ch, code);
    // Applies only where a frame would begin. Once a frame is being joined, a short segment may be
    // its tail and goes on to VCORE_HandleFrame.
    if (p->assembly.first_segment && p->assembly.buffer == nullptr && first_byte(*msg) <= kShortestSegment) {
        UT_ErrorLog(kModCore, "Invalid SYNCDAT/SYNCEOF packet recieved\n");
        return 0;
    }
    const int joined = VCORE_HandleFrame(msg, &p->assembly);
    // -1 means that the frame needs more segments, 0 that it is complete in the assembly; other
    // values are failures and end the recording with that status.
    if (joined == -1) return 0;
    if (joined != 0) return end_operation(ch, req, joined, true);
    take_frame(ch, req, p);
    return 0;
}

}  // namespace

namespace vapi {

// Appends one frame, padded with zeros to its rounded size. With a 200-byte buffer and 120 bytes
// left, a 50-byte frame rounded to 52 goes to offset 80, followed by 2 zero bytes, and 68 bytes
// are left. The frame itself is modified, since its length word is rewritten before the copy.
void store_recorded_frame(std::span<std::uint8_t> frame, std::span<std::uint8_t> buffer, std::uint32_t* space_left) {
    const std::uint32_t r = round4(static_cast<std::uint32_t>(frame.size()));
    // The first test keeps the offset below from wrapping, the last keeps the header write inside
    // the frame. A frame that would fill the space exactly is dropped too, because the space must
    // be larger than r. Zeroing the space also shuts out later, smaller frames, so the recording
    // has no gap in it.
    if (*space_left > buffer.size() || *space_left <= r || frame.size() < kSpeechFrameHeader) {
        *space_left = 0;  // dropped, never cut
        return;
    }
    // The stored length includes the padding. next_frame advances by this word plus the header, so
    // it lands on the next stored frame when the recording is played back.
    bytes::put_le16(frame, kLengthWord, static_cast<std::uint16_t>(r - kSpeechFrameHeader));
    const std::size_t at = buffer.size() - *space_left;
    std::memcpy(buffer.data() + at, frame.data(), frame.size());
    std::memset(buffer.data() + at + frame.size(), 0, r - frame.size());
    *space_left -= r;
}

}  // namespace vapi

// True for the two handlers that take speech events from the DSP. It looks at the front request
// only; a recording further back in the queue does not count.
bool recording_in_front(ChannelRecord* ch) {
    const VapiRequest* front = front_request(ch);
    return front != nullptr && (front->handler == VCORE_StartRecording || front->handler == VCORE_ConvertHostSpeechData);
}

namespace {

// One step of a recording. The launch sends the flow control command, its answer leads to the
// record mode command, and the answer to that opens kActive, where each message is a speech
// segment. Where a command cannot be sent or an answer carries an error, the operation ends with
// that status.
int recording_step(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_StartRecording\n");
    if (ch == nullptr) {
        UT_ErrorLog(kModCore, "Exiting..Invalid Chnl Pointer passed\n");
        return kStatusInvalidParam;
    }
    VapiRequest* req = step_front_request(ch, "VCORE_StartRecording: Request list empty\n");
    if (req == nullptr) return kStatusFailure;
    trace(kModCore, 2, "VCORE_StartRecording: Req state = %d, Conn = %d\n", req->state, static_cast<int>(req->object_id));
    // Only the launch comes without a message. Returning here leaves the request in place and does
    // not complete it.
    if (req->state != 1 && msg == nullptr) return kStatusInvalidParam;
    auto* p = static_cast<RecPlayParams*>(req->parameters);
    if (p == nullptr) return end_operation(ch, req, kStatusInvalidParam, true);
    if (req->state == 1) {
        p->phase = kAwaitFlow;
        const int rc = VCORE_SetFlowControl(ch);
        return rc != 0 ? end_operation(ch, req, rc, true) : 0;
    }
    // Tested before the phases, so a pending stop wins over the segment just received: its speech
    // is not stored, and stopping() replies to it with the stop command.
    if (p->phase == kActive && stop_pending(ch, true)) {
        if (p->timer != nullptr) UT_StopTimer(p->timer);
        return stopping(ch, req, p, msg, true);
    }
    switch (p->phase) {
        case kAwaitFlow: {
            const int st = check(ch, msg, kTypeResponse, kFcFlowControl);
            if (st != 0) return end_operation(ch, req, st, true);
            UT_SemWait(ch->play_sem, kUtWaitForever);
            const bool stopped = ch->recordings_stopped > 0;
            UT_SemPost(ch->play_sem);
            // Stopped before it began: the request completes with 0, and record mode is not
            // requested from the DSP.
            if (stopped) return end_operation(ch, req, 0, true);
            p->phase = kAwaitMode;
            const int rc = send_mode(ch, p, kModeRecord);
            return rc != 0 ? end_operation(ch, req, rc, true) : 0;
        }
        case kAwaitMode: {
            const int st = check(ch, msg, kTypeResponse, kFcChannelMode);
            if (st != 0) return end_operation(ch, req, st, true);
            // stop_pending needs both this activity and kActive, so a stop made during the two
            // set-up commands is acted on from the next message onwards.
            set_activity(ch, kActivityRecording);
            p->phase = kActive;
            p->space_left = p->buffer_length;
            reset_assembly(p);
            start_timer(ch, p, true);
            return 0;
        }
        case kActive:
            return recording_segment(ch, req, p, msg);
        case kSendStop:
            return send_stop(ch, req, p, true);
        case kStopping:
            return stopping(ch, req, p, msg, true);
    }
    return 0;
}

}  // namespace

// Its address identifies a recording in is_speech_request and recording_in_front, so a request
// must carry this function and not recording_step. After the step the request may be gone; only
// the status is used.
int VCORE_StartRecording(ChannelRecord* ch, GtlMsg* msg) {
    const int status = recording_step(ch, msg);
    trace(kModCore, 1, "VCORE_StartRecording: Exiting with status %d\n", status);
    return status;
}

// ---- playing ----

namespace {

// Moves the cursor to the buffer's next frame; false when no whole frame is left (fewer bytes
// than a header, than the frame claims, or a frame of no payload).
bool next_frame(RecPlayParams* p) {
    const std::uint8_t* at = p->buffer + (p->buffer_length - p->buffer_left);
    if (p->buffer_left < kSpeechFrameHeader) return false;
    const std::uint16_t length = bytes::get_le16(std::span<const std::uint8_t>(at, kSpeechFrameHeader), kLengthWord);
    const std::size_t frame = length + kSpeechFrameHeader;
    if (p->buffer_left < frame || length == 0) return false;
    p->buffer_left -= frame;
    p->position = at;
    p->frame_left = frame;
    return true;
}

// Sends the next segment of the current frame: SYNCDAT while more is left than one carries,
// then SYNCEOF with the rest. The send's status.
int next_segment(ChannelRecord* ch, RecPlayParams* p) {
    // The first segment of a frame has a different header and so a different room.
    const std::size_t room = p->first_segment ? kFirstSegmentPayload : kLaterSegmentPayload;
    trace(kModCore, 1, "Len in Frame = %d Hdr = %d SizeLeft = %d\n", static_cast<int>(std::min(p->frame_left, room)),
          static_cast<int>(p->first_segment ? kFirstSegmentHeader : kLaterSegmentHeader),
          static_cast<int>(p->frame_left));
    SpeechData d{};
    d.extended_header = p->first_segment;
    d.payload = p->position;
    int rc;
    // A frame that exactly fills the room goes out as a SYNCEOF, so no empty closing segment is
    // sent. A new frame 10 bytes longer than the first room becomes a SYNCDAT with a full room and
    // a SYNCEOF with 10 bytes.
    if (p->frame_left > room) {
        d.length = static_cast<std::uint16_t>(room);
        trace(kModCore, 1, "StartPlaying:Sending SyncDat Command\n");
        rc = VCORE_SendData(ch, &d, kSpeechData);
        p->position += room;
        p->frame_left -= room;
        p->first_segment = 0;
    } else {
        d.length = static_cast<std::uint16_t>(p->frame_left);
        trace(kModCore, 1, "StartPlaying:Sending SyncEof Command\n");
        rc = VCORE_SendData(ch, &d, kSpeechDataEnd);
        p->first_segment = 1;
        // A null position makes the caller fetch a new frame at the next acknowledgement.
        p->position = nullptr;
        p->frame_left = 0;
    }
    return rc;
}

int send_segment(ChannelRecord* ch, VapiRequest* req, RecPlayParams* p) {
    const int rc = next_segment(ch, p);
    return rc != 0 ? end_operation(ch, req, rc, false) : 0;
}

// The next frame of the buffer, or the stop once no whole frame is left.
int begin_frame(ChannelRecord* ch, VapiRequest* req, RecPlayParams* p) {
    trace(kModCore, 1, "BufferLen = %d\n", static_cast<int>(p->buffer_left));
    if (!next_frame(p)) {
        // Trailing bytes that do not form a whole frame are discarded without an error, and the
        // play ends through the usual stop command.
        p->buffer_left = 0;
        if (p->timer != nullptr) UT_StopTimer(p->timer);
        return send_stop(ch, req, p, false);
    }
    return send_segment(ch, req, p);
}

// One step of a play. Each acknowledgement releases exactly one further segment, so at most one is
// outstanding and the DSP's answers set the pace. No flow control command is sent first, unlike a
// recording.
int playing_step(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_StartPlaying\n");
    if (ch == nullptr) {
        UT_ErrorLog(kModCore, "Exiting..Invalid Chnl Pointer passed\n");
        return kStatusInvalidParam;
    }
    VapiRequest* req = step_front_request(ch, "VCORE_StartPlaying: Request list empty\n");
    if (req == nullptr) return kStatusFailure;
    trace(kModCore, 2, "VCORE_StartPlaying: Req state = %d, Conn = %d\n", req->state, static_cast<int>(req->object_id));
    if (req->state != 1 && msg == nullptr) return kStatusInvalidParam;
    auto* p = static_cast<RecPlayParams*>(req->parameters);
    if (p == nullptr) return end_operation(ch, req, kStatusInvalidParam, false);
    if (req->state == 1) {
        p->phase = kAwaitMode;
        const int rc = send_mode(ch, p, kModePlay);
        return rc != 0 ? end_operation(ch, req, rc, false) : 0;
    }
    // The message in hand is normally the acknowledgement of the last segment; no further segment
    // follows it, even in the middle of a frame.
    if (p->phase == kActive && stop_pending(ch, false)) {
        if (p->timer != nullptr) UT_StopTimer(p->timer);
        return stopping(ch, req, p, msg, false);
    }
    switch (p->phase) {
        case kAwaitMode: {
            const int st = check(ch, msg, kTypeResponse, kFcChannelMode);
            if (st != 0) return end_operation(ch, req, st, false);
            set_activity(ch, kActivityPlaying);
            p->phase = kActive;
            start_timer(ch, p, false);
            // The cursor is set before begin_frame, which sends the first segment in this same
            // step. A buffer without a whole frame goes straight to the stop.
            p->buffer_left = p->buffer_length;
            p->first_segment = 1;
            p->position = nullptr;
            return begin_frame(ch, req, p);
        }
        case kActive:
            // Apart from the terminator its result is not acted on: the play goes on with
            // what comes next.
            if (check(ch, msg, kTypeResponse, p->first_segment ? kSpeechDataEnd : kSpeechData) ==
                static_cast<int>(kTerminatorStatus)) {
                // The terminator ends the play in an orderly way: the stop command is still sent
                // and its answer awaited.
                trace(kModCore, 1, "StartPlaying:VAPI_IND_STOP_REC_PLAY\n");
                return send_stop(ch, req, p, false);
            }
            return p->position == nullptr ? begin_frame(ch, req, p) : send_segment(ch, req, p);
        case kStopping:
            return stopping(ch, req, p, msg, false);
        default:
            return 0;
    }
}

}  // namespace

int VCORE_StartPlaying(ChannelRecord* ch, GtlMsg* msg) {
    const int status = playing_step(ch, msg);
    trace(kModCore, 1, "VCORE_StartPlaying: Exiting with status %d\n", status);
    return status;
}

// ---- entry points ----

namespace {

struct SpeechEntry {
    const char* name;
    bool recording;
};

// The DSP code of a codec index on the connection's device, or -1 when it has none.
int dsp_code(const ChannelRecord* ch, unsigned codec) {
    const DeviceConfig* config = DMGR_GetVAPIDeviceConfig(ch->device->device_type);
    if (config == nullptr || codec >= kCodecCount || config->codecs[codec].supported != 1) return -1;
    return config->codecs[codec].code & 0xFF;
}

// The channel side's coding: the law's G.711 for source type 1, else the connection's codec.
std::uint8_t channel_coding(const ChannelRecord* ch, std::uint8_t source_type) {
    const auto* voip = ch->type == kChannelTypeVoip ? static_cast<const VoipDefaults*>(ch->parameters) : nullptr;
    // Index 8 serves where no VoIP parameters exist. For source type 1 a nonzero law option
    // selects index 0 and a zero one index 8; types 2 and 3 take the connection's own codec index.
    unsigned index = 8;
    if (source_type == 1) index = voip != nullptr && voip->voice_options.o[kLawSelectOption] != 0 ? 0 : 8;
    else if (voip != nullptr) index = voip->codec_index;
    const DeviceConfig* config = DMGR_GetVAPIDeviceConfig(ch->device->device_type);
    return config != nullptr && index < kCodecCount ? static_cast<std::uint8_t>(config->codecs[index].code) : 0;
}

// Common start of recording and playing. Arguments that need no channel are checked first; the
// codec comes after the connection lookup, because its DSP code depends on the type of device.
int start_operation(const SpeechEntry& e, std::uint32_t connection_id, std::uint8_t media_host, std::uint8_t codec,
                    std::uint8_t source_type, std::uint32_t duration, const std::uint8_t* buffer,
                    std::uint32_t length, SpeechFrameHandler handler, const RequestStruct* request) {
    char text[160];
    if (buffer == nullptr && handler == nullptr) {
        UT_ErrorLog(kModApi, "%s:Pointer to buffer and frame handler function both are NULL\r\n", e.name);
        return kStatusInvalidParam;
    }
    if (media_host > 1) {
        UT_ErrorLog(kModApi, "%s:Invalid MediaHost %d\r\n", e.name, media_host);
        return kStatusInvalidParam;
    }
    if (source_type < 1 || source_type > 3) {
        UT_ErrorLog(kModApi, "%s:Invalid Source type %d\r\n", e.name, source_type);
        return kStatusInvalidParam;
    }
    std::snprintf(text, sizeof text, "%s:Invalid connection id\r\n", e.name);
    char down[96];
    std::snprintf(down, sizeof down, "%s: Device is not up\r\n", e.name);
    int status = 0;
    ChannelRecord* ch = up_connection(connection_id, text, down, &status);
    if (ch == nullptr) return status;
    if (codec >= kCodecCount) {
        UT_ErrorLog(kModApi, "%s:Invalid coding scheme %d\r\n", e.name, codec);
        return kStatusInvalidParam;
    }
    const int code = dsp_code(ch, codec);
    if (code < 0) {
        UT_ErrorLog(kModApi, "%s:Invalid coding type for device\r\n", e.name);
        return kStatusInvalidParam;
    }
    UT_SemWait(ch->play_sem, kUtWaitForever);
    // Counted before the request is queued, so a stop from another thread is accepted while this
    // one is still waiting in the queue or blocked in the call.
    ++(e.recording ? ch->recordings_started : ch->plays_started);
    UT_SemPost(ch->play_sem);
    VapiRequest* req = new_request();
    auto* p = static_cast<RecPlayParams*>(std::calloc(1, sizeof(RecPlayParams)));
    std::uint8_t* copy = nullptr;
    if (!e.recording && buffer != nullptr && length > 0) copy = static_cast<std::uint8_t*>(std::malloc(length));
    UT_Timer* timer = UT_CreateTimer();
    // A missing copy is an error only for a play with data. The pieces are freed one by one, as
    // the parameters are not yet attached to the request.
    if (req == nullptr || p == nullptr || timer == nullptr || (!e.recording && length > 0 && copy == nullptr)) {
        std::free(req);
        std::free(p);
        std::free(copy);
        if (timer != nullptr) UT_DeleteTimer(timer);
        UT_ErrorLog(kModApi, "%s:No memory avilable\r\n", e.name);
        return kStatusNoMemory;
    }
    // The copy lets the caller reuse its play buffer once the call returns, even in callback mode.
    // A recording's buffer is used directly and must stay valid until the request completes.
    if (copy != nullptr) std::memcpy(copy, buffer, length);
    const std::uint8_t channel_side = channel_coding(ch, source_type);
    p->media_host = media_host;
    p->coding_a = e.recording ? channel_side : static_cast<std::uint8_t>(code);
    p->play_source = e.recording ? 0 : source_type;
    p->record_source = e.recording ? source_type : 0;
    p->coding_b = e.recording ? static_cast<std::uint8_t>(code) : channel_side;
    p->timer = timer;
    p->duration = duration;
    p->buffer = e.recording ? const_cast<std::uint8_t*>(buffer) : copy;
    p->buffer_length = length;
    p->owns_buffer = !e.recording;
    p->frame_handler = handler;
    p->token = g_next_token.fetch_add(1);
    p->assembly.first_segment = 1;
    req->object_id = connection_id;
    req->level = kLevelConnection;
    req->handler = e.recording ? VCORE_StartRecording : VCORE_StartPlaying;
    req->parameters = p;
    req->release_parameters = release_params;
    // The engine owns the request from here; it may have completed and been released by the time
    // this returns.
    return run_request(ch, req, request);
}

// Registers a stop and returns without waiting for the operation to end. Stops may be registered
// for queued operations too: with 2 started and 1 stopped, one more is accepted and the next is
// refused with -68032 or -68033.
int stop_operation(const char* name, std::uint32_t connection_id, bool recording) {
    char text[96];
    char down[96];
    std::snprintf(text, sizeof text, "%s:Invalid connection id\r\n", name);
    std::snprintf(down, sizeof down, "%s: Device is not up\r\n", name);
    int status = 0;
    ChannelRecord* ch = up_connection(connection_id, text, down, &status);
    if (ch == nullptr) return status;
    UT_SemWait(ch->play_sem, kUtWaitForever);
    std::uint32_t& started = recording ? ch->recordings_started : ch->plays_started;
    std::uint32_t& stopped = recording ? ch->recordings_stopped : ch->plays_stopped;
    const bool running = stopped < started;
    if (running) ++stopped;
    UT_SemPost(ch->play_sem);
    if (!running) {
        UT_ErrorLog(kModApi, recording ? "VAPI_StopRecording: No start recording called w.r.t. to stop recording\r\n"
                                       : "VAPI_StopPlaying: No Start_Playing called w.r.t. to stop playing\r\n");
        return recording ? kStatusNoRecording : kStatusNoPlay;
    }
    return 0;
}

}  // namespace

// Needs a buffer or a frame handler, a media host of 0 or 1 and a source type from 1 to 3. Frames
// go to the handler if one is given.
int VAPI_StartRecording(std::uint32_t connection_id, std::uint8_t media_host, std::uint8_t codec,
                        std::uint8_t source_type, std::uint32_t duration, std::uint8_t* buffer,
                        std::uint32_t buffer_length, SpeechFrameHandler frame_handler, const RequestStruct* request) {
    if (not_initialised("VAPI_StartRecording: VAPI library not initialized.\r")) return kStatusNotInitialized;
    trace(kModApi, 1, "Entered VAPI_StartRecording\r\n");
    const int status = start_operation({"VAPI_StartRecording", true}, connection_id, media_host, codec, source_type,
                                       duration, buffer, buffer_length, frame_handler, request);
    trace(kModApi, 1, "Exiting VAPI_StartRecording, Status = %u\r\n", static_cast<unsigned>(status));
    return status;
}

// A result of 0 means that the stop was registered; the recording's own completion tells when it
// has ended.
int VAPI_StopRecording(std::uint32_t connection_id) {
    if (not_initialised("VAPI_StopRecording: VAPI library not initialized.\r")) return kStatusNotInitialized;
    const int status = stop_operation("VAPI_StopRecording", connection_id, true);
    trace(kModApi, 1, "Exiting VAPI_StopRecording, Status = %u\r\n", static_cast<unsigned>(status));
    return status;
}

// Passes no frame handler, so a null buffer is refused by start_operation. The buffer must hold
// whole frames with their headers, as next_frame reads them.
int VAPI_StartPlaying(std::uint32_t connection_id, std::uint8_t media_host, std::uint8_t codec,
                      std::uint8_t source_type, std::uint32_t duration, const std::uint8_t* buffer,
                      std::uint32_t buffer_length, const RequestStruct* request) {
    if (not_initialised("VAPI_StartPlaying: VAPI library not initialized.\r")) return kStatusNotInitialized;
    trace(kModApi, 1, "Entered VAPI_StartPlaying\r\n");
    const int status = start_operation({"VAPI_StartPlaying", false}, connection_id, media_host, codec, source_type,
                                       duration, buffer, buffer_length, nullptr, request);
    trace(kModApi, 1, "Exiting VAPI_StartPlaying, Status = %u\r\n", static_cast<unsigned>(status));
    return status;
}

int VAPI_StopPlaying(std::uint32_t connection_id) {
    if (not_initialised("VAPI_StopPlaying: VAPI library not initialized.\r")) return kStatusNotInitialized;
    const int status = stop_operation("VAPI_StopPlaying", connection_id, false);
    trace(kModApi, 1, "Exiting VAPI_StopPlaying, Status = %u\r\n", static_cast<unsigned>(status));
    return status;
}
// ---- host speech conversion ----

namespace {

// The conversion's frame assembly and output space live in the same parameter block as a
// recording's; its input cursor is the play's.
int conversion_end(ChannelRecord* ch, VapiRequest* req, int status) {
    std::free(req->response_data);
    req->response_data = nullptr;
    req->response_length = 0;
    trace(kModCore, 2, "VCORE_ConvertHostSpeechData: Completing Req (State = %d) Status = %d Conn %d\n", req->state,
          status, static_cast<int>(ch->connection_id));
    set_activity(ch, kActivityIdle);
    complete_request(ch, req, status);
    trace(kModCore, 1, "VCORE_ConvertHostSpeechData: Exiting with status %d\n", status);
    return status;
}

// The next input segment; after a SYNCEOF the next input frame, and the end once none is left.
int conversion_send(ChannelRecord* ch, VapiRequest* req, RecPlayParams* p, int kept) {
    // The status of the last acknowledgement becomes the result of the conversion, but only when
    // the input has run out; before that it does not hold up the next segment.
    if (p->position == nullptr && !next_frame(p)) return conversion_end(ch, req, kept);
    const int rc = next_segment(ch, p);
    return rc != 0 ? conversion_end(ch, req, rc) : 0;
}

int conversion_stop(ChannelRecord* ch, VapiRequest* req, RecPlayParams* p) {
    p->phase = kStopping;
    const int rc = send_mode(ch, p, kModeStop);
    return rc != 0 ? conversion_end(ch, req, rc) : 0;
}

}  // namespace

// Handler of a conversion: the DSP is put in play mode, input segments go out as in a play, and
// converted segments come back as in a recording. Both streams are served in kActive, each with
// its own state: the cursor for input, the assembly for output.
int VCORE_ConvertHostSpeechData(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_ConvertHostSpeechData\n");
    if (ch == nullptr) {
        UT_ErrorLog(kModCore, "Exiting..Invalid Chnl Pointer passed\n");
        return kStatusInvalidParam;
    }
    VapiRequest* req = step_front_request(ch, "VCORE_ConvertHostSpeechData: Request list empty\n");
    if (req == nullptr) return kStatusFailure;
    trace(kModCore, 2, "VCORE_ConvertHostSpeechData: Req state = %d, Conn = %d\n", req->state,
          static_cast<int>(req->object_id));
    if (req->state != 1 && msg == nullptr) return kStatusInvalidParam;
    auto* p = static_cast<RecPlayParams*>(req->parameters);
    if (p == nullptr) return conversion_end(ch, req, kStatusInvalidParam);
    if (req->state == 1) {
        p->phase = kAwaitMode;
        const int rc = send_mode(ch, p, kModePlay);
        return rc != 0 ? conversion_end(ch, req, rc) : 0;
    }
    switch (p->phase) {
        case kAwaitMode: {
            const int st = check(ch, msg, kTypeResponse, kFcChannelMode);
            if (st != 0) return conversion_end(ch, req, st);
            set_activity(ch, kActivityPlaying);
            p->phase = kActive;
            p->buffer_left = p->buffer_length;
            p->first_segment = 1;
            p->position = nullptr;
            reset_assembly(p);
            return conversion_send(ch, req, p, 0);
        }
        case kActive: {
            // The two directions share the SYNCDAT and SYNCEOF codes, so the message type
            // separates them: an event carries converted speech, anything else is taken as the
            // answer to the last input segment.
            if (msg_type(*msg) == kTypeEvent && speech_code(msg)) {
                const std::uint16_t code = msg_function_code(*msg);
                const int st = check(ch, msg, kTypeEvent, code);
                if (st != 0) return conversion_end(ch, req, st);
                if (p->assembly.first_segment && p->assembly.buffer == nullptr && first_byte(*msg) <= kShortestSegment) {
                    UT_ErrorLog(kModCore, "Invalid SYNCDAT/SYNCEOF packet recieved\n");
                    return 0;
                }
                const int joined = VCORE_HandleFrame(msg, &p->assembly);
                if (joined == -1) return 0;
                if (joined != 0) return conversion_end(ch, req, joined);
                // No space is left, either because a frame did not fit or because no output was
                // given. The input pauses here and the next message, whatever it is, sends the
                // stop.
                if (p->space_left == 0) {
                    p->phase = kSendStop;
                } else {
                    SpeechFrameAssembly& a = p->assembly;
                    store_recorded_frame(std::span<std::uint8_t>(a.buffer, a.filled),
                                         std::span<std::uint8_t>(p->output, p->output_length), &p->space_left);
                }
                reset_assembly(p);
                // Converted speech does not advance the input. Sending here would put a second
                // segment on the way before the first was acknowledged.
                return 0;
            }
            // next_segment leaves first_segment at 1 after a SYNCEOF and at 0 after a SYNCDAT,
            // which tells the code to expect.
            const int kept = check(ch, msg, kTypeResponse, p->first_segment ? kSpeechDataEnd : kSpeechData);
            return conversion_send(ch, req, p, kept);
        }
        case kSendStop:
            return conversion_stop(ch, req, p);
        case kStopping:
            // A late converted segment makes the stop go out once more; any other message is
            // judged as the stop's answer and ends the conversion.
            if (speech_code(msg)) {
                const int st = check(ch, msg, kTypeEvent, msg_function_code(*msg));
                if (st != 0) return conversion_end(ch, req, st);
                return conversion_stop(ch, req, p);
            }
            return conversion_end(ch, req, check(ch, msg, kTypeResponse, kFcChannelMode));
        // A conversion sends no flow control command, so it does not enter this phase.
        case kAwaitFlow:
            break;
    }
    return 0;
}

// The codes go into the mode record as given, unlike the codec index of the start functions, which
// is looked up in the device's table. The output is written while the request runs, so in callback
// mode it must stay valid until completion.
int VAPI_ConvertHostSpeechData(std::uint32_t connection_id, const std::uint8_t* input, std::uint32_t input_length,
                               std::uint8_t input_code, std::uint8_t* output, std::uint32_t output_length,
                               std::uint8_t output_code, const RequestStruct* request) {
    if (not_initialised("VAPI_ConvertHostSpeechData: VAPI library not initialized.\r")) return kStatusNotInitialized;
    trace(kModApi, 1, "Entered VAPI_ConvertHostSpeechData\r\n");
    int status = 0;
    ChannelRecord* ch = up_connection(connection_id, "VAPI_ConvertHostSpeechData:Invalid connection id\r\n",
                                      "VAPI_ConvertHostSpeechData: Device is not up\r\n", &status);
    if (ch == nullptr) return status;
    VapiRequest* req = new_request();
    auto* p = static_cast<RecPlayParams*>(std::calloc(1, sizeof(RecPlayParams)));
    // At least one byte is requested, so that a null result can only mean a lack of memory and not
    // an empty input.
    auto* copy = static_cast<std::uint8_t*>(std::malloc(input_length ? input_length : 1));
    if (req == nullptr || p == nullptr || copy == nullptr) {
        std::free(req);
        std::free(p);
        std::free(copy);
        UT_ErrorLog(kModApi, "VAPI_ConvertHostSpeechData:No memory avilable\r\n");
        return kStatusNoMemory;
    }
    if (input != nullptr && input_length > 0) std::memcpy(copy, input, input_length);
    p->media_host = 1;
    p->coding_a = input_code;
    p->coding_b = output_code;
    p->buffer = copy;
    // A null input counts as empty whatever its stated length, so the unfilled copy is never read.
    p->buffer_length = input != nullptr ? input_length : 0;
    p->owns_buffer = true;
    p->output = output;
    p->output_length = output != nullptr ? output_length : 0;
    // Set here and not in the handler, which resets only the input cursor and the assembly.
    p->space_left = p->output_length;
    p->assembly.first_segment = 1;
    req->object_id = connection_id;
    req->level = kLevelConnection;
    req->handler = VCORE_ConvertHostSpeechData;
    req->parameters = p;
    req->release_parameters = release_params;
    status = run_request(ch, req, request);
    trace(kModApi, 1, "Exiting VAPI_ConvertHostSpeechData, Status = %u\r\n", static_cast<unsigned>(status));
    return status;
}

/*
 * Runs the queue of requests each DSP channel has, with the front request talking to the DSP while
 * the others wait. VCORE_ProcessRequest queues a request and calls its handler without a message;
 * the handler sends through VCORE_SendMSPReq, which stamps a command index and starts the response
 * timer. The answer enters through VCORE_ProcessResponse, or its absence through
 * VCORE_RespTimeoutHdlr, and goes to the front request's handler, until VCORE_DoReqCompletion
 * unlinks the request, reports it and launches the next. In the channel record, list_sem guards
 * the queue, index_sem the command index and timer state, and handler_sem keeps a launch by the
 * caller and deliveries apart.
 */
#include "vapi/request_engine.h"

#include <atomic>
#include <cstdlib>

#include "vapi/app_hooks.h"
#include "vapi/connection_requests.h"
#include "vapi/defaults.h"
#include "vapi/status.h"
#include "vapi/transport.h"
#include "vapi/ut_log.h"
#include "vapi/ut_os.h"
#include "vapi/ut_timer.h"

#include "sys/logger.h"

using namespace vapi;

namespace vapi {

// VCORE_ProcessRequest compares handlers with this one to recognise the request it still accepts
// while a connection is being destroyed.
VapiRequestHandler destroy_connection_handler = VCORE_DestroyConnection;

// Takes over the request: after the call the caller must not touch it, whether it is pending or
// already released. The flag refused separates a request that never got into the queue from one
// that ran and ended with an error.
int run_request(ChannelRecord* ch, VapiRequest* req, const RequestStruct* block, bool* refused) {
    if (block != nullptr) {
        req->request_id = block->uiReqId;
        req->callback = block->pfnIoCompCallback;
    }
    const int rc = VCORE_ProcessRequest(ch, req);
    if (rc == kStatusPending) return rc;  // the engine owns the request and reports by callback
    if (refused != nullptr) *refused = rc != 0;
    const int status = rc == 0 ? req->status : rc;
    release_request(req);
    return status;
}

// The status is returned from the argument because the request may be gone after completion.
int complete_request(ChannelRecord* ch, VapiRequest* req, int status) {
    req->status = status;
    VCORE_DoReqCompletion(ch, req, 1);
    return status;
}

// Handlers use the raised state to tell their steps apart: the launch sees 1, the first message 2.
// An empty queue gives null, which the handler must check.
VapiRequest* step_front_request(ChannelRecord* ch, const char* empty_text) {
    UT_SemWait(ch->list_sem, kUtWaitForever);
    auto* req = ch->requests ? reinterpret_cast<VapiRequest*>(UT_GetFrontNode(ch->requests)) : nullptr;
    if (req != nullptr) ++req->state;
    UT_SemPost(ch->list_sem);
    if (req == nullptr) UT_ErrorLog(kModCore, "%s", empty_text);
    return req;
}

// Carries a running request over to another channel, where the next messages will find it once it
// is at the front. The first channel goes on with its own queue.
void move_request(ChannelRecord* from, ChannelRecord* to, VapiRequest* req) {
    UT_SemWait(from->list_sem, kUtWaitForever);
    UT_RemoveNode(from->requests, &req->link);
    // Read under the lock but acted on after it, because VCORE_ProcessRequest takes the same list
    // lock itself.
    const bool more = !UT_IsListEmpty(from->requests);
    UT_SemPost(from->list_sem);
    if (more) VCORE_ProcessRequest(from, nullptr);
    // The link still belongs to the old list, so it is cleared before the request joins the new
    // one.
    req->link = UT_ListLink{};
    UT_SemWait(to->list_sem, kUtWaitForever);
    UT_AddToTail(to->requests, &req->link);
    // Marks the request as launched, so that a later VCORE_ProcessRequest without a request does
    // not start it a second time.
    req->in_progress = 1;
    UT_SemPost(to->list_sem);
}

// Starts the response time-out without sending anything, for a step that waits for an event. The
// armed index is set to the current one, as otherwise VCORE_RespTimeoutHdlr would take the
// time-out for a stale one.
void arm_event_timer(ChannelRecord* ch) {
    UT_SemWait(ch->index_sem, kUtWaitForever);
    UT_StopTimer(ch->response_timer);
    UT_StartTimer(ch->response_timer, stVAPIConfig_g.response_timeout, VCORE_RespTimeoutHdlr, ch);
    ch->armed_index = ch->command_index;
    ch->timer_armed = 1;
    UT_SemPost(ch->index_sem);
}

// Decides under the index lock whether the event or the time-out came first. True means the wait
// was still armed and is now ended; false means the time-out or another message has already used
// it up.
bool claim_awaited_event(ChannelRecord* ch, GtlMsg* event) {
    UT_SemWait(ch->index_sem, kUtWaitForever);
    const bool armed = ch->timer_armed != 0;
    if (armed) {
        ch->timer_armed = 0;
        UT_StopTimer(ch->response_timer);
        const std::size_t at = (event->flags & kFlagList) ? 1 : 0;
        // The event gets the current command index at the place where an answer carries it: byte 1
        // in list form, byte 0 otherwise.
        if (event->fifo != nullptr && event->data_length > at) event->fifo[at] = ch->command_index;
    }
    UT_SemPost(ch->index_sem);
    return armed;
}

// The zeroes matter: state 0 marks a request not yet launched, and a null callback makes its
// caller wait.
VapiRequest* new_request() { return static_cast<VapiRequest*>(std::calloc(1, sizeof(VapiRequest))); }

// Parameters that own further memory need release_parameters; plain ones are simply freed. The
// request must be off its list by now, since its link goes with it.
void release_request(VapiRequest* req) {
    if (req == nullptr) return;
    std::free(req->response_data);
    if (req->release_parameters != nullptr) req->release_parameters(req->parameters);
    else std::free(req->parameters);
    std::free(req);
}

VapiRequest* front_request(ChannelRecord* ch) {
    UT_SemWait(ch->list_sem, kUtWaitForever);
    auto* front = ch->requests ? reinterpret_cast<VapiRequest*>(UT_GetFrontNode(ch->requests)) : nullptr;
    UT_SemPost(ch->list_sem);
    return front;
}

// Lets a handler that runs on this thread start another one on the same channel without blocking
// on itself. Returns true only if this call took the semaphore, and only then may the caller
// unlock it.
bool handler_lock(ChannelRecord* ch) {
    std::atomic_ref<pthread_t> owner(ch->handler_owner);
    // Read without the semaphore, hence the atomic access. Only this thread stores its own id
    // here, so a match proves that it is already the holder.
    if (owner.load() == pthread_self()) return false;
    UT_SemWait(ch->handler_sem, kUtWaitForever);
    owner.store(pthread_self());
    return true;
}

void handler_unlock(ChannelRecord* ch) {
    // The owner is cleared before the post; done afterwards, it could wipe out the id the next
    // holder has just stored.
    std::atomic_ref<pthread_t>(ch->handler_owner).store(pthread_t{});
    UT_SemPost(ch->handler_sem);
}

}  // namespace vapi

namespace {

// Counts from 1 to 255 and back to 1, so 254 gives 255 and 255 gives 1. Zero is left out because
// VCORE_ProcessResponse reads it as no index.
std::uint8_t next_index(std::uint8_t index) { return index >= 255 ? 1 : static_cast<std::uint8_t>(index + 1); }

// The index byte of a message's first command by its form.
std::uint8_t* index_byte(GtlMsg* msg) {
    // List form carries the index in byte 1, the other form in byte 0. A message too short for it
    // gives null.
    const std::size_t at = (msg->flags & kFlagList) ? 1 : 0;
    return msg->fifo != nullptr && msg->data_length > at ? msg->fifo + at : nullptr;
}

// Builds a message that did not come from the DSP. Without fifo and data it can be recognised by
// VCORE_IsTimeoutMessage or VCORE_IsRecPlayTerminatorMsg.
GtlMsg synthetic(std::uint16_t flags, std::uint16_t channel) {
    GtlMsg m{};
    m.flags = flags;
    m.length = 0xFFFF;
    m.channel_id = channel;
    m.reserved = flags;
    return m;
}

// Gives a message to the channel's front request, one handler call at a time.
void deliver_to_front(ChannelRecord* ch, GtlMsg* msg) {
    const bool taken = handler_lock(ch);
    // The front is looked up after the handler lock is taken, so a launch in progress on another
    // thread ends before its request gets a message. With an empty queue the message is dropped
    // with a trace.
    if (VapiRequest* front = front_request(ch)) front->handler(ch, msg);
    else trace(kModCore, 2, "VCORE_ProcessResposne: Request not found for Chnl %d\r\n", ch->dsp_channel);
    if (taken) handler_unlock(ch);
}

// The longest a round serves the receive side before the completion is checked again.
constexpr int kServeRoundMs = 100;

// A blocking call made on the receive thread (from an event or completion callback) waits
// for answers only that thread can take, so it takes the DSP's messages itself meanwhile. A
// request in front of it that the callback's own completion has yet to launch goes first.
void wait_on_receive_thread(ChannelRecord* queued_on, sem_t* completion) {
    // If the front request is already in progress, this call changes nothing and its status can be
    // ignored.
    if (queued_on != nullptr) VCORE_ProcessRequest(queued_on, nullptr);
    // A wait of 0 only polls, so the loop goes on until the completion has been posted.
    while (UT_SemWait(completion, 0) != 0) {
        if (GTL_ServeReceive(kServeRoundMs) < 0) {
            UT_SemWait(completion, kUtWaitForever);  // nothing can come: the time-out ends it
            return;
        }
    }
}

// Stops the response timer of a command that will not be answered (under the index lock).
void disarm_locked(ChannelRecord* ch) {
    // Clearing the flag matters as well as stopping the timer: a time-out callback already waiting
    // for the index lock then sees that it is stale.
    ch->timer_armed = 0;
    UT_StopTimer(ch->response_timer);
}

}  // namespace

// The flags alone do not decide; a message that carries data is not taken for a time-out.
bool VCORE_IsTimeoutMessage(const GtlMsg* msg) {
    return msg != nullptr && msg->flags == kFlagsTimeout && msg->data_length == 0 && msg->fifo == nullptr;
}

bool VCORE_IsRecPlayTerminatorMsg(const GtlMsg* msg) {
    return msg != nullptr && msg->flags == kFlagsTerminator && msg->reserved == kFlagsTerminator &&
           msg->data_length == 0 && msg->fifo == nullptr;
}

// Without params it sets up the supervisory channel embedded in the device record, and with them a
// channel added through DMGR_AddChnl. Both get an empty queue, a timer and fresh semaphores.
ChannelRecord* VCORE_InitChannel(DeviceRecord* device, std::uint16_t dsp_channel, const ChannelRecord* params) {
    if (device == nullptr) return nullptr;
    if (params == nullptr && dsp_channel != kSupervisoryChannel) return nullptr;
    ChannelRecord* ch;
    if (params == nullptr) {
        ch = &device->supervisory;
    } else {
        ch = DMGR_AddChnl(device, dsp_channel, params->connection_id);
        if (ch == nullptr) return nullptr;
        ch->connection_id = params->connection_id;
        ch->event_callback = params->event_callback;
        ch->user_data = params->user_data;
        ch->type = params->type;
        ch->timeslot = params->timeslot;
        // The pointer is taken over, not copied: VCORE_CloseChnl frees it, so it must come from
        // the heap and have no other owner.
        ch->parameters = params->parameters;
    }
    ch->dsp_channel = dsp_channel;
    ch->device = device;
    ch->state = 0;
    ch->ip_header_set = 0;
    ch->role = 2;
    ch->requests = UT_CreateList();
    ch->response_timer = UT_CreateTimer();
    // A count of 1 makes these semaphores work as locks, unlike a request's completion semaphore,
    // which starts at 0.
    ch->list_sem = UT_SemInit(1);
    ch->index_sem = UT_SemInit(1);
    ch->command_index = 1;
    ch->play_sem = UT_SemInit(1);
    ch->plays_started = ch->plays_stopped = 0;
    ch->recordings_started = ch->recordings_stopped = 0;
    ch->activity = 0;
    ch->handler_sem = UT_SemInit(1);
    ch->armed_index = 0;
    ch->timer_armed = 0;
    ch->handler_owner = pthread_t{};
    return ch;
}

// Takes the channel apart in order: first the timer, then a wait for a running handler, then the
// queue, and last the semaphores those steps needed.
void VCORE_CloseChnl(ChannelRecord* ch) {
    if (ch == nullptr) return;
    UT_DeleteTimer(ch->response_timer);
    ch->response_timer = nullptr;
    // Waits out a response whose handler runs on the receive thread just now.
    if (ch->handler_sem != nullptr) handler_lock(ch);
    if (ch->list_sem != nullptr) UT_SemWait(ch->list_sem, kUtWaitForever);
    // Requests still queued are dropped without their callbacks. Each is unlinked before it is
    // freed, since the link lies inside it.
    while (ch->requests != nullptr && !UT_IsListEmpty(ch->requests)) {
        auto* req = reinterpret_cast<VapiRequest*>(UT_GetFrontNode(ch->requests));
        UT_RemoveNode(ch->requests, &req->link);
        UT_SemDestroy(req->completion);
        release_request(req);
    }
    UT_DelLinkedList(ch->requests);
    ch->requests = nullptr;
    if (ch->list_sem != nullptr) UT_SemPost(ch->list_sem);
    // The pointers are nulled too, because VCORE_ProcessResponse and VCORE_RespTimeoutHdlr take a
    // null index_sem as the sign of a channel that is not set up.
    for (sem_t** s : {&ch->list_sem, &ch->index_sem, &ch->play_sem, &ch->handler_sem}) {
        UT_SemDestroy(*s);
        *s = nullptr;
    }
    // A participant leaves its conference's slot; an id beyond the slots never had one.
    if (ch->role != kRolePlainChannel && ch->conference != nullptr && ch->dsp_channel < kMaxParticipants &&
        ch->conference->participants[ch->dsp_channel] == ch)
        ch->conference->participants[ch->dsp_channel] = nullptr;
    ch->conference = nullptr;
    std::free(ch->parameters);
    ch->parameters = nullptr;
    // The supervisory channel is part of the device record and stays there. For other channels
    // this comes last, as the record may not be used once it is removed.
    if (ch->dsp_channel != kSupervisoryChannel) DMGR_RemoveChnl(ch->device, ch->dsp_channel);
}

// With a request, queues it and launches it if the queue was empty; without one, launches a
// waiting front request. For a queued request, 0 means finished with the outcome in req->status,
// kStatusPending means it will report later, and anything else means it was not queued.
int VCORE_ProcessRequest(ChannelRecord* ch, VapiRequest* req) {
    if (ch == nullptr) {
        UT_ErrorLog(kModCore, "Exiting VCORE_ProcessRequest:..Channel structure pointer is NULL\r\n");
        return kStatusInvalidParam;
    }
    trace(kModCore, 1, "Entered VCORE_ProcessRequest (pfnReqHdlr = 0x%x,Conn = 0x%X, Chnl = 0x%X ReqID %d)\r\n",
          req ? static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(req->handler)) : 0u, ch->connection_id,
          ch->dsp_channel, req ? static_cast<int>(req->request_id) : 0);
    // Only a fresh request without a callback makes its caller wait. One that arrives with a
    // raised state is a continuation, and nobody blocks on it here.
    const bool blocking = req != nullptr && req->callback == nullptr && req->state == 0;
    // The semaphore exists before the request is visible to the thread that will post it.
    sem_t* completion = blocking ? UT_SemInit(0) : nullptr;
    if (blocking && completion == nullptr) return kStatusNoMemory;

    UT_SemWait(ch->list_sem, kUtWaitForever);
    // Checked under the list lock, together with the queueing below. Only the destroy request
    // itself may still enter.
    if (req != nullptr && req->handler != destroy_connection_handler && ch->state == kConnectionDestroying) {
        UT_SemPost(ch->list_sem);
        UT_SemDestroy(completion);
        return kStatusBeingDestroyed;
    }
    if (ch->requests == nullptr) ch->requests = UT_CreateList();
    // Taken before the new request is added, so it tells whether something is ahead of it.
    const bool busy = ch->requests != nullptr && !UT_IsListEmpty(ch->requests);
    VapiRequest* launch = nullptr;
    if (req == nullptr) {
        auto* front = busy ? reinterpret_cast<VapiRequest*>(UT_GetFrontNode(ch->requests)) : nullptr;
        if (front == nullptr) {
            UT_SemPost(ch->list_sem);
            trace(kModCore, 2, "VCORE_ProcessRequest:Req list is empty and No req. provided\r\n");
            return kStatusInvalidParam;
        }
        // Keeps a front request from being launched twice, for example when a completion callback
        // has already started it.
        if (front->in_progress) {
            UT_SemPost(ch->list_sem);
            trace(kModCore, 2, "VCORE_ProcessRequest:Req is already being processed\r\n");
            return kStatusInvalidParam;
        }
        front->in_progress = 1;
        launch = front;
    } else {
        req->completion = completion;
        if (blocking) trace(kModCore, 1, "VCORE_ProcessRequest: CompSem = 0x%X\r\n", 0u);
        UT_AddToTail(ch->requests, &req->link);
        if (req->state == 0) stat_add(&VapiStatistics::queued, 1);
        if (!busy) {
            req->in_progress = 1;
            // Only a fresh request launched by its own caller gets these marks. They tell
            // VCORE_DoReqCompletion to leave the result with that caller instead of reporting it.
            if (req->state == 0) {
                req->launched_by_caller = 1;
                req->inside_launch = 1;
            }
            launch = req;
        }
    }
    // The lock must be free before the handler runs, because stepping and completing the request
    // take it again.
    UT_SemPost(ch->list_sem);

    // Read before the launch: a request that destroys this channel may free it meanwhile.
    const std::uint32_t connection_id = ch->connection_id;
    const std::uint16_t dsp_channel = ch->dsp_channel;
    int result = 0;
    bool completed = false;
    bool handed_over = false;
    if (launch != nullptr) {
        trace(kModCore, 1, "Launching ReqId = %u State=%u\r\n", launch->request_id, launch->state);
        if (launch == req && req->inside_launch) {
            // Held across the launch: a response cannot run the handler on the receive thread
            // before this thread has learnt whether its request completed here.
            const bool taken = handler_lock(ch);
            result = req->handler(ch, nullptr);
            // Both flags are copied while the handler lock is held. Once it is released, an answer
            // may complete a callback request and free it.
            completed = req->completed_in_launch != 0;
            handed_over = req->handed_over != 0;
            req->inside_launch = 0;
            if (taken) handler_unlock(ch);
            // From here on a request still in progress belongs to whoever completes it.
        } else {
            // A waiting request or a continuation is launched here; its completion reports by
            // callback or semaphore even if it happens during this call.
            result = launch->handler(ch, nullptr);
        }
    }
    if (req == nullptr) return result;
    // The handler's result is not passed on: 0 says that the request is finished and its status
    // can be read from the record.
    if (completed) {
        UT_SemDestroy(completion);
        return 0;
    }
    if (handed_over && !blocking) {
        // Its continuation on another channel reports by callback; this record is done with.
        release_request(req);
        return kStatusPending;
    }
    if (blocking) {
        trace(kModCore, 2, "Blocking for req. on Conn: %d, Chnl %d\r\n", static_cast<int>(connection_id), dsp_channel);
        // The request is this caller's until it returns: its id may be read after the wait.
        const int request_id = static_cast<int>(req->request_id);
        trace(kModCore, 1, "VCORE_ProcessRequest: Before wait CompSem = 0x%X ReqID %d\r\n", 0u, request_id);
        // Any other thread can simply sleep, but the receive thread would be waiting for messages
        // it has to take itself. The queue is nudged only if something was ahead of this request.
        if (GTL_OnReceiveThread()) wait_on_receive_thread(busy ? ch : nullptr, completion);
        else UT_SemWait(completion, kUtWaitForever);
        trace(kModCore, 2, "Request Completed on Chnl (Req Id = %d)\r\n", request_id);
        UT_SemDestroy(completion);
        return 0;
    }
    trace(kModCore, 1, "Exiting VCORE_ProcessRequest, Status = %d\r\n", kStatusPending);
    // From here on the request may already be released, so the caller must not read it.
    return kStatusPending;
}

// Sends a command that expects an answer. The index stamped into it is what VCORE_ProcessResponse
// later compares with the answer's.
int VCORE_SendMSPReq(ChannelRecord* ch, GtlMsg* msg) {
    if (ch == nullptr || msg == nullptr) return kStatusInvalidParam;
    UT_SemWait(ch->index_sem, kUtWaitForever);
    const std::uint8_t index = ch->command_index;
    if (msg->flags & kFlagList) {
        if (msg->fifo != nullptr && msg->data_length > 1) msg->fifo[1] = index;
        // The caller passes the length without the list end. With a length of 40, both length and
        // data_length become 40 plus kListEndSize, so the buffer must hold that many bytes.
        msg->length = static_cast<std::uint16_t>(msg->length + kListEndSize);
        msg->data_length = msg->length;
    } else if (msg->fifo != nullptr && msg->data_length > 0) {
        msg->fifo[0] = index;
    }
    UT_StopTimer(ch->response_timer);
    // Armed before the write: an answer could otherwise arrive first, find no timer to stop, and
    // leave one running for a command already answered.
    UT_StartTimer(ch->response_timer, stVAPIConfig_g.response_timeout, VCORE_RespTimeoutHdlr, ch);
    ch->armed_index = index;
    ch->timer_armed = 1;
    UT_SemPost(ch->index_sem);
    VCORE_DumpGTLMsg(msg, 1);
    const int rc = GTL_Write(ch->device->device_id, msg);
    if (rc != 0) {
        // Nothing went out, so nothing will answer: a time-out left armed would fail the
        // request after this one.
        UT_SemWait(ch->index_sem, kUtWaitForever);
        // Disarms only if the timer is still the one for this index. The index is not advanced, so
        // the next command uses the same number.
        if (ch->armed_index == index) disarm_locked(ch);
        UT_SemPost(ch->index_sem);
        return rc;
    }
    stat_add(&VapiStatistics::sent, 1);
    return 0;
}

// Sets no index and starts no timer, as an indication is not answered. The handler has to complete
// the request itself after this call.
int VCORE_SendIndToMsp(ChannelRecord* ch, GtlMsg* msg) {
    if (ch == nullptr || msg == nullptr) return kStatusInvalidParam;
    VCORE_DumpGTLMsg(msg, 1);
    const int rc = GTL_Write(ch->device->device_id, msg);
    if (rc == 0) stat_add(&VapiStatistics::sent, 1);
    return rc;
}

// Sorts what comes in for a channel: events and indications go straight to the front handler,
// while an answer must first match the current command index.
void VCORE_ProcessResponse(std::uint32_t device_id, GtlMsg* msg) {
    if (msg == nullptr) return;
    trace(kModCore, 1, "Entered VCORE_ProcessResposne on Device %u\r\n", device_id);
    ChannelRecord* ch = DMGR_GetChannel(device_id, msg->channel_id);
    // Channel 0 without a record of its own falls back to the supervisory channel, but only in the
    // device states tested below.
    if (ch == nullptr && msg->channel_id == 0) {
        DeviceRecord* dev = DMGR_GetDevice(device_id);
        const std::uint8_t state = dev != nullptr ? std::atomic_ref<std::uint8_t>(dev->state).load() : 0;
        if (dev != nullptr && (state <= 2 || state == 5)) ch = &dev->supervisory;
    }
    if (ch == nullptr || ch->index_sem == nullptr) {
        UT_ErrorLog(kModCore, "Exit VCORE_ProcessResposne->Chnl not found Dev=%u,Ch=%u\r\n", device_id,
                    msg->channel_id);
        return;
    }
    const bool synthetic_msg = VCORE_IsTimeoutMessage(msg) || VCORE_IsRecPlayTerminatorMsg(msg);
    if (!synthetic_msg) {
        const std::uint8_t type = msg_type(*msg);
        // These answer no command, so the index and the running response timer stay as they are.
        if (type == kTypeEvent || type == kTypeIndication) {
            deliver_to_front(ch, msg);
            trace(kModCore, 1, "Exit VCORE_ProcessResposne -> Processing Done\r\n");
            return;
        }
        const std::uint16_t fc = msg_function_code(*msg);
        if (type == kTypeResponse && (fc == kSpeechData || fc == kSpeechDataEnd)) {
            // Before the index lock: the application's hook may sleep.
            const std::uint16_t status = msg_word(*msg, kCmdStatusOffset);
            if (status == 0) {
                mm_fcdHandleAck(ch->connection_id, 1);
            } else {
                mt_printf("response [%04x] \r\n ", status);
                mm_fcdHandleAck(ch->connection_id, 0);
            }
        }
    }
    UT_SemWait(ch->index_sem, kUtWaitForever);
    // A terminator carries no index to compare, yet it still advances the index below. If command
    // 7 is ended this way, the index becomes 8, and both a late answer with 7 and the timer armed
    // for 7 are ignored.
    if (!synthetic_msg) {
        const std::uint8_t* ib = index_byte(msg);
        const std::uint8_t index = ib ? *ib : 0;
        // After the answer to command 5 the index is 6, so a second copy carrying 5 is dropped
        // here. An index of 0 is let through unchecked.
        if (index != 0 && index != ch->command_index) {
            const std::uint8_t current = ch->command_index;
            UT_SemPost(ch->index_sem);
            trace(kModCore, 2, "Exit VCORE_ProcessResposne Retransmitted response %d %d for Chnl %d\r\n", current,
                  index, ch->dsp_channel);
            return;
        }
        disarm_locked(ch);
    }
    ch->command_index = next_index(ch->command_index);
    // Released before delivery, because the handler may send its next command, which takes this
    // lock again.
    UT_SemPost(ch->index_sem);
    deliver_to_front(ch, msg);
    trace(kModCore, 1, "Exit VCORE_ProcessResposne -> Processing Done\r\n");
}

// Gives 0 for the expected answer with a good status, the time-out or terminator status for
// synthetic messages, kStatusUnexpectedResponse for a mismatch, and otherwise the DSP's status
// negated.
int VCORE_CheckStatus(const GtlMsg* msg, std::uint16_t dsp_channel, std::uint8_t cmd_class, std::uint8_t cmd_type,
                      std::uint16_t function_code) {
    if (msg == nullptr) return -1;
    if (VCORE_IsTimeoutMessage(msg)) return kStatusTimeout;
    if (VCORE_IsRecPlayTerminatorMsg(msg)) return static_cast<int>(kTerminatorStatus);
    const std::uint8_t cls = msg_class(*msg);
    const std::uint8_t type = msg_type(*msg);
    const std::uint16_t fc = msg_function_code(*msg);
    if (msg->channel_id != dsp_channel || cls != cmd_class || type != cmd_type || fc != function_code ||
        msg->data_length == 0 || msg->fifo == nullptr) {
        UT_ErrorLog(kModCore, "Unexpected MSP Resposne ExpCh:%u ActCh %u Msg %x Fifo = 0x%x\r\n", dsp_channel,
                    msg->channel_id, msg->flags, msg->data_length);
        UT_ErrorLog(kModCore, " Got Class : %x Type : %x, FCode %x\t Expected Class : %x Type : %x, FCode %x\r\n", cls,
                    type, fc, cmd_class, cmd_type, function_code);
        return kStatusUnexpectedResponse;
    }
    // Only responses of these two classes are read for a status word; a match in another class is
    // enough by itself.
    if ((cls == kClassChannel || cls == kClassDevice) && type == kTypeResponse) {
        const std::uint16_t s = msg_word(*msg, kCmdStatusOffset);
        if (s != 0) {
            UT_ErrorLog(kModCore, "FAILURE Returned by MSP -> 0x%X\r\n", static_cast<unsigned>(-static_cast<int>(s)));
            // The DSP's status word is unsigned, so 5 is returned as -5.
            return -static_cast<int>(s);
        }
    }
    return 0;
}

// Walks the commands sent and the answers received in step and returns the first status that is
// not zero.
int VCORE_CheckStatusMulti(const ChannelRecord* ch, const GtlMsg* sent, const GtlMsg* received) {
    if (ch == nullptr || sent == nullptr || received == nullptr) return kStatusInvalidParam;
    if (VCORE_IsTimeoutMessage(received)) return kStatusTimeout;
    if (VCORE_IsRecPlayTerminatorMsg(received)) return static_cast<int>(kTerminatorStatus);
    // Copies of both headers are walked, so the caller's messages keep their own position and
    // length.
    GtlMsg s = *sent;
    GtlMsg r = *received;
    GtlMsg* ps = &s;
    GtlMsg* pr = &r;
    while (ps != nullptr && pr != nullptr) {
        const std::uint8_t cls = msg_class(*ps);
        const std::uint8_t type = msg_type(*ps);
        const std::uint16_t fc = msg_function_code(*ps);
        int status = 0;
        // A command is matched with kTypeResponse, any other type with kTypeResponse4.
        if (cls == kClassChannel || cls == kClassDevice)
            status = VCORE_CheckStatus(pr, ch->dsp_channel, cls, type == kTypeCommand ? kTypeResponse : kTypeResponse4, fc);
        else if (cls == 1 || cls == 5)
            status = VCORE_CheckStatus(pr, ch->dsp_channel, cls, type, fc);
        if (status != 0) return status;
        // On the supervisory channel only the first pair is compared.
        if (ch->dsp_channel == kSupervisoryChannel) break;
        ps = VCORE_GetNextMsg(ps);
        pr = VCORE_GetNextMsg(pr);
    }
    return 0;
}

// The status must be set before this call, and the request may not be used after it, unless the
// caller knows it was completed inside its own launch.
void VCORE_DoReqCompletion(ChannelRecord* ch, VapiRequest* req, std::uint8_t launch_next) {
    trace(kModCore, 1, "VCORE_DoReqCompletion ENTRY Conn %u,Req 0x%x,Launch %u ReqID %d\r\n", ch->connection_id, 0u,
          launch_next, static_cast<int>(req->request_id));
    UT_SemWait(ch->list_sem, kUtWaitForever);
    // Unlinked before anything is reported, so a request queued from the callback does not find
    // the finished one in front of it.
    UT_RemoveNode(ch->requests, &req->link);
    UT_SemPost(ch->list_sem);
    std::free(req->handler_data);
    req->handler_data = nullptr;
    stat_add(&VapiStatistics::queued, -1);
    stat_add(&VapiStatistics::completed, 1);
    if (req->inside_launch) {
        // Completed during its own launch: the caller takes the status as its result and
        // releases the request; no callback, no wake-up.
        req->completed_in_launch = 1;
    } else if (req->callback != nullptr) {
        // The response data is released right after the callback returns, so a callback that needs
        // it longer must copy it.
        req->callback(req->object_id, req->level, req->status, req->response_data, req->response_length,
                      req->request_id);
        release_request(req);
    } else if (req->completion != nullptr) {
        trace(kModCore, 1, "VCORE_ProcessRequest: Before wakeup CompSem = 0x%X ReqID %d\r\n", 0u,
              static_cast<int>(req->request_id));
        // The waiting caller owns the request from here: nothing touches it after the post.
        UT_SemPost(req->completion);
    } else {
        release_request(req);  // an engine continuation nobody waits for
    }
    // Comes after the report. If the callback has already launched a new front request,
    // in_progress makes this second attempt do nothing.
    if (launch_next) {
        UT_SemWait(ch->list_sem, kUtWaitForever);
        const bool more = ch->requests != nullptr && !UT_IsListEmpty(ch->requests);
        UT_SemPost(ch->list_sem);
        if (more) VCORE_ProcessRequest(ch, nullptr);
    }
    trace(kModCore, 1, "VCORE_DoReqCompletion EXIT\r\n");
}

// Stands in for an answer that did not come: it moves the index on and gives the front handler a
// time-out message.
void VCORE_RespTimeoutHdlr(void* arg) {
    auto* ch = static_cast<ChannelRecord*>(arg);
    if (ch == nullptr || ch->index_sem == nullptr) return;
    UT_SemWait(ch->index_sem, kUtWaitForever);
    // Fired for a command that has been answered since, or re-armed for the next one: the
    // time-out is not this command's.
    const bool stale =
        !ch->timer_armed || ch->armed_index != ch->command_index || UT_TimerPending(ch->response_timer);
    if (!stale) {
        ch->timer_armed = 0;
        // If command 5 times out, the index becomes 6, so an answer to 5 that still arrives is
        // dropped as a retransmission. An index of 0 counts as 1 and becomes 2.
        ch->command_index = next_index(ch->command_index == 0 ? 1 : ch->command_index);
    }
    UT_SemPost(ch->index_sem);
    if (stale) return;
    UT_ErrorLog(kModCore, "TIMEOUT: Request on Conn %d Chnl %d\r\n", static_cast<int>(ch->connection_id),
                ch->dsp_channel);
    GtlMsg timeout = synthetic(kFlagsTimeout, ch->dsp_channel);
    // Called without the index lock, since the handler may send again or complete the request and
    // so launch the next one.
    deliver_to_front(ch, &timeout);
}

// Ends the front request's wait from the library's side: the terminator takes the path of an
// answer, and VCORE_CheckStatus turns it into kTerminatorStatus.
void VCORE_RecPlayTerminator(ChannelRecord* ch) {
    if (ch == nullptr) return;
    trace(kModCore, 1, "VCORE_RecPlayTerminator: Request on Conn %d Chnl %d\r\n", static_cast<int>(ch->connection_id),
          ch->dsp_channel);
    GtlMsg term = synthetic(kFlagsTerminator, ch->dsp_channel);
    UT_SemWait(ch->index_sem, kUtWaitForever);
    if (ch->command_index == 0) ch->command_index = 1;
    UT_SemPost(ch->index_sem);
    // With nothing queued it stops here; going on would advance the command index for no request.
    if (front_request(ch) == nullptr) {
        UT_ErrorLog(kModCore, "VCORE_StartRecording: Request list empty\r\n");
        return;
    }
    VCORE_ProcessResponse(ch->device->device_id, &term);
}

void VCORE_DumpGTLMsg(const GtlMsg* msg, int direction) {
    // A lower threshold shows more, so the dump appears at 3 or below. Leaving early saves the
    // walk over the data.
    if (msg == nullptr || aucSeverity_g[kModCore] > 3) return;
    trace(kModCore, 3, direction == 1 ? "TX :" : "RX :");
    trace(kModCore, 3, "0x%X,0x%X,0x%X,0x%04X\r\n", msg->flags, msg->length, msg->channel_id, msg_function_code(*msg));
    trace(kModCore, 3, "Fifo(%d) ", static_cast<int>(msg->data_length));
    const std::uint16_t fc = msg_function_code(*msg);
    // Counts whole 16-bit words, so 13 bytes print as 6 words and the last byte is left out.
    std::size_t words = msg->data_length / 2;
    // Speech messages are cut to their first 12 bytes to keep them from flooding the trace.
    if ((fc == kSpeechData || fc == kSpeechDataEnd) && words > 6) words = 6;
    for (std::size_t i = 0; i < words; ++i) trace(kModCore, 3, "0x%04X ", msg_word(*msg, 2 * i));
    trace(kModCore, 3, "\r\n");
}

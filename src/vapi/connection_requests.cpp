/*
 * Creates, destroys, enables and disables voice and fax connections on a DSP device. The public
 * calls check their arguments, build a request and pass it to run_request; a VCORE handler then
 * launches it and is entered again for the DSP answers, with the request's state telling which
 * step is due. Creation starts on the device's supervisory channel, as the connection has no
 * channel yet, and moves to the new one; destruction goes the other way and ends as a copy on the
 * supervisory channel. The stored uVoiceOperation, nonzero while the voice path counts as open, is
 * what later requests go by to open or close it.
 */
#include "vapi/connection_requests.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vapi/command_builders.h"
#include "vapi/request_engine.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"
#include "vapi/ut_os.h"
#include "vapi/vapi.h"

using namespace vapi;

namespace vapi {

// The result points into the channel's own parameter block, so a change to uVoiceOperation is
// remembered for later requests. Null comes back for a null channel, a channel without parameters
// and a type other than VoIP or FoIP; the type must be right, because it alone decides how the
// untyped block is cast.
VoiceOpenBlock* voice_open_of(ChannelRecord* ch) {
    if (ch == nullptr || ch->parameters == nullptr) return nullptr;
    if (ch->type == kChannelTypeVoip) return &static_cast<VoipDefaults*>(ch->parameters)->voice_open;
    if (ch->type == kChannelTypeFoip) return &static_cast<FoipDefaults*>(ch->parameters)->voice_open;
    return nullptr;
}

// Follows the same rules as voice_open_of. It also works on a creation template, which is a
// channel record with type and parameters filled in.
VoiceOptions* voice_options_of(ChannelRecord* ch) {
    if (ch == nullptr || ch->parameters == nullptr) return nullptr;
    if (ch->type == kChannelTypeVoip) return &static_cast<VoipDefaults*>(ch->parameters)->voice_options;
    if (ch->type == kChannelTypeFoip) return &static_cast<FoipDefaults*>(ch->parameters)->voice_options;
    return nullptr;
}

}  // namespace vapi

namespace {

// These codes are what VCORE_CheckStatus compares an answer with, so each must be paired with the
// command sent in the step before. A new command in a handler needs its own code in the state that
// receives the answer.
constexpr std::uint16_t kFcMultiCommands = 0x010A;
constexpr std::uint16_t kFcSpuFeature = 0x0013;
constexpr std::uint16_t kFcCreateChannel = 0x0010;
constexpr std::uint16_t kFcDestroyParticipant = 0x9313;
constexpr std::size_t kNewChannelOffset = 10;  // of the create-channel answer

// A channel without a device counts as down, so callers need no separate null check before they
// queue a request.
bool device_up(const ChannelRecord* ch) { return ch->device != nullptr && ch->device->state == kDeviceUp; }

// A handler's command list in one allocation: the engine frees handler data with free().
struct CommandList {
    // The message's fifo points at the area in the same block, so a CommandList must stay where it
    // was allocated: a copied one would still write into the first one's area.
    GtlMsg msg;
    std::uint8_t area[kCommandListArea];
};

// Returns null when memory is short. The list is zeroed, and its fifo must be set before a builder
// adds a command to it.
CommandList* new_list() {
    auto* l = static_cast<CommandList*>(std::calloc(1, sizeof(CommandList)));
    if (l != nullptr) l->msg.fifo = l->area;
    return l;
}

// The creation's parameters: a channel record used as the template of the new one; its
// parameter copy passes to the new record once that exists.
void release_template(void* p) {
    // Runs when the request is released, on success as well as on failure. After a successful
    // registration the parameters pointer is already null, so only the template goes; before that,
    // both are freed.
    auto* t = static_cast<ChannelRecord*>(p);
    if (t == nullptr) return;
    std::free(t->parameters);
    std::free(t);
}

// The trace reads the request first because complete_request may release it; afterwards only the
// status is used. Handing the status back lets a handler end with a single return.
int create_complete(ChannelRecord* ch, VapiRequest* req, int status) {
    trace(kModCore, 2, "VCORE_CreateConnection: Completing Req (State = %d) Status = %d Conn %d\r\n", req->state, status,
          static_cast<int>(req->object_id));
    complete_request(ch, req, status);
    trace(kModCore, 1, "VCORE_CreateConnection: Exiting with status %d\r\n", status);
    return status;
}

// Given a list, the builders add their commands to it instead of sending them, so the whole setup
// goes out as one message with one answer. The first builder that fails stops the rest, and the
// caller then sends nothing.
int build_option_list(ChannelRecord* conn, GtlMsg* list) {
    if (conn->type == kChannelTypeFoip) {
        auto* f = static_cast<FoipDefaults*>(conn->parameters);
        int rc = VCORE_SetFaxOptions(conn, f->fax_options, list);
        if (rc == 0) rc = VCORE_SetFaxLvl(conn, f->fax_level, list);
        return rc;
    }
    auto* v = static_cast<VoipDefaults*>(conn->parameters);
    int rc = VCORE_VoipVceopt(conn, &v->voice_options, list);
    if (rc == 0) {
        // Must be set before the builder runs, since the block itself is what gets encoded. The
        // value stays at 1 afterwards, which makes a later enable skip the open and a later
        // destroy close the path first.
        v->voice_open.uVoiceOperation = 1;
        rc = VCORE_VoipVopena(conn, &v->voice_open, list);
    }
    if (rc != 0) {
        // The open command did not get into the list, so the block goes back to closed; otherwise
        // a later enable would take the path for open and never send the command.
        v->voice_open.uVoiceOperation = 0;
        return rc;
    }
    if (rc == 0) rc = VCORE_VoipEchoCancel(conn, v->echo_canceller, list);
    if (rc == 0) rc = VCORE_VoipJbopt(conn, v->jitter, list);
    if (rc == 0) rc = VCORE_VoipDgain(conn, v->gains, list);
    if (rc == 0) rc = VCORE_SetToneCtrlOptions(conn, v->tone_control, list);
    if (rc == 0) rc = VCORE_VoipDtmfOpt(conn, v->dtmf, list);
    if (rc == 0) rc = VCORE_SetToneRelayOptions(conn, v->tone_relay, list);
    return rc;
}

// The DSP has made the channel: register it, move the request there and send its options.
int channel_created(ChannelRecord* sup, VapiRequest* req, ChannelRecord* tmpl, const GtlMsg* msg) {
    DeviceRecord* dev = sup->device;
    const int st = VCORE_CheckStatus(msg, sup->dsp_channel, kClassDevice, kTypeResponse, kFcCreateChannel);
    if (st != 0) return create_complete(sup, req, st);
    // The DSP chooses the channel number and returns it in the answer, 10 bytes in. It is readable
    // only once the status check above has passed.
    const std::uint16_t number = msg_word(*msg, kNewChannelOffset);
    // On failure the parameters still belong to the template and are freed with the request, which
    // is why the pointer is cleared only after this call has succeeded.
    ChannelRecord* conn = VCORE_InitChannel(dev, number, tmpl);
    if (conn == nullptr) {
        // The DSP keeps the channel it made; nothing here can name it to the application.
        UT_ErrorLog(kModCore, "VCORE_CreateConnection: DSP channel %u of Conn %u could not be registered\r\n", number,
                    static_cast<unsigned>(req->object_id));
        return create_complete(sup, req, -1);
    }
    tmpl->parameters = nullptr;  // the channel record's from now on
    trace(kModCore, 2, "Created MSP Chnl %d on Dev %d ConnId %d\r\n", number, static_cast<int>(dev->device_id),
          static_cast<int>(conn->connection_id));

    // Queued on the new channel before anything can fail, so that every ending below is the
    // engine's ordinary completion there.
    move_request(sup, conn, req);
    // Types other than VoIP and FoIP have no options to send, so their creation is finished as
    // soon as the channel is registered.
    if (conn->type != kChannelTypeVoip && conn->type != kChannelTypeFoip) return create_complete(conn, req, 0);
    if (conn->parameters == nullptr) return create_complete(conn, req, kStatusInvalidParam);
    CommandList* list = new_list();
    if (list == nullptr) return create_complete(conn, req, kStatusNoMemory);
    // Attached before the list is built, so the engine frees it on each ending, and kept until the
    // answer arrives, because state 5 checks that answer against the commands in the list.
    req->handler_data = list;
    int rc = build_option_list(conn, &list->msg);
    if (rc == 0) rc = VCORE_SendMSPReq(conn, &list->msg);
    if (rc != 0) return create_complete(conn, req, rc);
    return 0;
}

// Parameters of both destroy requests. In the one queued on the connection, caller stays null from
// calloc; only the copy on the supervisory channel fills it in.
struct DestroyParams {
    // The state the connection had before the destroy began, given back if any step fails. Without
    // it the connection would stay marked as being destroyed and refuse each later attempt.
    std::uint8_t previous_state;
    VapiRequest* caller;  // the copy's: the blocking caller's record, written before the wake-up
};

// Takes list_sem because VAPI_DestroyConnection tests and changes the state under the same
// semaphore.
void restore_state(ChannelRecord* conn, std::uint8_t state) {
    UT_SemWait(conn->list_sem, kUtWaitForever);
    conn->state = state;
    UT_SemPost(conn->list_sem);
}

void destroy_trace_complete(const VapiRequest* req, int status) {
    trace(kModCore, 2, "VCORE_DestroyConnection Completing req (state=%d status=%d conn=%u)\r\n", req->state, status,
          static_cast<unsigned>(req->object_id));
}

// Completes the caller's destroy on the connection after a failure there: the connection
// takes back the state it had, so it can be used and destroyed again.
int destroy_fail_on_connection(ChannelRecord* conn, VapiRequest* req, int status) {
    restore_state(conn, static_cast<DestroyParams*>(req->parameters)->previous_state);
    destroy_trace_complete(req, status);
    return complete_request(conn, req, status);
}

// The second stage goes on as a copy on the supervisory channel; the caller's request stays
// in front of the connection's queue until the copy takes it off.
int destroy_hand_over(ChannelRecord* conn, VapiRequest* req) {
    // Both blocks are allocated before anything is changed, so a shortage of memory can still end
    // the request on the connection in the usual way.
    VapiRequest* copy = new_request();
    auto* cp = static_cast<DestroyParams*>(std::calloc(1, sizeof(DestroyParams)));
    if (copy == nullptr || cp == nullptr) {
        std::free(copy);
        std::free(cp);
        return destroy_fail_on_connection(conn, req, kStatusNoMemory);
    }
    // Copied by value, because the caller's request and its parameters may be released before the
    // copy ends.
    cp->previous_state = static_cast<DestroyParams*>(req->parameters)->previous_state;
    cp->caller = req;
    copy->object_id = req->object_id;
    // The caller's request is in state 2 here. The copy's launch moves it on to 3, which selects
    // destroy_channel, and the DSP's answer then arrives in state 4.
    copy->state = req->state;
    copy->callback = req->callback;
    copy->request_id = req->request_id;
    copy->handler = req->handler;
    copy->level = req->level;
    copy->parameters = cp;
    // Serves two purposes: it tells the second stage which connection to destroy, and being
    // non-null it marks the request as the copy in VCORE_DestroyConnection.
    copy->handler_data = conn;
    // From here on the copy may complete (and the caller's request be gone) at any moment.
    VCORE_ProcessRequest(&conn->device->supervisory, copy);
    return 0;
}

// The copy's ending on the supervisory channel.
int destroy_finish(ChannelRecord* sup, VapiRequest* copy, int status) {
    auto* conn = static_cast<ChannelRecord*>(copy->handler_data);
    auto* p = static_cast<DestroyParams*>(copy->parameters);
    copy->handler_data = nullptr;  // the channel record is not the engine's to free
    // The record is closed only once the DSP has confirmed the destroy. On a failure it is kept
    // and gets its old state back, so the application can still use it.
    if (status == 0) VCORE_CloseChnl(conn);
    else restore_state(conn, p->previous_state);
    destroy_trace_complete(copy, status);
    copy->status = status;
    sem_t* wake = nullptr;
    if (p->caller != nullptr) {
        // The blocking caller reads its own record once woken; the copy is released here.
        p->caller->status = status;
        // Fetched before the completion below, which releases the copy together with the
        // parameters that lead to the caller.
        wake = p->caller->completion;
    }
    VCORE_DoReqCompletion(sup, copy, 0);
    // Posted after the channel has been closed and the status stored, so the woken caller finds
    // the work done. Its request must not be touched after this, as the caller may release it at
    // once.
    if (wake != nullptr) UT_SemPost(wake);
    // The copy was completed directly and not through complete_request, so the next request
    // waiting on the supervisory channel has to be started here. The semaphore is given back first
    // and is not held while that request launches.
    UT_SemWait(sup->list_sem, kUtWaitForever);
    const bool more = !UT_IsListEmpty(sup->requests);
    UT_SemPost(sup->list_sem);
    if (more) VCORE_ProcessRequest(sup, nullptr);
    return status;
}

// The copy's launch: the caller's request leaves the connection's queue and the DSP channel
// is destroyed.
int destroy_channel(ChannelRecord* sup, VapiRequest* copy) {
    auto* conn = static_cast<ChannelRecord*>(copy->handler_data);
    auto* p = static_cast<DestroyParams*>(copy->parameters);
    VapiRequest* caller = p->caller;
    // Waits out the caller's own launch when it is still under way on another thread.
    const bool taken = handler_lock(conn);
    UT_SemWait(conn->list_sem, kUtWaitForever);
    // Taken off before the DSP command goes out, so that closing the channel later does not meet
    // the caller's request in its queue.
    UT_RemoveNode(conn->requests, &caller->link);
    UT_SemPost(conn->list_sem);
    // With a callback nobody waits on the caller's record, and the copy carries the callback, so
    // the record can go now. Without one the caller is blocked on it, and it must last until
    // destroy_finish has written the status.
    if (caller->callback != nullptr) {
        p->caller = nullptr;
        // While the launch that led here is still running, it is using the request. The flag
        // leaves the release to that launch, where freeing it now would pull it from under running
        // code.
        if (caller->inside_launch) caller->handed_over = 1;
        else release_request(caller);
    }
    if (taken) handler_unlock(conn);
    // A conference participant is destroyed by a different command from a plain channel, and one
    // without a conference passes 0 as the conference. The answer check in VCORE_DestroyConnection
    // picks its code by the same role test, so the two must stay in step.
    const int rc = conn->role == kRolePlainChannel
                       ? VCORE_DestroyChannel(sup, conn->dsp_channel)
                       : VCORE_DestroyPart(sup, conn->dsp_channel, conn->conference ? conn->conference->dsp_conference : 0);
    if (rc != 0) return destroy_finish(sup, copy, rc);
    return 0;
}

int state_complete(ChannelRecord* ch, VapiRequest* req, int status) {
    trace(kModCore, 2, "VCORE_ChngConnState Completing req (state=%d status=%d conn=%u)\r\n", req->state, status,
          ch->connection_id);
    return complete_request(ch, req, status);
}

}  // namespace

// step_front_request moves the state on by one at each entry, so a state checks the answer to the
// previous command and then sends its own. Steps already done for the device are passed through at
// once: with multi_commands and spu_feature both set, the first entry runs from state 1 through 3
// and sends the create-channel command, and the next entry is state 4. Returning 0 mid-way means
// an answer is awaited.
int VCORE_CreateConnection(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_CreateConnection\r\n");
    if (ch == nullptr || ch->device == nullptr) {
        UT_ErrorLog(kModCore, "Exiting..Invalid Chnl Pointer passed\r\n");
        return kStatusInvalidParam;
    }
    VapiRequest* req = step_front_request(ch, "VCORE_CreateConnection: Request list empty\r\n");
    if (req == nullptr) return kStatusFailure;
    trace(kModCore, 2, "VCORE_CreateConnection: Req state = %d, Conn = %d\r\n", req->state,
          static_cast<int>(req->object_id));
    auto* tmpl = static_cast<ChannelRecord*>(req->parameters);
    if (tmpl == nullptr) return create_complete(ch, req, kStatusInvalidParam);
    DeviceRecord* dev = ch->device;
    const GtlMsg* answer = msg;
    switch (req->state) {
        case 1:
            if ((dev->interface_type == 0 || dev->interface_type == 2) && dev->multi_commands == 0) {
                const int rc = VCORE_EnableMultiCmds(ch, 1);
                return rc != 0 ? create_complete(ch, req, rc) : 0;
            }
            req->state = 2;
            // Nothing was sent in this state, so the next one must not look for an answer. Setting
            // the state by hand keeps the numbering right for the next entry.
            answer = nullptr;
            [[fallthrough]];
        case 2:
            if (answer != nullptr) {
                dev->multi_commands = 1;
                // Its outcome does not stop the creation, but an unanswered step must end it.
                if (VCORE_CheckStatus(answer, ch->dsp_channel, kClassDevice, kTypeResponse, kFcMultiCommands) ==
                    kStatusTimeout)
                    return create_complete(ch, req, kStatusTimeout);
            }
            // Zero means the device has not been asked yet. It is asked once, by the first
            // creation to get this far, and later ones go straight to creating the channel.
            if (dev->spu_feature == 0) {
                const int rc = VCORE_SPUFeatureControl(ch);
                return rc != 0 ? create_complete(ch, req, rc) : 0;
            }
            req->state = 3;
            answer = nullptr;
            [[fallthrough]];
        case 3: {
            if (answer != nullptr) {
                const int st = VCORE_CheckStatus(answer, ch->dsp_channel, kClassDevice, kTypeResponse, kFcSpuFeature);
                if (st == kStatusTimeout) return create_complete(ch, req, st);
                // A refusal is stored as 2 and does not stop the creation. Both values are
                // nonzero, so the question is not repeated, while a timeout leaves 0 and the next
                // creation asks again.
                dev->spu_feature = st == 0 ? 1 : 2;
            }
            const int rc = VCORE_CreateChannel(ch, tmpl->type, tmpl->timeslot);
            return rc != 0 ? create_complete(ch, req, rc) : 0;
        }
        case 4:
            if (msg == nullptr) return create_complete(ch, req, kStatusInvalidParam);
            return channel_created(ch, req, tmpl, msg);
        // Reached on the new connection's channel, where channel_created moved the request. One
        // answer covers the whole option list, and its status becomes the result of the creation.
        case 5: {
            auto* list = static_cast<CommandList*>(req->handler_data);
            const int st = list != nullptr && msg != nullptr ? VCORE_CheckStatusMulti(ch, &list->msg, msg)
                                                             : kStatusInvalidParam;
            return create_complete(ch, req, st);
        }
        default:
            return 0;
    }
}

// Serves two requests in turn. The caller's runs on the connection in states 1 and 2 and closes
// the voice path; the copy runs on the supervisory channel in states 3 and 4 and destroys the
// channel. The path comes first because its command goes over the channel that is about to vanish.
int VCORE_DestroyConnection(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_DestroyConnection\r\n");
    if (ch == nullptr) {
        UT_ErrorLog(kModCore, "Invalid ChnlId Passed to VCORE_DestroyConnection\r\n");
        return kStatusInvalidParam;
    }
    VapiRequest* req = step_front_request(ch, "VCORE_DestroyConnection: Request list empty\r\n");
    if (req == nullptr) return kStatusFailure;
    trace(kModCore, 2, "VCORE_DestroyConnection: Conn %u Req state = %d\r\n", static_cast<unsigned>(req->object_id),
          req->state);
    if (req->parameters == nullptr) return complete_request(ch, req, kStatusInvalidParam);
    const bool copy = req->handler_data != nullptr;
    const GtlMsg* answer = msg;
    if (copy) {
        auto* conn = static_cast<ChannelRecord*>(req->handler_data);
        if (req->state == 3) return destroy_channel(ch, req);
        // Only state 4 carries the answer to the destroy command; an entry in any other state is
        // ignored.
        if (req->state != 4) return 0;
        const std::uint16_t fc = conn->role == kRolePlainChannel ? kFcDestroyChannel : kFcDestroyParticipant;
        return destroy_finish(ch, req, VCORE_CheckStatus(msg, ch->dsp_channel, kClassDevice, kTypeResponse, fc));
    }
    switch (req->state) {
        case 1: {
            VoiceOpenBlock* vo = voice_open_of(ch);
            // If the path is not open, no command is needed and the request goes straight to the
            // hand-over in the same entry.
            if (vo != nullptr && vo->uVoiceOperation != 0) {
                vo->uVoiceOperation = 0;
                const int rc = VCORE_VoipVopena(ch, vo, nullptr);
                return rc != 0 ? destroy_fail_on_connection(ch, req, rc) : 0;
            }
            req->state = 2;
            answer = nullptr;
            [[fallthrough]];
        }
        case 2:
            if (answer != nullptr) {
                // Closing uses the voice-open command with operation 0, so its answer carries the
                // voice-open code.
                const int st = VCORE_CheckStatus(answer, ch->dsp_channel, kClassChannel, kTypeResponse, kFcVoiceOpen);
                if (st != 0) return destroy_fail_on_connection(ch, req, st);
            }
            return destroy_hand_over(ch, req);
        default:
            return 0;  // handed over: whatever still reaches the connection is not this request's
    }
}

// Changes the voice options first and then, if the path is not yet open, opens it. A VoIP
// connection whose creation opened the path needs one command and ends in state 3; a FoIP
// connection enabled with the path closed needs two and ends in state 4.
int VCORE_ChngConnState(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_ChngConnState\r\n");
    if (ch == nullptr || ch->device == nullptr) {
        UT_ErrorLog(kModCore, "Invalid ChnlId Passed to VCORE_ChngConnState\r\n");
        return kStatusInvalidParam;
    }
    VapiRequest* req = step_front_request(ch, "VCORE_ChngConnState: Request list empty\r\n");
    if (req == nullptr) return kStatusFailure;
    trace(kModCore, 2, "VCORE_ChngConnState: Conn %u Req state = %d\r\n", ch->connection_id, req->state);
    const auto* p = static_cast<const std::uint8_t*>(req->parameters);
    if (p == nullptr) return state_complete(ch, req, kStatusInvalidParam);
    const bool enable = *p == kConnectionEnable;
    const bool voip = ch->type == kChannelTypeVoip;
    const bool tdm_participant = voip && ch->role == kRoleTdmParticipant;
    VoiceOpenBlock* vo = voice_open_of(ch);
    VoiceOptions* vopt = voice_options_of(ch);
    switch (req->state) {
        case 1: {
            if (!voip && ch->type != kChannelTypeFoip) return state_complete(ch, req, kStatusNotSupported);
            // Enabling needs the device's IP setup, except for a TDM-side participant. In mode 1
            // the connection's IP header must be set, mode 0 is refused, and other modes pass.
            // Disabling skips these checks.
            if (enable && !tdm_participant) {
                const std::uint8_t ip_mode = ch->device->ip_mode;
                if (ip_mode == 1 && ch->ip_header_set != 1) {
                    UT_ErrorLog(kModCore, voip ? "VCORE_ChngConnState: IP Header is not set for RTP packets\r\n"
                                               : "VCORE_ChngConnState: IP Header is not set for FoIP channel\r\n");
                    return state_complete(ch, req, kStatusIpNotSet);
                }
                if (ip_mode == 0) {
                    UT_ErrorLog(kModCore, "VCORE_ChngConnState: IP or ALT Mode not defined\r\n");
                    return state_complete(ch, req, kStatusIpNotSet);
                }
            }
            if (vo == nullptr || vopt == nullptr) return state_complete(ch, req, kStatusInvalidParam);
            // Set before sending, so the answer's entry steps to 3. State 2 is never entered by
            // itself.
            req->state = 2;
            // The option is 0 only when an ordinary connection is enabled. Disabling writes 1, and
            // a TDM-side participant has 1 either way.
            vopt->o[kVoiceDisableOption] = enable ? (tdm_participant ? 1 : 0) : 1;
            const int rc = VCORE_VoipVceopt(ch, vopt, nullptr);
            return rc != 0 ? state_complete(ch, req, rc) : 0;
        }
        case 3: {
            const int st = VCORE_CheckStatus(msg, ch->dsp_channel, kClassChannel, kTypeResponse, kFcVoiceOptions);
            // An error ends the request here, and so does a path that is already open, since the
            // new options were all it needed. The block was checked for null in state 1.
            if (st != 0 || vo->uVoiceOperation != 0) return state_complete(ch, req, st);
            // VoIP opens with 1, or 10 when a TDM-side participant is enabled, and does so even
            // for a disable, with the options just sent keeping it disabled. FoIP opens with 2,
            // and only when enabled.
            if (voip) vo->uVoiceOperation = tdm_participant && enable ? 10 : 1;
            else if (enable) vo->uVoiceOperation = 2;
            else return state_complete(ch, req, 0);
            const int rc = VCORE_VoipVopena(ch, vo, nullptr);
            if (rc != 0) {
                // The command was not sent, so the path counts as closed again and the next change
                // of state will try to open it.
                vo->uVoiceOperation = 0;
                return state_complete(ch, req, rc);
            }
            return 0;
        }
        case 4:
            return state_complete(ch, req,
                                  VCORE_CheckStatus(msg, ch->dsp_channel, kClassChannel, kTypeResponse, kFcVoiceOpen));
        default:
            return 0;
    }
}

int VAPI_CreateConnection(std::uint32_t device_id, std::uint32_t connection_id, std::uint16_t type,
                          std::uint16_t timeslot, std::uint8_t law_select, const RequestStruct* request,
                          std::uint32_t user_data) {
    if (!bVapiInitialized_g) {
        std::puts("VAPI_CreateConnection: VAPI library not initialized.\r");
        return kStatusNotInitialized;
    }
    trace(kModApi, 1, "Entered VAPI_CreateConnection\r\n");
    // Connection ids are chosen by the application, so a duplicate is refused here before anything
    // is allocated.
    if (DMGR_GetConnection(connection_id) != nullptr) {
        UT_ErrorLog(kModApi, "Connection %u already exists\r\n", connection_id);
        return kStatusInvalidConnection;
    }
    DeviceRecord* dev = DMGR_GetDevice(device_id);
    if (dev == nullptr) {
        UT_ErrorLog(kModApi, "Invalid device id\r\n");
        return kStatusInvalidDevice;
    }
    if (dev->state != kDeviceUp) {
        UT_ErrorLog(kModApi, "VAPI_CreateConnection: Device is not up\r\n");
        return kStatusDeviceNotUp;
    }
    if (law_select > 1) {
        UT_ErrorLog(kModApi, "VAPI_CreateConnection: Invalid ucAU_Law. \r\n");
        return kStatusInvalidParam;
    }
    VapiRequest* req = new_request();
    auto* tmpl = static_cast<ChannelRecord*>(std::calloc(1, sizeof(ChannelRecord)));
    if (req == nullptr || tmpl == nullptr) {
        // The two blocks are not linked yet, so each is freed by itself. Once the template is
        // attached below, release_request frees both through release_template.
        std::free(req);
        std::free(tmpl);
        UT_ErrorLog(kModApi, "No memory avilable\r\n");
        return kStatusNoMemory;
    }
    tmpl->connection_id = connection_id;
    tmpl->device = dev;
    tmpl->user_data = user_data;
    tmpl->type = type;
    tmpl->timeslot = timeslot;
    req->parameters = tmpl;
    req->release_parameters = release_template;
    if (type == kChannelTypeVoip || type == kChannelTypeFoip) {
        const void* defaults = DMGR_GetChnlDefaults(type);
        if (defaults == nullptr) {
            release_request(req);
            return kStatusFailure;
        }
        const std::size_t size = type == kChannelTypeVoip ? sizeof(VoipDefaults) : sizeof(FoipDefaults);
        tmpl->parameters = std::malloc(size);
        if (tmpl->parameters == nullptr) {
            release_request(req);
            UT_ErrorLog(kModApi, "No memory avilable\r\n");
            return kStatusNoMemory;
        }
        // Each connection gets its own copy of the type's defaults, so the law written below, and
        // later option changes, do not reach other connections. For types without parameters
        // law_select is checked but not used.
        std::memcpy(tmpl->parameters, defaults, size);
        voice_options_of(tmpl)->o[kLawSelectOption] = law_select;
    }
    req->object_id = connection_id;
    req->level = kLevelConnection;
    req->handler = VCORE_CreateConnection;
    // Queued on the supervisory channel because the connection's own channel does not exist until
    // the DSP has answered.
    const int status = run_request(&dev->supervisory, req, request);
    trace(kModApi, 1, "Exiting VAPI_CreateConnection, Conn Id = %u, Status = %d\r\n", connection_id, status);
    return status;
}

int VAPI_DestroyConnection(std::uint32_t connection_id, const RequestStruct* request) {
    if (!bVapiInitialized_g) {
        std::puts("VAPI_DestroyConnection: VAPI library not initialized.\r");
        return kStatusNotInitialized;
    }
    trace(kModApi, 1, "Entered VAPI_DestroyConnection\r\n");
    ChannelRecord* ch = DMGR_GetConnection(connection_id);
    if (ch == nullptr) {
        UT_ErrorLog(kModApi, "VAPI_DestroyConnection: Invalid connection id\r\n");
        return kStatusInvalidConnection;
    }
    if (!device_up(ch)) {
        UT_ErrorLog(kModApi, "VAPI_DestroyConnection: Device is not up\r\n");
        return kStatusDeviceNotUp;
    }
    VapiRequest* req = new_request();
    auto* params = static_cast<DestroyParams*>(std::calloc(1, sizeof(DestroyParams)));
    if (req == nullptr || params == nullptr) {
        std::free(req);
        std::free(params);
        UT_ErrorLog(kModApi, "No memory avilable\r\n");
        return kStatusNoMemory;
    }
    UT_SemWait(ch->play_sem, kUtWaitForever);
    // Raised to the started count and never lowered: with 3 started and 1 stopped it becomes 3,
    // and with equal counts nothing changes. This happens even if the destroy is then refused as
    // already under way.
    if (ch->plays_stopped < ch->plays_started) ch->plays_stopped = ch->plays_started;
    UT_SemPost(ch->play_sem);
    UT_SemWait(ch->list_sem, kUtWaitForever);
    // The state is read, tested and changed under one hold of the semaphore. Of two threads
    // destroying the same connection, one sees the old state and goes on, and the other sees
    // kConnectionDestroying and is turned away.
    const std::uint8_t previous = ch->state;
    // A second destroy queued behind the first would be released unanswered when the first
    // closes the channel, with its caller still waiting.
    if (previous == kConnectionDestroying) {
        UT_SemPost(ch->list_sem);
        // The parameters are not attached to the request yet, so they are freed separately on the
        // next line.
        release_request(req);
        std::free(params);
        return kStatusBeingDestroyed;
    }
    ch->state = kConnectionDestroying;
    UT_SemPost(ch->list_sem);
    params->previous_state = previous;
    req->parameters = params;
    req->object_id = connection_id;
    req->level = kLevelConnection;
    req->handler = VCORE_DestroyConnection;
    bool refused = false;
    // After a successful destroy the channel record may be closed by the time this returns. That
    // is why ch is touched afterwards only when the request was refused, and the last trace uses
    // the id passed in.
    const int status = run_request(ch, req, request, &refused);
    if (refused) restore_state(ch, previous);  // before it was queued: nothing else gives it back
    trace(kModApi, 1, "Exiting VAPI_DestroyConnection, ConnId = %u\r\n", connection_id);
    return status;
}

namespace {

// The texts of one of the two state-changing entry points.
struct StateTexts {
    // The exiting text is used as a format and must hold exactly one %d for the status. The
    // entered, invalid and not_up texts are printed through %s, so a percent sign in them has no
    // effect.
    const char* name;
    const char* entered;
    const char* exiting;  // with the status
    const char* invalid;
    const char* not_up;
};

// Common body of enable and disable, which differ only in the byte passed and the texts. The
// request is queued on the connection's own channel, so it takes its turn with that connection's
// other requests.
int change_state(std::uint32_t connection_id, std::uint8_t new_state, const RequestStruct* request,
                 const StateTexts& t) {
    if (!bVapiInitialized_g) {
        std::printf("%s: VAPI library not initialized.\r\n", t.name);
        return kStatusNotInitialized;
    }
    trace(kModApi, 1, "%s", t.entered);
    const char* invalid_text = t.invalid;
    const char* not_up_text = t.not_up;
    ChannelRecord* ch = DMGR_GetConnection(connection_id);
    if (ch == nullptr) {
        UT_ErrorLog(kModApi, "%s", invalid_text);
        return kStatusInvalidConnection;
    }
    if (!device_up(ch)) {
        UT_ErrorLog(kModApi, "%s", not_up_text);
        return kStatusDeviceNotUp;
    }
    VapiRequest* req = new_request();
    // The new state is a single byte on the heap because the handler reads it again at each entry,
    // which can be after this function has returned.
    auto* params = static_cast<std::uint8_t*>(std::malloc(1));
    if (req == nullptr || params == nullptr) {
        std::free(req);
        std::free(params);
        UT_ErrorLog(kModApi, "No memory avilable\r\n");
        return kStatusNoMemory;
    }
    *params = new_state;
    req->parameters = params;
    req->object_id = connection_id;
    req->level = kLevelConnection;
    req->handler = VCORE_ChngConnState;
    const int status = run_request(ch, req, request);
    trace(kModApi, 1, t.exiting, status);
    return status;
}

}  // namespace

int VAPI_EnableConnection(std::uint32_t connection_id, const RequestStruct* request) {
    static constexpr StateTexts kTexts = {"VAPI_EnableConnection", "Entered VAPI_EnableConnection\r\n",
                                          "Exiting VAPI_EnableConnection Status = %d\r\n",
                                          "VAPI_EnableConnection : Invalid connection id\r\n",
                                          "VAPI_EnableConnection: Device not up\r\n"};
    return change_state(connection_id, kConnectionEnable, request, kTexts);
}

int VAPI_DisableConnection(std::uint32_t connection_id, const RequestStruct* request) {
    static constexpr StateTexts kTexts = {"VAPI_DisableConnection", "Entered VAPI_DisableConnection\r\n",
                                          "Exiting VAPI_DisableConnection Status = %d\r\n",
                                          "VAPI_DisableConnection: Invalid connection id\r\n",
                                          "VAPI_DisableConnection: Device is not up\r\n"};
    return change_state(connection_id, kConnectionDisable, request, kTexts);
}

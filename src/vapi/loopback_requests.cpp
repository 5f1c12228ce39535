/*
 * Runs a loopback over one or two voice connections as a request whose handler is entered once per
 * step: send a command, check its answer, send the next. Types without a second half end after the
 * first answer. For the others the main request stays on the first channel while a copy, queued on
 * the second, sends that side's command and checks the answer; the copy is then dropped and the
 * main request completed. The THC type first adds a redirect on the first channel. Both requests
 * share one handler, which tells them apart by their parameters.
 */
#include "vapi/loopback_requests.h"

#include <cstdlib>

#include "vapi/command_builders.h"
#include "vapi/connection_requests.h"
#include "vapi/entry_checks.h"
#include "vapi/request_engine.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"
#include "vapi/ut_os.h"

using namespace vapi;

namespace {

constexpr std::uint16_t kFcLoopback = 0x8012;
constexpr std::uint16_t kFcThcMode = 0x9201;
constexpr std::uint16_t kFcThcRedirect = 0x9200;

// The main request's parameters name the second connection; the copy's also name the first
// connection and the main request, whose steps it carries on.
struct LoopParams {
    // Null in the main request of a type that takes one connection.
    ChannelRecord* second;
    std::uint8_t type;
    ChannelRecord* first;  // the copy's only
    // Non-null marks the copy: VCORE_Loopback picks on_second by it.
    VapiRequest* main;     // the copy's only
};

// Which connections send something at step 3 (9 and 10 complete after the first answer).
bool second_half(std::uint8_t type) { return type == 5 || type == 6 || type == kLoopThc || type == kLoopVoiceOff; }

// The function code an answer must carry follows from the command sent: the voice-off type closes
// a voice path with the voice-open command, so it waits for that command's code.
std::uint16_t answered_code(std::uint8_t type) {
    return type == kLoopThc ? kFcThcMode : type == kLoopVoiceOff ? kFcVoiceOpen : kFcLoopback;
}

// The handler's exit trace is its own, once per call.
int loop_finish(ChannelRecord* ch, VapiRequest* req, int status) {
    trace(kModCore, 2, "VCORE_Loopback Completing req (state=%d status=%d conn=%u)\r\n", req->state, status,
          ch->connection_id);
    return complete_without_data(ch, req, status);
}

int check(ChannelRecord* ch, const GtlMsg* msg, std::uint16_t fc) {
    return VCORE_CheckStatus(msg, ch->dsp_channel, kClassChannel, kTypeResponse, fc);
}

int close_voice_path(ChannelRecord* ch) {
    VoiceOpenBlock* vo = voice_open_of(ch);
    if (vo == nullptr) return kStatusPrerequisite;
    // Closing is the voice-open command sent with the operation set to 0, so the block has to be
    // changed before the call that takes it.
    vo->uVoiceOperation = 0;
    return VCORE_VoipVopena(ch, vo, nullptr);
}

// The THC loop takes two open G.711 voice paths of one law.
int thc_allowed(ChannelRecord* a, ChannelRecord* b) {
    // Runs at step 1 ahead of the first THC command, so a refusal completes the request with
    // nothing sent to either channel.
    const VoiceOpenBlock* va = voice_open_of(a);
    const VoiceOpenBlock* vb = voice_open_of(b);
    const VoiceOptions* oa = voice_options_of(a);
    const VoiceOptions* ob = voice_options_of(b);
    if (va == nullptr || vb == nullptr || oa == nullptr || ob == nullptr) return kStatusPrerequisite;
    if (va->uVoiceOperation == 0 || vb->uVoiceOperation == 0) {
        UT_ErrorLog(kModCore, "Exiting VAPI_Loopback FAILED VOPENA Disabled,ConnId1 = %u, ConnId2 = %u, Status = %d\r\n",
                    a->connection_id, b->connection_id, kStatusPrerequisite);
        return kStatusPrerequisite;
    }
    if (oa->o[kLawSelectOption] != ob->o[kLawSelectOption]) {
        UT_ErrorLog(kModCore, "Exiting VAPI_Loopback FAILED, Law select differs,ConnId1 = %u, ConnId2 = %u, Status = %d\r\n",
                    a->connection_id, b->connection_id, kStatusPrerequisite);
        return kStatusPrerequisite;
    }
    // RTP payload types 0 and 8 are PCMU and PCMA, the two G.711 laws. One side may have 0 and the
    // other 8: the test for one law is the option compared above, not the payload type.
    const auto g711 = [](std::uint32_t pt) { return pt == 0 || pt == 8; };
    if (!g711(va->uRtpHeaderPT) || !g711(vb->uRtpHeaderPT)) {
        UT_ErrorLog(kModCore,
                    "Exiting VAPI_Loopback FAILED, Payload type is not G711 ,ConnId1 = %u, ConnId2 = %u, Status = %d\r\n",
                    a->connection_id, b->connection_id, kStatusPrerequisite);
        return kStatusPrerequisite;
    }
    return 0;
}

// Keeps the main request's step in line with the copy's. It stands at 2 when the copy is queued
// and reaches 4 once the second channel has answered, so the answer to a THC redirect falls into
// the last case of on_first.
void advance_main(ChannelRecord* first, VapiRequest* main) {
    UT_SemWait(first->list_sem, kUtWaitForever);
    ++main->state;
    UT_SemPost(first->list_sem);
}

// Takes the copy off the second channel and lets that channel's next request start.
void drop_copy(ChannelRecord* second, VapiRequest* copy) {
    UT_SemWait(second->list_sem, kUtWaitForever);
    UT_RemoveNode(second->requests, &copy->link);
    // Read under the same lock as the removal; the next request is started only after the lock is
    // given back and the copy released.
    const bool more = !UT_IsListEmpty(second->requests);
    UT_SemPost(second->list_sem);
    release_request(copy);
    if (more) VCORE_ProcessRequest(second, nullptr);
}

// Step 2 of a two-connection type: the second half goes on as a copy on the second channel.
// The main request may be complete (and gone) once the copy is queued.
int queue_copy(ChannelRecord* first, VapiRequest* main, const LoopParams* p) {
    VapiRequest* copy = new_request();
    auto* cp = static_cast<LoopParams*>(std::calloc(1, sizeof(LoopParams)));
    if (copy == nullptr || cp == nullptr) {
        // Either pointer may be null, which free accepts, and the parameters are not yet attached
        // to the copy, so each is freed by itself.
        std::free(copy);
        std::free(cp);
        return loop_finish(first, main, kStatusNoMemory);
    }
    *cp = {p->second, p->type, first, main};
    copy->object_id = main->object_id;
    // Taking over step 2 makes the copy's first run step 3, the one at which on_second sends its
    // command.
    copy->state = main->state;
    copy->callback = main->callback;
    copy->request_id = main->request_id;
    copy->handler = main->handler;
    copy->level = main->level;
    copy->parameters = cp;
    const int rc = VCORE_ProcessRequest(p->second, copy);
    if (rc == kStatusPending) return 0;
    // Refused before it was queued (the second connection is being destroyed).
    release_request(copy);
    return loop_finish(first, main, rc);
}

int on_first(ChannelRecord* ch, VapiRequest* req, GtlMsg* msg) {
    auto* p = static_cast<LoopParams*>(req->parameters);
    switch (req->state) {
        case 1: {
            int rc = 0;
            if (p->type == kLoopThc) {
                rc = thc_allowed(ch, p->second);
                if (rc == 0) rc = VCORE_ThcModeEnable(ch);
            } else if (p->type == kLoopVoiceOff) {
                rc = close_voice_path(ch);
            } else {
                // Without a second connection there is no partner channel to name, so 0 is passed.
                rc = VCORE_VoIPLoopback(ch, p->second != nullptr ? p->second->dsp_channel : 0, p->type);
            }
            // On 0 the request stays queued for the answer. On an error there is no answer to wait
            // for, so it completes at once.
            return rc != 0 ? loop_finish(ch, req, rc) : 0;
        }
        case 2: {
            const int st = check(ch, msg, answered_code(p->type));
            if (st != 0 || !second_half(p->type)) return loop_finish(ch, req, st);
            return queue_copy(ch, req, p);
        }
        default:
            // Only the THC type gets here, after on_second has sent the redirect; the other types
            // have completed by then.
            return loop_finish(ch, req, check(ch, msg, kFcThcRedirect));
    }
}

int on_second(ChannelRecord* second, VapiRequest* copy, GtlMsg* msg) {
    // Copied by value because the fields are still needed after drop_copy has released the
    // request.
    const LoopParams p = *static_cast<LoopParams*>(copy->parameters);
    advance_main(p.first, p.main);
    if (copy->state == 3) {
        int rc = 0;
        if (p.type == kLoopThc) rc = VCORE_ThcModeEnable(second);
        else if (p.type == kLoopVoiceOff) rc = close_voice_path(second);
        else rc = VCORE_VoIPLoopback(second, p.first->dsp_channel, p.type);
        if (rc == 0) return 0;
        // The copy leaves the second channel before the main request completes, so a failure on
        // this side does not hold up that channel's next request.
        drop_copy(second, copy);
        return loop_finish(p.first, p.main, rc);
    }
    const int st = check(second, msg, answered_code(p.type));
    drop_copy(second, copy);
    if (p.type == kLoopThc && st == 0) {
        // The redirect goes out on the first channel, where the main request is still queued, so
        // its answer arrives in on_first. If sending fails, the main request is completed here
        // instead.
        const int rc = VCORE_ThcRedirectRx(p.first, second->timeslot);
        return rc != 0 ? loop_finish(p.first, p.main, rc) : 0;
    }
    return loop_finish(p.first, p.main, st);
}

}  // namespace

int VCORE_Loopback(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_Loopback");  // the text has no line end
    if (ch == nullptr) {
        UT_ErrorLog(kModCore, "Invalid ChnlId Passed to VCORE_Loopback\r\n");
        return kStatusInvalidParam;
    }
    VapiRequest* req = step_front_request(ch, "VCORE_Loopback: Request list empty\r\n");
    if (req == nullptr) return kStatusFailure;
    trace(kModCore, 2, "VCORE_Loopback: Conn %u Req state = %d\r\n", ch->connection_id, req->state);
    const auto* p = static_cast<const LoopParams*>(req->parameters);
    if (p == nullptr) return loop_finish(ch, req, kStatusInvalidParam);
    // After this call only the status is used, as the request and its parameters may already be
    // gone.
    const int status = p->main != nullptr ? on_second(ch, req, msg) : on_first(ch, req, msg);
    trace(kModCore, 2, "Exiting VCORE_Loopback: Status = %d\r\n", status);
    return status;
}

int VAPI_Loopback(std::uint32_t id1, std::uint32_t id2, std::uint8_t type, const RequestStruct* request) {
    if (not_initialised("VAPI_Loopback: VAPI library not initialized.\r")) return kStatusNotInitialized;
    trace(kModApi, 1, "Entered VAPI_Loopback ConnId1 = %u, ConnId2 = %u, type = %d\r\n", id1, id2, type);
    ChannelRecord* first = DMGR_GetConnection(id1);
    if (first == nullptr) {
        UT_ErrorLog(kModApi, "Loopback %u & %u: Invalid ConnId", id1, id2);
        return kStatusInvalidConnection;
    }
    if (first->device == nullptr || first->device->state != kDeviceUp) {
        UT_ErrorLog(kModApi, "VAPI_Loopback: Device is not up\r\n");
        return kStatusDeviceNotUp;
    }
    if (first->type != kChannelTypeVoip) {
        UT_ErrorLog(kModApi, "VAPI_Loopback: Channel type is not VOIP\r\n");
        return kStatusPrerequisite;
    }
    ChannelRecord* second = nullptr;
    // For a type that takes one connection id2 is not looked up, so its value does not matter
    // there.
    if (loopback_two_connections(type)) {
        second = DMGR_GetConnection(id2);
        // A connection looped across itself would wait on its own channel for the copy.
        if (second == nullptr || second->device != first->device || second == first) {
            UT_ErrorLog(kModApi, "Loopback %u & %u: Invalid ConnId", id1, id2);
            return kStatusInvalidConnection;
        }
        if (second->type != kChannelTypeVoip) {
            UT_ErrorLog(kModApi, "VAPI_Loopback: Channel type is not VOIP\r\n");
            return kStatusPrerequisite;
        }
    }
    VapiRequest* req = new_request();
    // Zeroed memory leaves first and main null, which is what marks this as the main request.
    auto* p = static_cast<LoopParams*>(std::calloc(1, sizeof(LoopParams)));
    if (req == nullptr || p == nullptr) {
        std::free(req);
        std::free(p);
        UT_ErrorLog(kModApi, "Exiting VAPI_Loopback FAILED,ConnId1 = %u, ConnId2 = %u, Status = %d\r\n", id1, id2,
                    kStatusNoMemory);
        return kStatusNoMemory;
    }
    p->second = second;
    p->type = type;
    req->object_id = id1;
    req->level = kLevelConnection;
    req->handler = VCORE_Loopback;
    req->parameters = p;
    const int status = run_request(first, req, request);
    trace(kModApi, 1, "Exiting VAPI_Loopback,ConnId1 = %u, ConnId2 = %u, Status = %d\r\n", id1, id2, status);
    return status;
}

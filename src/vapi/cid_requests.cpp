/*
 * Starts and stops caller ID generation on a connection and switches its detection on. The VAPI_
 * functions check their arguments, build a request whose handler is the matching VCORE_ function,
 * and pass it to run_request. A handler is a state machine: state 1 sends the first command, and
 * later states check the answer to the previous step before moving on. Parameters travel as an
 * untyped pointer that the handler casts back, so the type allocated in the entry function and the
 * type cast to in the handler must change together.
 */
#include "vapi/cid_requests.h"

#include <cstdlib>
#include <cstring>

#include "vapi/command_builders.h"
#include "vapi/defaults.h"
#include "vapi/entry_checks.h"
#include "vapi/request_engine.h"
#include "vapi/signal_builders.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"

using namespace vapi;

namespace {

// A start request's parameters in one allocation: the block and, when it asks for one, the
// alert tone it refers to.
struct CidStart {
    // alert_tone inside this block may point at the alert member below, so a bytewise copy of a
    // CidStart would still refer to the old one's tone.
    CidGenerationBlock block;
    ToneRecord alert;
};

// Tests that msg is the channel-class message with function code fc from this channel's DSP
// channel; 0 means it matched. The default type suits command answers, so a wait for an event must
// pass kTypeEvent.
int check(ChannelRecord* ch, const GtlMsg* msg, std::uint16_t fc, std::uint8_t type = kTypeResponse) {
    return VCORE_CheckStatus(msg, ch->dsp_channel, kClassChannel, type, fc);
}

// Null has two causes, a null channel or no request to step. Callers tell them apart by testing ch
// again, giving kStatusInvalidParam for the first and kStatusFailure for the second.
VapiRequest* step(const char* name, ChannelRecord* ch, const char* empty_text) {
    if (ch == nullptr) {
        UT_ErrorLog(kModCore, "Invalid ChnlId Passed to %s\n", name);
        return nullptr;
    }
    VapiRequest* req = step_front_request(ch, empty_text);
    if (req != nullptr) trace(kModCore, 2, "%s: Conn %u Req state = %d\n", name, ch->connection_id, req->state);
    return req;
}

// With rc 0 the command is on its way and the request stays open for the next state; any other rc
// ends the request with that status.
int sent_or_finish(const char* name, ChannelRecord* ch, VapiRequest* req, int rc) {
    return rc != 0 ? finish_request(name, ch, req, rc) : 0;
}

constexpr const char* kStart = "VCORE_StartCallerId";
constexpr const char* kStop = "VCORE_StopCallerId";
constexpr const char* kDetect = "VCORE_EnableCIDDetection";

}  // namespace

// A full run goes setup, its answer, message, its answer, then the end event. The request finishes
// only in the default state, so success means the generation has ended, not merely that the DSP
// accepted the message.
int VCORE_StartCallerId(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_StartCallerId\n");
    VapiRequest* req = step(kStart, ch, "VCORE_StartCallerId: Request list empty\n");
    if (req == nullptr) return ch == nullptr ? kStatusInvalidParam : kStatusFailure;
    auto* p = static_cast<CidStart*>(req->parameters);
    if (p == nullptr) return finish_request(kStart, ch, req, kStatusInvalidParam);
    const CidGenerationBlock* b = &p->block;
    int st = 0;
    switch (req->state) {
        case 1:
            return sent_or_finish(kStart, ch, req, VCORE_CNDSetp(ch, b));
        case 2:
            st = check(ch, msg, kFcCidSetup);
            if (st == 0) st = VCORE_CNDOnOffGen(ch, b);
            return sent_or_finish(kStart, ch, req, st);
        case 3:
            // The answer's function code depends on the kind of message sent in state 2: kind 1 is
            // answered under the lead code, other kinds under the plain one.
            st = check(ch, msg, b->kind == 1 ? kFcCidMessageLead : kFcCidMessage);
            if (st != 0) return finish_request(kStart, ch, req, st);
            // Nothing answers the wait for the end of the message but the DSP's event; the
            // response timer stands guard over it.
            req->awaited_event = kEndOfGeneration;
            arm_event_timer(ch);
            return 0;
        default:
            // This step waits for an event rather than an answer, hence the explicit type.
            return finish_request(kStart, ch, req, check(ch, msg, kEndOfGeneration, kTypeEvent));
    }
}

int VCORE_StopCallerId(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_StopCallerId");  // the text has no line end
    VapiRequest* req = step(kStop, ch, "VCORE_StopCallerId: Request list empty\n");
    if (req == nullptr) return ch == nullptr ? kStatusInvalidParam : kStatusFailure;
    if (req->state == 1) return sent_or_finish(kStop, ch, req, VCORE_CNDStop(ch));
    return finish_request(kStop, ch, req, check(ch, msg, kFcCidStop));
}

// Modes 0 and 1 take three states: control with the mode, setup, finish. Modes from 2 up take
// four: control 0, control 1, setup, finish.
int VCORE_EnableCIDDetection(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_EnableCIDDection\n");
    VapiRequest* req = step(kDetect, ch, "VCORE_EnableCIDDetection: Request list empty\n");
    if (req == nullptr) return ch == nullptr ? kStatusInvalidParam : kStatusFailure;
    auto* d = static_cast<CidDetectionBlock*>(req->parameters);
    if (d == nullptr) return finish_request(kDetect, ch, req, kStatusInvalidParam);
    // Worked out anew on every entry from the stored mode, so that field must stay at 2 or above
    // until a restart is over.
    const bool restart = d->mode >= 2;
    int st = 0;
    switch (req->state) {
        case 1:
            // Folds higher modes into 2, so mode 7 is stored as 2 and still reads as a restart in
            // the next states.
            if (restart) d->mode = 2;
            return sent_or_finish(kDetect, ch, req, VCORE_CNDDETCtrlSend(ch, restart ? 0 : d->mode));
        case 2:
            st = check(ch, msg, kFcCidDetectControl);
            // A restart has just sent control 0 and now sends control 1; otherwise control is
            // already settled and the setup follows.
            if (st == 0) st = restart ? VCORE_CNDDETCtrlSend(ch, 1) : VCORE_CNDDETSetup(ch, d);
            return sent_or_finish(kDetect, ch, req, st);
        case 3:
            // State 3 differs by path: without a restart the setup's answer is due and ends the
            // request, while a restart is still awaiting the answer to control 1.
            if (!restart) return finish_request(kDetect, ch, req, check(ch, msg, kFcCidDetectSetup));
            st = check(ch, msg, kFcCidDetectControl);
            if (st == 0) st = VCORE_CNDDETSetup(ch, d);
            return sent_or_finish(kDetect, ch, req, st);
        default:
            return finish_request(kDetect, ch, req, check(ch, msg, kFcCidDetectSetup));
    }
}

int VAPI_StartCallerId(std::uint32_t id, const char* text, std::uint8_t kind, std::uint8_t country,
                       const RequestStruct* request) {
    if (not_initialised("VAPI_StartCallerId: VAPI library not initialized.\r")) return kStatusNotInitialized;
    trace(kModApi, 1, "Entered VAPI_StartCallerId\r\n");
    int status = 0;
    ChannelRecord* ch = up_connection(id, "VAPI_StartCallerId: Invalid connection id\r\n",
                                      "VAPI_StartCallerId: Device is not up\r\n", &status);
    if (ch == nullptr) return status;
    if (text == nullptr) {
        UT_ErrorLog(kModApi, "Invalid Caller Id Message String \r\n");
        return kStatusInvalidParam;
    }
    // What one command length byte carries after the header (and the lead byte of kind 1).
    const std::size_t length = std::strlen(text);
    // The only length test before the narrowing to 8 bits and the copy into block.text below. An
    // empty string passes with length 0.
    if (length > (kind == 1 ? kCidMaxTextLead : kCidMaxText)) {
        UT_ErrorLog(kModApi, "VAPI_StartCallerId: Caller Id Message String too long (%zu)\r\n", length);
        return kStatusInvalidParam;
    }
    const CountryRecord* c = DMGR_GetCountryDefaults(country);
    if (c == nullptr) {
        UT_ErrorLog(kModApi, "Invalid Country Code \r\n");
        return kStatusInvalidParam;
    }
    auto* p = static_cast<CidStart*>(std::calloc(1, sizeof(CidStart)));
    if (p != nullptr) {
        // Works on a copy of the country's defaults, so the changes for this call don't reach the
        // shared record.
        p->block = c->cid_generation;
        p->block.kind = kind;
        p->block.text_length = static_cast<std::uint8_t>(length);
        // Copies no terminator; text_length alone marks where the text ends.
        std::memcpy(p->block.text, text, length);
        // Drops the pointer copied from the defaults, so the tone is either null or this request's
        // own copy.
        p->block.alert_tone = nullptr;
        if (p->block.alert_flag != 0) {
            p->alert = c->tones[kCidAlertTone];
            p->block.alert_tone = &p->alert;
        }
    }
    VapiRequest* req = new_connection_request(id, VCORE_StartCallerId, p);
    if (req == nullptr) return kStatusNoMemory;
    status = run_request(ch, req, request);
    trace(kModApi, 1, "Exiting VAPI_StartCallerId Status = %d\r\n", status);
    return status;
}

int VAPI_StopCallerId(std::uint32_t id, const RequestStruct* request) {
    if (not_initialised("VAPI_StopCallerId: VAPI library not initialized.\r")) return kStatusNotInitialized;
    trace(kModApi, 1, "Entered VAPI_StopCallerId\r\n");
    int status = 0;
    ChannelRecord* ch = up_connection(id, "VAPI_StopCallerId: Invalid connection id\r\n",
                                      "VAPI_StopCallerId: Device is not up\r\n", &status);
    if (ch == nullptr) return status;
    // A stop carries no parameters, so the request is filled in by hand and its handler never
    // reads that field.
    VapiRequest* req = new_request();
    if (req == nullptr) {
        UT_ErrorLog(kModApi, "No memory avilable\r\n");
        return kStatusNoMemory;
    }
    req->object_id = id;
    req->level = kLevelConnection;
    req->handler = VCORE_StopCallerId;
    status = run_request(ch, req, request);
    trace(kModApi, 1, "Exiting VAPI_StopCallerId Status = %d\r\n", status);
    return status;
}

int VAPI_EnableCIDDetection(std::uint32_t id, std::uint8_t country, std::uint8_t mode, const RequestStruct* request) {
    if (not_initialised("VAPI_EnableCIDDetection: VAPI library not initialized.\r")) return kStatusNotInitialized;
    trace(kModApi, 1, "Entered VAPI_EnableCIDDetection\r\n");
    int status = 0;
    ChannelRecord* ch = up_connection(id, "VAPI_EnableCIDDetection: Invalid connection id\r\n",
                                      "VAPI_EnableCIDDetection: Device is not up\r\n", &status);
    if (ch == nullptr) return status;
    // Detection has this extra condition on the device; generation doesn't test it.
    if (ch->device->spu_feature != 1) {
        UT_ErrorLog(kModApi, "VAPI_EnableCIDDetection: SPU Feature not Enabled\r\n");
        return kStatusSpuNotEnabled;
    }
    const CountryRecord* c = DMGR_GetCountryDefaults(country);
    if (c == nullptr) {
        UT_ErrorLog(kModApi, "Invalid Country Code \r\n");
        return kStatusInvalidParam;
    }
    // Plain malloc is enough because the assignment below overwrites the whole block.
    auto* d = static_cast<CidDetectionBlock*>(std::malloc(sizeof(CidDetectionBlock)));
    if (d != nullptr) {
        *d = c->cid_detection;
        // Taken without a range check, since the handler gives every value a meaning: 0 and 1 are
        // sent as they are, 2 to 255 mean restart.
        d->mode = mode;
    }
    VapiRequest* req = new_connection_request(id, VCORE_EnableCIDDetection, d);
    if (req == nullptr) return kStatusNoMemory;
    status = run_request(ch, req, request);
    trace(kModApi, 1, "Exiting VAPI_EnableCIDDetection Status = %d\r\n", status);
    return status;
}

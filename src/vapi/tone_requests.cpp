/*
 * Starts and stops tones on a connection, each by a request that sends one command and waits for
 * one answer. The VAPI functions check their arguments, put the command's values in a heap block
 * and give run_request a request that names a VCORE handler. Both handlers go through one_command,
 * which works on the request at the front of the channel's list: the first call sends, a later
 * call with the device's message checks the answer and finishes the request.
 */
#include "vapi/tone_requests.h"

#include <cstdio>
#include <cstdlib>

#include "vapi/defaults.h"
#include "vapi/entry_checks.h"
#include "vapi/request_engine.h"
#include "vapi/signal_builders.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"

using namespace vapi;

namespace {

// The shape both handlers share: send at step 1, check the one answer at step 2.
int one_command(const char* name, ChannelRecord* ch, GtlMsg* msg, std::uint16_t fc, int (*send)(ChannelRecord*, const VapiRequest*)) {
    trace(kModCore, 1, "Entered %s", name);  // the text has no line end
    if (ch == nullptr) {
        UT_ErrorLog(kModCore, "Invalid ChnlId Passed to %s\n", name);
        return kStatusInvalidParam;
    }
    char empty[64];
    std::snprintf(empty, sizeof empty, "%s: Request list empty\n", name);
    VapiRequest* req = step_front_request(ch, empty);
    if (req == nullptr) return kStatusFailure;
    trace(kModCore, 2, "%s: Conn %u Req state = %d\n", name, ch->connection_id, req->state);
    // A successful send returns without finishing the request, so it is still at the front when
    // the answer comes. A failed send finishes it at once with the send's own code.
    if (req->state == 1) {
        const int rc = send(ch, req);
        if (rc != 0) return finish_request(name, ch, req, rc);
        trace(kModCore, 2, "Exiting %s: Status = %d\n", name, 0);
        return 0;
    }
    // Every state other than 1 ends here, so msg is read only on the answer's call and may be null
    // on the sending one.
    return finish_request(name, ch, req, VCORE_CheckStatus(msg, ch->dsp_channel, kClassChannel, kTypeResponse, fc));
}

// A null parameter block, as left by a failed allocation in VAPI_StartTone, becomes an
// invalid-parameter status and no command is sent.
int send_tone(ChannelRecord* ch, const VapiRequest* req) {
    const auto* tone = static_cast<const ToneRecord*>(req->parameters);
    return tone == nullptr ? kStatusInvalidParam : VCORE_StartTonGen(ch, tone);
}

int send_tone_off(ChannelRecord* ch, const VapiRequest* req) {
    const auto* value = static_cast<const std::uint16_t*>(req->parameters);
    return value == nullptr ? kStatusInvalidParam : VCORE_ToneOff(ch, *value);
}

}  // namespace

int VCORE_StartTone(ChannelRecord* ch, GtlMsg* msg) { return one_command("VCORE_StartTone", ch, msg, kFcToneGenerate, send_tone); }

int VCORE_StopTone(ChannelRecord* ch, GtlMsg* msg) { return one_command("VCORE_StopTone", ch, msg, kFcToneOff, send_tone_off); }

int VAPI_StartTone(std::uint32_t id, std::uint8_t direction, std::uint8_t tone_id, std::uint8_t country,
                   const RequestStruct* request) {
    if (not_initialised("VAPI_StartTone: VAPI library not initialized.\r")) return kStatusNotInitialized;
    trace(kModApi, 1, "Entered VAPI_StartTone\r\n");
    int status = 0;
    ChannelRecord* ch =
        up_connection(id, "VAPI_StartTone: Invalid connection id\r\n", "VAPI_StartTone: Device is not up\r\n", &status);
    if (ch == nullptr) return status;
    // tone_id indexes the country's tones array below, so this bound must be tested before the
    // copy.
    if (tone_id >= kToneCount) {
        UT_ErrorLog(kModApi, "Invalid Tone ID %d\r\n", tone_id);
        return kStatusInvalidParam;
    }
    if (direction >= 2) {
        UT_ErrorLog(kModApi, "Invalid Direction \r\n");
        return kStatusInvalidParam;
    }
    const CountryRecord* c = DMGR_GetCountryDefaults(country);
    if (c == nullptr) {
        UT_ErrorLog(kModApi, "Invalid Country Code \r\n");
        return kStatusInvalidParam;
    }
    // The direction is written to a private copy, because the country's defaults are a const table
    // that other calls read too.
    auto* tone = static_cast<ToneRecord*>(std::malloc(sizeof(ToneRecord)));
    if (tone != nullptr) {
        *tone = c->tones[tone_id];
        tone->direction = direction;
    }
    VapiRequest* req = new_connection_request(id, VCORE_StartTone, tone);
    if (req == nullptr) return kStatusNoMemory;
    status = run_request(ch, req, request);
    trace(kModApi, 1, "Exiting VAPI_StartTone Status = %d\r\n", status);
    return status;
}

int VAPI_StopTone(std::uint32_t id, std::uint16_t stop_value, const RequestStruct* request) {
    if (not_initialised("VAPI_StopTone: VAPI library not initialized.\r")) return kStatusNotInitialized;
    trace(kModApi, 1, "Entered VAPI_StopTone\r\n");
    int status = 0;
    ChannelRecord* ch =
        up_connection(id, "VAPI_StopTone: Invalid connection id\r\n", "VAPI_StopTone: Device is not up\r\n", &status);
    if (ch == nullptr) return status;
    // The handler reads the value through the request's parameter pointer, possibly after this
    // call's stack frame is gone, so it lives on the heap.
    auto* value = static_cast<std::uint16_t*>(std::malloc(sizeof(std::uint16_t)));
    if (value != nullptr) *value = stop_value;
    VapiRequest* req = new_connection_request(id, VCORE_StopTone, value);
    if (req == nullptr) return kStatusNoMemory;
    status = run_request(ch, req, request);
    trace(kModApi, 1, "Exiting VAPI_StopTone Status = %d\r\n", status);
    return status;
}

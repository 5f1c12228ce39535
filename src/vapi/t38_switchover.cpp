#include "vapi/t38_switchover.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vapi/command_builders.h"
#include "vapi/defaults.h"
#include "vapi/media_requests.h"
#include "vapi/request_engine.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"

using namespace vapi;

namespace {

constexpr const char* kOptionsName = "VCORE_SetT38Options";
constexpr std::uint16_t kFcFaxOptions = 0x8003;
constexpr std::uint16_t kFcFaxLevel = 0x8026;
constexpr std::size_t kFaxOptionsUsed = 9;

int check(const ChannelRecord* ch, const GtlMsg* msg, std::uint16_t fc) {
    return VCORE_CheckStatus(msg, ch->dsp_channel, kClassChannel, kTypeResponse, fc);
}

}  // namespace

int VCORE_SetT38Options(ChannelRecord* ch, GtlMsg* msg) {
    if (ch == nullptr) {
        UT_ErrorLog(kModCore, "Exiting..Invalid Chnl Pointer passed\n");
        return kStatusInvalidParam;
    }
    VapiRequest* req = begin_step(ch, kOptionsName);
    if (req == nullptr) return kStatusFailure;
    const auto* t = static_cast<const T38Options*>(req->parameters);
    if (t == nullptr) return finish_request(ch, req, kOptionsName, kStatusInvalidParam);
    const GtlMsg* answer = msg;
    if (ch->type != kChannelTypeFoip) {
        // Kept for a later switch-over; nothing goes to the DSP.
        if (req->state == 1 && ch->type == kChannelTypeVoip && ch->parameters != nullptr) {
            auto* voip = static_cast<VoipDefaults*>(ch->parameters);
            if (t->keep == 0) {
                std::memcpy(voip->fax_options, t->fax_options, kFaxOptionsUsed);
                voip->fax_level = t->fax_level;
            }
            voip->t38_auto_switch = t->auto_switch;
            voip->t38_switch_events = t->switch_events;
        }
        return finish_request(ch, req, kOptionsName, 0);
    }
    auto* foip = static_cast<FoipDefaults*>(ch->parameters);
    if (foip == nullptr) return finish_request(ch, req, kOptionsName, kStatusInvalidParam);
    switch (req->state) {
        case 1:
            if (t->keep != 0) return finish_request(ch, req, kOptionsName, 0);
            if (std::memcmp(foip->fax_options, t->fax_options, kFaxOptionsUsed) != 0) {
                std::memcpy(foip->fax_options, t->fax_options, kFaxOptionsUsed);
                const int rc = VCORE_SetFaxOptions(ch, foip->fax_options, nullptr);
                if (rc != 0) UT_ErrorLog(kModCore, "VCORE_SetT38Options: Unable to send FAX_OPT\n");
                return sent_or_finish(rc, ch, req, kOptionsName);
            }
            req->state = 2;
            answer = nullptr;
            [[fallthrough]];
        case 2: {
            if (answer != nullptr) {
                const int st = check(ch, answer, kFcFaxOptions);
                if (st != 0) return finish_request(ch, req, kOptionsName, st);
            }
            if (t->fax_level == foip->fax_level) return finish_request(ch, req, kOptionsName, 0);
            foip->fax_level = t->fax_level;
            const int rc = VCORE_SetFaxLvl(ch, foip->fax_level, nullptr);
            if (rc != 0) UT_ErrorLog(kModCore, "VCORE_SetT38Options: Unable to send FAXLVL\n");
            return sent_or_finish(rc, ch, req, kOptionsName);
        }
        case 3:
            return finish_request(ch, req, kOptionsName, check(ch, msg, kFcFaxLevel));
        default:
            return 0;
    }
}

int VAPI_ConfigureT38Options(std::uint32_t connection_id, const T38Options* options, const RequestStruct* request) {
    if (!bVapiInitialized_g) {
        std::puts("VAPI_ConfigureT38Options: VAPI library not initialized.\r");
        return kStatusNotInitialized;
    }
    trace(kModApi, 1, "Entered VAPI_ConfigureT38Options\r\n");
    ChannelRecord* ch = DMGR_GetConnection(connection_id);
    if (ch == nullptr) {
        UT_ErrorLog(kModApi, "VAPI_ConfigureT38Options: Invalid connection id\r\n");
        return kStatusInvalidConnection;
    }
    if (options == nullptr) {
        UT_ErrorLog(kModApi, "Invalid parameter\r\n");
        return kStatusNullPointer;
    }
    if (ch->device == nullptr || ch->device->state != kDeviceUp) {
        UT_ErrorLog(kModApi, "VAPI_ConfigureT38Options: Device is not up\r\n");
        return kStatusDeviceNotUp;
    }
    VapiRequest* req = new_request();
    auto* copy = static_cast<T38Options*>(std::malloc(sizeof(T38Options)));
    if (req == nullptr || copy == nullptr) {
        std::free(req);
        std::free(copy);
        UT_ErrorLog(kModApi, "No memory avilable\r\n");
        return kStatusNoMemory;
    }
    *copy = *options;
    req->object_id = connection_id;
    req->level = kLevelConnection;
    req->handler = VCORE_SetT38Options;
    req->parameters = copy;
    const int status = run_request(ch, req, request);
    trace(kModApi, 1, "Exiting VAPI_ConfigureT38Options, Status = %u\r\n", static_cast<unsigned>(status));
    return status;
}

// VAPI_PassThru: a command message the caller prepared, sent at connection, device or
// conference level as one request, with the library's own records kept in step with it.
#include <cstdlib>
#include <cstring>

#include "vapi/command_builders.h"
#include "vapi/device_manager.h"
#include "vapi/request_engine.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"
#include "vapi/ut_os.h"
#include "vapi/vapi.h"

using namespace vapi;

namespace {

// Both bounds only raise a logged warning in VAPI_PassThru; a message outside 8 to 252 bytes is
// still copied and queued.
constexpr std::uint32_t kMinFifo = 8;
constexpr std::uint32_t kMaxFifo = 252;

// The request's own copy of the caller's message and its command bytes.
struct PassThruParams {
    // Its fifo points at a heap copy owned by the request, so the struct cannot be released with a
    // plain free.
    GtlMsg msg;
};

// Installed as release_parameters, so release_request calls it in place of free. The fifo has to
// go before the struct that holds its pointer.
void release_params(void* p) {
    auto* params = static_cast<PassThruParams*>(p);
    if (params == nullptr) return;
    std::free(params->msg.fifo);
    std::free(params);
}

// Device-level commands whose success the device record remembers.
void note_device_setting(DeviceRecord* dev, const GtlMsg& sent) {
    // Looks at the first command of the message only. It runs after the DSP's answer was checked,
    // so a refused command leaves the record as it was.
    switch (msg_function_code(sent)) {
        case 0x0302: dev->ip_mode = 1; break;
        case 0x0500: dev->ip_mode = 2; break;
        case 0x0303: {
            dev->address_mode = 2;
            const auto b = msg_bytes(sent);
            // The address sits behind the first 8 bytes, so a message under 12 bytes sets the mode
            // but leaves the old address. The bytes are copied in the message's own order.
            if (b.size() >= 12) std::memcpy(dev->ip_address, b.data() + 8, 4);
            break;
        }
        case 0x010F: dev->address_mode = 1; break;
        case 0x0100: dev->eth_header_set = 1; break;
        case 0x0013: dev->spu_feature = 1; break;
        default: break;
    }
}

// Returns its own argument, not req->status, because completion may already have released the
// request.
int complete(ChannelRecord* ch, VapiRequest* req, int status) {
    req->status = status;
    trace(kModCore, 2, "VCORE_PassThru Completing req (state=%d status=%d conn=%u)\r\n", req->state, status,
          ch->connection_id);
    VCORE_DoReqCompletion(ch, req, 1);
    return status;
}

}  // namespace

// Runs twice for a command: in state 1 without a message to send it, in state 2 with the answer.
// An indication, or a send that fails, completes in state 1.
int VCORE_PassThru(ChannelRecord* ch, GtlMsg* msg) {
    trace(kModCore, 1, "Entered VCORE_PassThru\r\n");
    if (ch == nullptr) {
        UT_ErrorLog(kModCore, "Invalid ChnlId Passed to VCORE_PassThru\r\n");
        return kStatusInvalidParam;
    }
    UT_SemWait(ch->list_sem, kUtWaitForever);
    auto* req = ch->requests ? reinterpret_cast<VapiRequest*>(UT_GetFrontNode(ch->requests)) : nullptr;
    if (req == nullptr) {
        UT_ErrorLog(kModCore, "VCORE_PassThru: Request list empty\r\n");
        UT_SemPost(ch->list_sem);
        return kStatusFailure;
    }
    // Requests are zeroed when created, so the launch raises the state from 0 to 1 and the answer
    // from 1 to 2. The list lock covers both the lookup and the step.
    const std::uint16_t state = ++req->state;
    UT_SemPost(ch->list_sem);
    trace(kModCore, 2, "VCORE_PssThru: Conn %u Req state = %d\r\n", ch->connection_id, state);
    auto* p = static_cast<PassThruParams*>(req->parameters);
    if (state != 1 && msg == nullptr) {
        UT_ErrorLog(kModCore, "VCORE_PassThru: pst Msg should not be NULL in state %d\r\n", state);
        return complete(ch, req, kStatusInvalidParam);
    }
    if (state == 1) {
        if (p == nullptr) return complete(ch, req, kStatusInvalidParam);
        GtlMsg& m = p->msg;
        const std::uint8_t cls = msg_class(m);
        // An indication gets no answer that could drive state 2, so the result of the send
        // completes the request at once.
        if ((cls == kClassChannel || cls == kClassDevice) && msg_type(m) == kTypeIndication) {
            if (m.data_length >= 8) m.fifo[6] = m.fifo[7] = 0;
            m.length = static_cast<std::uint16_t>(m.data_length);
            m.channel_id = ch->dsp_channel;
            return complete(ch, req, VCORE_SendIndToMsp(ch, &m));
        }
        // VCORE_SendMSPReq adds kListEndSize to the length of a list-form message and copies the
        // sum to data_length. Taking it off first keeps a 40-byte list at 40 bytes instead of
        // letting it grow.
        m.length = static_cast<std::uint16_t>(m.data_length - kListEndSize);
        m.channel_id = ch->dsp_channel;
        const int rc = VCORE_SendMSPReq(ch, &m);
        // After a failed send no answer will follow, so the request must be completed here or it
        // would block the channel's queue.
        if (rc != 0) return complete(ch, req, rc);
        trace(kModCore, 1, "Exiting VCORE_PassThru Status=%d\r\n", 0);
        return 0;
    }
    if (state == 2) {
        // Also turns a time-out or terminator message into its status, in which case none of the
        // records below are touched.
        const int status = VCORE_CheckStatusMulti(ch, &p->msg, msg);
        if (status == 0) {
            if (msg->data_length > 0 && msg->fifo != nullptr) {
                // The request keeps its own copy, which lasts until release_request. If memory
                // runs out, the command still counts as done, only without response data.
                req->response_data = std::malloc(msg->data_length);
                if (req->response_data != nullptr) {
                    std::memcpy(req->response_data, msg->fifo, msg->data_length);
                    req->response_length = msg->data_length;
                }
            }
            if (req->level == kLevelConnection && ch->type == kChannelTypeVoip && ch->parameters != nullptr &&
                ch->dsp_channel != kSupervisoryChannel) {
                // The walk uses a copy of the header so that stepping through the commands cannot
                // move the fifo pointer release_params has to free.
                GtlMsg walk = p->msg;
                for (GtlMsg* c = &walk; c != nullptr; c = VCORE_GetNextMsg(c))
                    VCORE_ExtractVoIPParams(ch, static_cast<VoipDefaults*>(ch->parameters), c);
            } else if (req->level == kLevelDevice) {
                note_device_setting(ch->device, p->msg);
            }
        }
        return complete(ch, req, status);
    }
    return 0;
}

// Finds the channel for the level, copies the message into a new request and queues it. Without a
// callback the call blocks, and only then are response and response_length filled in.
int VAPI_PassThru(std::uint32_t id, std::uint8_t level, const GtlMsg* msg, const RequestStruct* request,
                  void* response, std::uint32_t* response_length) {
    if (!bVapiInitialized_g) {
        std::puts("VAPI_PassThru: VAPI library not initialized.\r");
        return kStatusNotInitialized;
    }
    trace(kModApi, 1, "\nEntered VAPI_PassThru: uiID: %d,ucLevel: %d.\r\n", static_cast<int>(id), level);
    if (msg == nullptr) {
        UT_ErrorLog(kModApi, "VAPI_PassThru: Invalid pstMsg\r\n");
        return kStatusNullPointer;
    }
    if (msg->data_length < kMinFifo || msg->data_length > kMaxFifo)
        UT_ErrorLog(kModApi, "VAPI_PassThru: Warning fifo lenght out of range (%d)\r\n", static_cast<int>(msg->data_length));
    ChannelRecord* ch = nullptr;
    std::uint16_t conference = 0;
    bool conference_level = false;
    if (level == kLevelDevice) {
        DeviceRecord* dev = DMGR_GetDevice(id);
        if (dev == nullptr) {
            UT_ErrorLog(kModApi, "Invalid device id %u\r\n", id);
            return kStatusInvalidDevice;
        }
        ch = &dev->supervisory;
    } else if (level == kLevelConnection) {
        ch = DMGR_GetConnection(id);
        if (ch == nullptr) {
            const GtlMsg& m = *msg;
            UT_ErrorLog(kModApi, "PT Invalid Conn id %u, 0x%x, 0x%x\r\n", id, msg_word(m, 2), msg_function_code(m));
            return kStatusInvalidConnection;
        }
    } else if (level == kLevelConference) {
        ConferenceRecord* conf = DMGR_GetConfById(id);
        if (conf == nullptr) {
            UT_ErrorLog(kModApi, "Invalid Conf id %u\r\n", id);
            return kStatusInvalidConference;
        }
        if (msg_function_code(*msg) != kConfDtsCommand) {
            UT_ErrorLog(kModApi, "This conference command is not supp thru VAPI_PassThru\r\n");
            return kStatusNotSupported;
        }
        conference_level = true;
        conference = conf->dsp_conference;
        // A conference has no channel of its own here: its command goes over the device's
        // supervisory channel and names the conference inside the data.
        ch = conf->device ? &conf->device->supervisory : nullptr;
        if (ch == nullptr) return kStatusInvalidConference;
    } else {
        UT_ErrorLog(kModApi, "VAPI_PassThru: Invalid Cmd Level %u\r\n", level);
        return kStatusInvalidParam;
    }
    trace(kModApi, 1, "VAPI_PassThru:Passthru Conn: %u Chnl: %u\r\n", ch->connection_id, ch->dsp_channel);
    if (ch->device == nullptr || ch->device->state != kDeviceUp) {
        UT_ErrorLog(kModApi, "VAPI_PassThru: Device is not up\r\n");
        return kStatusDeviceNotUp;
    }
    VapiRequest* req = new_request();
    auto* params = static_cast<PassThruParams*>(std::calloc(1, sizeof(PassThruParams)));
    // An empty message needs no buffer, so a null pointer counts as out of memory only when the
    // length is not zero.
    std::uint8_t* data = msg->data_length ? static_cast<std::uint8_t*>(std::malloc(msg->data_length)) : nullptr;
    if (req == nullptr || params == nullptr || (msg->data_length != 0 && data == nullptr)) {
        std::free(req);
        std::free(params);
        std::free(data);
        UT_ErrorLog(kModApi, "No memory avilable\r\n");
        return kStatusNoMemory;
    }
    // The caller may rewrite its row as soon as the call returns.
    if (data != nullptr) {
        if (msg->fifo != nullptr) std::memcpy(data, msg->fifo, msg->data_length);
        else std::memset(data, 0, msg->data_length);
    }
    // The struct copy brings the caller's fifo pointer along. It must be replaced at once, or
    // release_params would free the caller's memory.
    params->msg = *msg;
    params->msg.fifo = data;
    if (conference_level) {
        params->msg.channel_id = kSupervisoryChannel;
        // The conference number goes into bytes 8 and 9, low byte first: 0x0102 is stored as 0x02,
        // 0x01. A length of at least 10 also means that data was allocated.
        if (params->msg.data_length >= 10) {
            data[8] = static_cast<std::uint8_t>(conference);
            data[9] = static_cast<std::uint8_t>(conference >> 8);
        }
    }
    req->object_id = id;
    req->level = level;
    req->handler = VCORE_PassThru;
    req->parameters = params;
    req->release_parameters = release_params;
    if (request != nullptr) {
        req->request_id = request->uiReqId;
        req->callback = request->pfnIoCompCallback;
    }
    // Zero means the request has finished and its outcome is in req->status; any other value
    // except kStatusPending is a refusal, and the request is still ours to release.
    const int rc = VCORE_ProcessRequest(ch, req);
    if (rc == kStatusPending) return rc;  // the engine owns the request and reports by callback
    int status = rc;
    if (rc == 0) {
        status = req->status;
        // The response is handed over whole or not at all: 12 bytes for a caller with room for 8
        // copy nothing and leave the 8 in place. With a null response pointer and enough room,
        // only the length is reported.
        if (req->response_data != nullptr && response_length != nullptr && req->response_length <= *response_length) {
            if (response != nullptr) std::memcpy(response, req->response_data, req->response_length);
            *response_length = req->response_length;
        }
    }
    release_request(req);
    trace(kModApi, 1, "Exiting VAPI_PassThru Ststus = %d\r\n", status);
    return status;
}

// Connection creation on a counter and the event callbacks.
#include "app/dsp_endpoints.h"

#include "app/app_state.h"
#include "app/dsp_glue.h"
#include "sys/logger.h"
#include "vapi/status.h"
#include "vapi/ut_log.h"

std::uint32_t uiConnId_g = 0;
const VapiEventCallback apfnConnEventCallbacks_g[app::kConnEventCallbacks] = {ConnEventCallback_0, ConnEventCallback_1};

namespace {

constexpr std::uint16_t kConnectionType = 2;

bool ok(int status) { return status == 0 || status == vapi::kStatusPending; }

// One tracked creation on the counter's id: the id, or -1.
int create_on_counter(std::uint32_t device_id, std::uint16_t timeslot, std::uint8_t flag) {
    vapi::trace(vapi::kModApp, 1, "CreatePOTSEndPoint :ENTRY\n");
    // The id is only read here and the counter moves after success, so a failed creation leaves
    // its id for the next try.
    const std::uint32_t id = uiConnId_g;
    RequestStruct request{};
    // With flag 1 the library reports the end of the request to CheckResult_PEP. With any other
    // flag the request carries no callback.
    InitRequestStruct(&request, CheckResult_PEP, flag);
    // The record goes into the tree before the request is sent, because an answer may arrive
    // before VAPI_CreateConnection returns. Its key is the request id that InitRequestStruct has
    // just given.
    AddResNode(nullptr, id, 0, request.uiReqId, nullptr, nullptr, -1);
    vapi::trace(vapi::kModApp, 1, "Creating uiConId=%u on uiDevId=%u, TimeSlot_pelq[%d]\n", id, device_id, timeslot);
    const int status = VAPI_CreateConnection(device_id, id, kConnectionType, timeslot, g_TDMCodec, &request, 0);
    // Without a callback nobody else would tick the request off, so the check is called by hand,
    // with the id and level 0 that the record was stored with.
    if (status == 0 && flag == 0) CheckResult_PEP(id, 0, status, nullptr, 0, request.uiReqId);
    if (!ok(status)) {
        vapi::trace(vapi::kModApp, 7, "CreatePOTSEndPoint : Unable to create connection\n");
        CleanUp(nullptr, nullptr, 0);
        vapi::trace(vapi::kModApp, 1, "CreatePOTSEndPoint :EXIT with FAILURE\n");
        return -1;
    }
    ++uiConnId_g;
    return static_cast<int>(id);
}

}  // namespace

namespace app {
void reset_endpoint_counter() { uiConnId_g = 0; }
}  // namespace app

int CreatePOTSEndPoint(std::uint32_t device_id, std::uint16_t timeslot, std::uint8_t flag) {
    const int id = create_on_counter(device_id, timeslot, flag);
    if (id < 0) return -1;
    const auto uid = static_cast<std::uint32_t>(id);
    // Registered only for a connection that was created. The remainder by 2 picks the callback: id
    // 3 gets ConnEventCallback_1.
    VAPI_RegisterEventCallback(uid, 0, apfnConnEventCallbacks_g[uid % app::kConnEventCallbacks]);
    vapi::trace(vapi::kModApp, 1, "CreatePOTSEndPoint :EXIT with SUCCESS\n");
    return id;
}

// Draws from the same counter as the plain form, so ids are shared out in call order: a plain, a
// T1 and a plain creation get 0, 1 and 2.
int CreateT1EndPoint(std::uint32_t device_id, std::uint16_t timeslot, std::uint8_t flag) {
    const int id = create_on_counter(device_id, timeslot, flag);
    if (id < 0) mt_printf("Unable to create T1 connection\r\n");
    return id;
}

void ConnEventCallback_0(int code, void* record) {
    vapi::trace(vapi::kModApp, 1, "Inside Conn Level Event Callback ConnEventCallback_0\n");
    EventCallback(code, record);
}

void ConnEventCallback_1(int code, void* record) {
    vapi::trace(vapi::kModApp, 1, "Inside Conn Level Event Callback ConnEventCallback_1\n");
    EventCallback(code, record);
}

void DevEventCallback(int code, void* record) {
    vapi::trace(vapi::kModApp, 1, "Inside Device Level Event Callback\n");
    EventCallback(code, record);
}

void GenericEventCallback(int code, void* record) {
    vapi::trace(vapi::kModApp, 1, "Inside Generic Event Callback\n");
    EventCallback(code, record);
}

// The common end of the four callbacks above: each traces its own level and passes the event here,
// where it is dropped.
void EventCallback(int, void*) {}

void PrintEventInfo(const vapi::UndefinedEvent* event) {
    if (event == nullptr) return;
    const int id = static_cast<int>(event->id);
    // The level decides whether the id is printed as a device or as a channel. A null event prints
    // nothing.
    if (event->level == vapi::kLevelDevice) vapi::trace(vapi::kModApp, 1, "EventReceived for Device=%d\n", id);
    else vapi::trace(vapi::kModApp, 1, "EventReceived for Channel=%d\n", id);
    vapi::trace(vapi::kModApp, 1, "Index for Event=%d\n", event->index);
    vapi::trace(vapi::kModApp, 1, "Command Class=%d\n", event->cmd_class);
    vapi::trace(vapi::kModApp, 1, "Command Type=%d\n", event->type);
    vapi::trace(vapi::kModApp, 1, "Function Code=%d\n", event->function_code);
}
